#include "mainunit.h"

#include "initcomm.h"
#include "windowprompts.h"

#include "link/apdexception.h"
#include "link/ticks.h"
#include "settings/versioninfo.h"
#include "transfer/messages.h"
#include "ui/terminal.h"
#include "ui/forms.h"

#include <QCloseEvent>
#include <QScreen>
#include <QShowEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace vx {

std::array<QString, 2> TMainForm::WaitCaptions = {QStringLiteral("Please Wait..."),
                                                  QStringLiteral("Unit may take up to 60 seconds to begin transfer...")};
int TMainForm::WaitCaptionIndex = 0;

TMainForm::TMainForm(QWidget *parent)
    : QWidget(parent)
    , FormState(*this, RegistryStore)
    , ComponentState(RegistryStore)
    , ui(std::make_unique<Ui::MainForm>())
    , WindowPrompts(std::make_unique<vx::WindowPrompts>(this))
{
    ui->setupUi(this);
    // A fixed dialog frame with a close box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    Prompts = WindowPrompts.get();
    ui->TermWindow->setComPort(&ComPort);
    LEDController.setComPort(&ComPort);
    TLightSet lights;
    lights.RXDLight = ui->RXDLight;
    lights.TXDLight = ui->TXDLight;
    lights.CTSLight = ui->CTSLight;
    LEDController.setLights(lights);
    SetupMatchers();
    SetupProtocol();
    ConnectControls();
    SetupSettings();

    // Creation: texts and profile, identity, lamps, stored properties, port
    // list, expert mode.
    FirmwareFile.clear();
    SuccessText.clear();
    ErrorText.clear();
    Profile = CDeviceParms();
    Linked = TransferFailed = ChecksumPassed = Expert = false;
    Stage = 0;

    const TStVersionInfo FileVersionInfo;
    ui->CompanyLabel->setText(FileVersionInfo.CompanyName());
    ui->ProductLabel->setText(FileVersionInfo.ProductName());
    ui->VersionLabel->setText(QStringLiteral("Version ") + FileVersionInfo.FileVersion());
    ui->DescriptionLabel->setText(FileVersionInfo.FileDescription());

    LEDController.setMonitoring(true);
    ComponentState.RestoreState();
    SelectPortEntry(ComPort.comNumber() - 1);

    IniFile.Open();
    Expert = ExpertModeFrom(IniFile.ReadString(QStringLiteral("Upgrade Application Settings"),
                                               QStringLiteral("ExpertMode"), QStringLiteral("False")));
    WebAddressValue = IniFile.WebAddress();
    ui->Logo->setToolTip(QStringLiteral("Double-click to go to ") + WebAddressValue);
    if (Expert) {
        ui->InitCommBtn->setVisible(true);
        ui->DownloadBtn->setVisible(true);
        ui->FlashBtn->setVisible(true);
        ui->ResetBtn->setVisible(true);
    }
    FormEvents.Create();
}

TMainForm::~TMainForm()
{
    if (!Destroyed)
        FormEvents.Destroy();
    // The pane is a child widget and outlives the members; it must leave the
    // port before the port goes.
    ui->TermWindow->setComPort(nullptr);
}

void TMainForm::SetupMatchers()
{
    struct Design {
        TApdDataPacket &matcher;
        const char *start;
        bool ignoreCase;
        bool autoEnable;
        void (TMainForm::*handler)();
    };
    // List order on the port is the order in which they see received bytes.
    const Design designs[] = {
        {Ack47300C, "47300C\r\n", false, false, &TMainForm::Ack47300CPacket},
        {PromptData, "\r\n>", false, false, &TMainForm::PromptDataPacket},
        {OKAck, "OK\r\n>", false, false, &TMainForm::OKAckPacket},
        {ErrMsg, "ERR", true, true, &TMainForm::ErrMsgPacket},
        {OKDblNewline, "OK\r\n\r\n>", true, false, &TMainForm::OKAckPacket},
        {Ack5180C, "5100C\r\n", false, false, &TMainForm::Ack5180CPacket},
    };
    for (const Design &d : designs) {
        d.matcher.SetStartString(QByteArray(d.start));
        d.matcher.SetIgnoreCase(d.ignoreCase);
        d.matcher.SetAutoEnable(d.autoEnable);
        d.matcher.SetComPort(&ComPort);
        const auto handler = d.handler;
        d.matcher.OnPacket = [this, handler](TApdDataPacket *, const char *, int) {
            RunHandler([this, handler] { (this->*handler)(); });
        };
    }
    ErrMsg.SetEndString(QByteArrayLiteral("\r\n"));
    PromptData.OnTimeout = [this](TApdDataPacket *) { RunHandler([this] { PromptDataTimeout(); }); };
}

void TMainForm::SetupProtocol()
{
    DownloadProtocol.SetComPort(&ComPort);
    DownloadProtocol.LoadSettings(ApplyUpgradeSettings);
    DownloadProtocol.SetStatusDisplay(&ProtocolStatus);
    DownloadProtocol.OnProtocolError = [this](int code) {
        RunHandler([this, code] { DownloadProtocolProtocolError(code); });
    };
    DownloadProtocol.OnProtocolFinish = [this](int code) {
        RunHandler([this, code] { DownloadProtocolProtocolFinish(code); });
    };
    ProtocolStatus.setCaption(QStringLiteral("File Transfer Status"));
}

void TMainForm::SetupSettings()
{
    FormState.setSection(QStringLiteral("MainForm"));
    ComponentState.setSection(QStringLiteral("MainForm"));
    ComponentState.RegisterProperty(
        QStringLiteral("ComPort.ComNumber"),
        std::function<int()>([this] { return RememberedComNumber >= 0 ? RememberedComNumber : ComPort.comNumber(); }),
        std::function<void(int)>([this](int value) { ComPort.setComNumber(value); }));
    ComponentState.RegisterProperty(
        QStringLiteral("FileOpenDlg.FileName"), std::function<QString()>([this] { return FileOpenDlg.FileName; }),
        std::function<void(const QString &)>([this](const QString &value) { FileOpenDlg.FileName = value; }));
    ComponentState.setStoredProperties({QStringLiteral("ComPort.ComNumber"), QStringLiteral("FileOpenDlg.FileName")});
    // The window-state component attaches first, so the stored-properties
    // component's handlers run outermost.
    FormEvents.OnDestroy = [this] { FormDestroy(); };
    FormState.Attach(FormEvents);
    ComponentState.Attach(FormEvents);

    IniFile.setIniFileName(QStringLiteral("VXUpgrade.ini"));
    IniFile.setUseExeDir(true);
    ComPort.setPortResolver([this](int number) { return IniFile.PortDevicePath(number); });

    FileOpenDlg.Filter = QStringLiteral("Checksummed Files (*.chk, *.bic)|*.chk;*.bic|All Files (*.*)|*.*");
}

void TMainForm::ConnectControls()
{
    InitTimer.setInterval(1000);
    StatusTimer.setInterval(2000);
    // Bounds counted in ticks must not end early, as coarse timers may.
    NegotiationTimer.setSingleShot(true);
    NegotiationTimer.setTimerType(Qt::PreciseTimer);
    ReplyTimer.setSingleShot(true);
    ReplyTimer.setTimerType(Qt::PreciseTimer);
    connect(&InitTimer, &QTimer::timeout, this, [this] { RunHandler([this] { InitTimerTick(); }); });
    connect(&StatusTimer, &QTimer::timeout, this, [this] { RunHandler([this] { StatusTimerTick(); }); });
    connect(&NegotiationTimer, &QTimer::timeout, this, [this] { RunHandler([this] { PromptDataTimeout(); }); });
    connect(&ReplyTimer, &QTimer::timeout, this, [this] {
        RunHandler([this] {
            EndStepUnconfirmed(QStringLiteral("Timed-out waiting for ") + AwaitedReply + QStringLiteral(" from ")
                               + Profile.at(Profile.DeviceName));
        });
    });
    connect(&ComPort, &TApdComPort::deviceLost, this,
            [this](const QString &reason) { RunHandler([this, reason] { DeviceLost(reason); }); });

    const auto click = [this](QAbstractButton *button, void (TMainForm::*handler)()) {
        connect(button, &QAbstractButton::clicked, this, [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
    };
    click(ui->InitCommBtn, &TMainForm::InitCommBtnClick);
    click(ui->DownloadBtn, &TMainForm::DownloadBtnClick);
    click(ui->FlashBtn, &TMainForm::FlashBtnClick);
    click(ui->ResetBtn, &TMainForm::ResetBtnClick);
    click(ui->OneClickBtn, &TMainForm::OneClickBtnClick);
    connect(ui->CloseBtn, &QAbstractButton::clicked, this, &QWidget::close);
    connect(ui->ComPortSelect, &QComboBox::activated, this, [this] { RunHandler([this] { ComPortSelectChange(); }); });
    connect(ui->ComPortSelect, &QComboBox::editTextChanged, this, [this](const QString &text) {
        // Typing into the list's text field selects the entry it names, if any.
        if (!ui->ComPortSelect->hasFocus())
            return;
        const QSignalBlocker block(ui->ComPortSelect);
        const int position = ui->ComPortSelect->findText(text, Qt::MatchFixedString);
        if (position != ui->ComPortSelect->currentIndex()) {
            ui->ComPortSelect->setCurrentIndex(position);
            ui->ComPortSelect->setEditText(text);
        }
        RunHandler([this] { ComPortSelectChange(); });
    });
    ui->Logo->installEventFilter(this);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->Logo && event->type() == QEvent::MouseButtonDblClick) {
        RunHandler([this] { LogoDblClick(); });
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Every handler runs through here, so an exception never crosses the event
// loop: it is shown and the program goes on.
void TMainForm::RunHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const EAPDException &e) {
        showException(e.text());
        emit handlerFailed(e.text());
    } catch (const std::exception &e) {
        const QString text = QString::fromLocal8Bit(e.what());
        showException(text);
        emit handlerFailed(text);
    }
}

// ---------------------------------------------------------------- control sets

void TMainForm::SetControls(bool port, bool init, bool download, bool flash, bool reset, bool oneClick)
{
    ui->ComPortSelect->setEnabled(port);
    ui->InitCommBtn->setEnabled(init);
    ui->DownloadBtn->setEnabled(download);
    ui->FlashBtn->setEnabled(flash);
    ui->ResetBtn->setEnabled(reset);
    ui->OneClickBtn->setEnabled(oneClick);
}

void TMainForm::SetIdleState()
{
    Profile.DeviceIndex = 0;
    Linked = false;
    ChecksumPassed = false;
    InitTimer.stop();
    Stage = 0;
    LinkAbandoned = true;
    StopWaitTimers();
    SetControls(true, true, false, false, false, true);
}

void TMainForm::SetBusyState() { SetControls(false, false, false, false, false, false); }

void TMainForm::SetLinkedState()
{
    WaitCaptions[1] = Profile.at(Profile.DeviceName) + QStringLiteral(" may take up to 60 seconds to begin transfer...");
    SetControls(true, true, true, false, true, true);
    OKAck.SetEnabled(true);
    ErrMsg.SetEnabled(true);
    SetTerminalActive(true);
}

void TMainForm::SetReadyState()
{
    SetControls(true, true, true, true, true, true);
    OKAck.SetEnabled(true);
    ErrMsg.SetEnabled(true);
    SetTerminalActive(true);
}

// ----------------------------------------------------------------- helpers

QString TMainForm::StatusText() const { return ui->StatusBar->text(); }

void TMainForm::ShowStatus(const QString &text)
{
    ui->StatusBar->setText(text);
    emit statusChanged(text);
}

void TMainForm::SelectPortEntry(int position)
{
    QComboBox *list = ui->ComPortSelect;
    if (position < 0 || position >= list->count())
        position = -1;
    if (position == list->currentIndex())
        return;
    const QSignalBlocker block(list);
    list->setCurrentIndex(position);
}

void TMainForm::SetTerminalActive(bool active) { ui->TermWindow->setActive(active); }

void TMainForm::Send(const QByteArray &bytes) { ComPort.putString(bytes); }

// "COM n" for a port from the list, the device's path for one given as a path.
QString TMainForm::PortText() const
{
    const QString path = ComPort.devicePath();
    return path.isEmpty() ? QStringLiteral("COM %1").arg(ComPort.comNumber()) : path;
}

// A step's command that cannot go out (the port was closed under the link by
// choosing another port) ends the step there, with the failure's reason.
bool TMainForm::SendStepCommand(const QByteArray &command, const QString &failure)
{
    try {
        Send(command);
        return true;
    } catch (const EAPDException &e) {
        EndStepUnconfirmed(failure + QStringLiteral(": ") + e.text());
        return false;
    }
}

void TMainForm::StartNegotiationTimer() { NegotiationTimer.start(NegotiationTimeoutTicks * kMsPerTick); }

void TMainForm::StartReplyTimer(const QString &awaited)
{
    if (ReplyTimeoutTicks <= 0)
        return;
    AwaitedReply = awaited;
    ReplyTimer.start(ReplyTimeoutTicks * kMsPerTick);
}

void TMainForm::StopWaitTimers()
{
    NegotiationTimer.stop();
    ReplyTimer.stop();
}

// ----------------------------------------------------------- start and stop

void TMainForm::FormDestroy()
{
    Destroyed = true;
    InitTimer.stop();
    StatusTimer.stop();
    StopWaitTimers();
    PromptData.SetEnabled(false);
    if (ComPort.isOpen())
        ComPort.setOpen(false);
    IniFile.Close();
}

void TMainForm::showEvent(QShowEvent *event)
{
    if (!event->spontaneous() && !Shown) {
        // Centred at first start; a restored position switches that off.
        const QVariant autoCenter = property(kAutoCenterProperty);
        if (!autoCenter.isValid() || autoCenter.toBool()) {
            if (QScreen *screen = this->screen())
                move(screen->availableGeometry().center() - frameGeometry().center() + pos());
        }
        // The command line or the demo may have chosen the port after creation.
        SelectPortEntry(ComPort.comNumber() - 1);
        // Keys typed before the operator clicks anywhere go to the unit, not
        // to the first button.
        ui->TermWindow->setFocus();
    }
    Shown = true;
    QWidget::showEvent(event);
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    FormEvents.CloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    // Handlers may be waiting inside nested event loops (the one-click
    // sequence, a negotiation's settle wait): a quit request makes every such
    // wait return, and the sequence stops at its next poll.
    RequestQuit();
    if (InitCommForm)
        InitCommForm->hide();
    ProtocolStatus.UpdateDisplay(false, true);
    event->accept();
    QCoreApplication::quit();
}

void TMainForm::ComPortSelectChange()
{
    if (ComPort.isOpen())
        ComPort.setOpen(false);
    // The operator's choice replaces a port from the command line.
    RememberedComNumber = -1;
    ComPort.setDevicePath(QString());
    ComPort.setComNumber(ui->ComPortSelect->currentIndex() + 1);
}

void TMainForm::UseCommandLinePort(const QString &port)
{
    if (RememberedComNumber < 0)
        RememberedComNumber = ComPort.comNumber();
    bool isNumber = false;
    const int number = port.toInt(&isNumber);
    ComPort.setComNumber(isNumber ? number : 1);
    ComPort.setDevicePath(isNumber ? QString() : port);
}

void TMainForm::LogoDblClick()
{
    // Only web addresses are opened: the setting cannot start a program.
    const QUrl url(WebAddressValue);
    if (url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        QDesktopServices::openUrl(url);
}

void TMainForm::DeviceLost(const QString &reason)
{
    const bool flashPending = Stage == 3;
    InitTimer.stop();
    StatusTimer.stop();
    if (InitCommForm)
        InitCommForm->hide();
    SetIdleState();
    LostText = QStringLiteral("Lost connection on ") + PortText() + QStringLiteral(": ") + reason;
    ShowStatus(LostText);
    emit deviceLost(reason);
    // No answer can come now to a one-click flash that was waiting for one.
    if (flashPending)
        EndFlash(false);
}

// --------------------------------------------------------------------- link

void TMainForm::InitCommBtnClick()
{
    LinkAbandoned = true;
    StartLink();
}

bool TMainForm::StartLink()
{
    SetTerminalActive(true);
    Linked = false;
    ChecksumPassed = false;
    InitTimer.stop();
    Stage = 0;
    BannerSeen = false;
    LostText.clear();
    StopWaitTimers();
    SetBusyState();

    try {
        if (ComPort.isOpen())
            ComPort.setOpen(false);
        ComPort.setBaud(9600);
        ComPort.setOpen(true);
    } catch (const EAPDException &) {
        // The failure is shown by the caller's exception display; the
        // operator can then choose another port.
        SetIdleState();
        throw;
    }
    SelectPortEntry(ComPort.comNumber() - 1);
    LEDController.setMonitoring(true);
    Stage = 0;

    Ack47300C.SetEnabled(true);
    Ack5180C.SetEnabled(true);
    OKAck.SetEnabled(false);
    PromptData.SetEnabled(false);
    ErrMsg.SetEnabled(false);
    InitCommForm->Aborted = false;

    const bool confirmed =
        Prompts->AskOkCancel(QStringLiteral("Turn-Off Vantorix Unit and Click OK to Continue"),
                             QStringLiteral("De-Activate Unit"))
        && Prompts->AskOkCancel(QStringLiteral("Connect Serial Cable Between Vantorix Unit and PC"),
                                QStringLiteral("Verify Serial Connection"));
    if (!confirmed) {
        if (!Linked)
            CancelLinkStart();
        return false;
    }
    // A unit that answered while the questions were open needs no beacon.
    if (!Linked && !BannerSeen) {
        InitTimer.start();
        InitCommForm->show();
    }
    return true;
}

// A unit that answered while a question was open may have taken the
// negotiation as far as the fast speed: nothing may be left that could still
// complete the link, so every matcher is disarmed and the port goes back to
// the starting speed.
void TMainForm::CancelLinkStart()
{
    for (TApdDataPacket *matcher : {&Ack47300C, &Ack5180C, &PromptData, &OKAck, &ErrMsg, &OKDblNewline})
        matcher->SetEnabled(false);
    if (ComPort.isOpen() && ComPort.baud() != 9600)
        ComPort.setBaud(9600);
    SetIdleState();
}

void TMainForm::InitTimerTick()
{
    if (InitCommForm->Aborted) {
        InitTimer.stop();
        SetIdleState();
        ShowStatus(QStringLiteral("No Link Established"));
        return;
    }
    Send("*");
}

void TMainForm::Ack47300CPacket()
{
    BannerRecognised(1, false, QStringLiteral("CHK"), Ack5180C);
    OKAck.SetStartString(QByteArrayLiteral("OK\r\n>"));
    PromptData.SetStartString(QByteArrayLiteral("\r\n>"));
    PromptData.SetEnabled(true);
    ErrMsg.SetEnabled(true);
    SendOpeningCommand(QByteArrayLiteral("E1\r"));
}

void TMainForm::Ack5180CPacket()
{
    BannerRecognised(2, true, QStringLiteral("BIC"), Ack47300C);
    OKAck.SetStartString(QByteArrayLiteral("\r\n"));
    OKAck.SetEnabled(false);
    PromptData.SetStartString(QByteArrayLiteral("\r\n"));
    PromptData.SetEnabled(true);
    ErrMsg.SetEnabled(false);
    SendOpeningCommand(QByteArrayLiteral("k\r"));
}

// What both banner handlers do first: note the family, stop the beacon and
// the other family's banner, and say who answered.
void TMainForm::BannerRecognised(qint8 deviceIndex, bool halfDuplex, const QString &extension,
                                 TApdDataPacket &otherBanner)
{
    BannerSeen = true;
    Profile.DeviceIndex = deviceIndex;
    ui->TermWindow->setHalfDuplex(halfDuplex);
    FileOpenDlg.DefaultExt = extension;
    otherBanner.SetEnabled(false);
    InitTimer.stop();
    InitCommForm->hide();
    emit unitRecognised(Profile.at(Profile.DeviceName));
    ShowStatus(QStringLiteral("Negotiating with ") + Profile.at(Profile.DeviceName) + QStringLiteral(" on ")
               + PortText());
}

// The boot loader needs a moment after its banner before it takes a command.
void TMainForm::SendOpeningCommand(const QByteArray &command)
{
    DelayTicks(19, true);
    Send(command);
    StartNegotiationTimer();
}

void TMainForm::PromptDataPacket()
{
    if (ComPort.baud() == 9600) {
        Send(Profile.at(Profile.BaudCommand));
        ComPort.setBaud(Profile.at(Profile.FastBaud));
        DelayTicks(Profile.at(Profile.SettleTicks), true);
        PromptData.SetEnabled(true);
        Send(Profile.at(Profile.PromptCommand));
        StartNegotiationTimer();
        return;
    }
    if (Linked)
        return;
    Linked = true;
    NegotiationTimer.stop();
    InitCommForm->hide();
    PromptData.SetEnabled(false);
    SetLinkedState();
    ShowStatus(QStringLiteral("Connected to ") + Profile.at(Profile.DeviceName) + QStringLiteral(" on ") + PortText()
               + QStringLiteral(" at ") + QString::number(ComPort.baud()) + QStringLiteral(" bps"));
    emit linked(Profile.at(Profile.DeviceName), ComPort.baud());
}

void TMainForm::PromptDataTimeout()
{
    if (Linked)
        return;
    PromptData.SetEnabled(false);
    ShowStatus(QStringLiteral("Timed-out waiting for response from ") + Profile.at(Profile.DeviceName));
    SetIdleState();
}

// ------------------------------------------------------- download and verify

void TMainForm::DownloadBtnClick() { DownloadFile(); }

bool TMainForm::DownloadFile()
{
    if (!Linked)
        return false;
    SetBusyState();
    if (!Prompts->ChooseFile(FileOpenDlg)) {
        SetLinkedState();
        return false;
    }
    // An empty image would be sent, verified and flashed like any other.
    const QFileInfo chosen(FileOpenDlg.FileName);
    if (chosen.isFile() && chosen.size() == 0) {
        Prompts->TellOk(QStringLiteral("The firmware file %1 is empty. Choose another file.").arg(FileOpenDlg.FileName),
                        QStringLiteral("Download File"));
        SetLinkedState();
        return false;
    }
    FirmwareFile = FileOpenDlg.FileName;
    // The transfer begins with its command: the unit may ask for the first
    // block before this thread comes back from sending it.
    emit transferStarted(FirmwareFile);
    if (!SendStepCommand(Profile.at(Profile.DownloadCommand), QStringLiteral("** ERROR DOWNLOADING ") + FirmwareFile))
        return false;
    ShowStatus(QStringLiteral("Starting Xmodem-1K download of ") + FirmwareFile);
    try {
        SetTerminalActive(false);
        DownloadProtocol.SetFileMask(FirmwareFile);
        DownloadProtocol.SetProtocolType(ptXmodem1K);
        SuccessText = FirmwareFile + QStringLiteral(" downloaded to ") + Profile.at(Profile.DeviceName)
                      + QStringLiteral(" successfully");
        ErrorText = QStringLiteral("* Error downloading ") + FirmwareFile + QStringLiteral(" *");
        OKAck.SetEnabled(false);
        PromptData.SetEnabled(false);
        ErrMsg.SetEnabled(true);
        TransferFailed = false;
        ErrorEventSeen = false;
        ProtocolStatus.setCaption(Profile.at(Profile.DeviceName)
                                  + QStringLiteral(" may take up to 60 seconds to begin transfer..."));
        DownloadProtocol.StartTransmit();
        if (!TransferFailed)
            StatusTimer.start();
        return true;
    } catch (const std::exception &) {
        ShowStatus(QStringLiteral("** ERROR DOWNLOADING ") + FirmwareFile);
        SetLinkedState();
        return false;
    }
}

void TMainForm::StatusTimerTick()
{
    if (DownloadProtocol.BytesTransferred() > 0) {
        ProtocolStatus.setCaption(QStringLiteral("File Transfer in Progress..."));
        StatusTimer.stop();
        return;
    }
    ProtocolStatus.setCaption(WaitCaptions[size_t(WaitCaptionIndex)]);
    WaitCaptionIndex = (WaitCaptionIndex + 1) % 2;
}

void TMainForm::DownloadProtocolProtocolError(int errorCode)
{
    ErrorEventSeen = true;
    ShowStatus(ErrorMsg(errorCode) + QStringLiteral(" while downloading ") + FirmwareFile);
    SetLinkedState();
    TransferFailed = true;
    Stage = 0;
    StatusTimer.stop();
}

void TMainForm::DownloadProtocolProtocolFinish(int errorCode)
{
    emit transferFinished(TransferSummaryOf(errorCode));
    if (errorCode == 0) {
        // An error reply during the transfer has taken the success text.
        if (!SuccessText.isEmpty())
            ShowStatus(SuccessText);
        VerifyChecksum();
        return;
    }
    SetTerminalActive(true);
    ChecksumPassed = false;
    TransferFailed = true;
    // The error event, or the lost device's handler, has reported already and
    // given the controls back.
    if (ErrorEventSeen || !LostText.isEmpty())
        return;
    // A transfer that ended without an error event (a cancel, a CAN from the
    // unit, the port closed) still reports and gives the controls back.
    StatusTimer.stop();
    Stage = 0;
    ShowStatus(ErrorMsg(errorCode) + QStringLiteral(" while downloading ") + FirmwareFile);
    if (ComPort.isOpen())
        SetLinkedState();
    else
        SetIdleState();
}

void TMainForm::EndFlash(bool confirmed)
{
    emit flashCompleted(confirmed);
    EndUpgrade();
}

void TMainForm::EndUpgrade()
{
    if (!UpgradeRunning)
        return;
    UpgradeRunning = false;
    emit upgradeEnded();
}

TransferSummary TMainForm::TransferSummaryOf(int errorCode) const
{
    TransferSummary summary;
    summary.code = errorCode;
    summary.text = ErrorMsg(errorCode);
    summary.bytes = DownloadProtocol.BytesTransferred();
    // Block numbers count from 1: the one in hand is not acknowledged yet.
    summary.blocks = std::max(0, DownloadProtocol.BlockNumber() - 1);
    summary.resent = DownloadProtocol.BlocksResent();
    summary.fallbackBlock = DownloadProtocol.FallbackBlock();
    summary.seconds = double(DownloadProtocol.ElapsedTicks()) * kMsPerTick / 1000;
    return summary;
}

void TMainForm::VerifyChecksum()
{
    ++Verifications;
    SuccessText = FirmwareFile + QStringLiteral(" passed checksum");
    ErrorText = FirmwareFile + QStringLiteral(" failed checksum");
    SetTerminalActive(true);
    Stage = 1;
    OKDblNewline.SetStartString(Profile.at(Profile.VerifyReply));
    OKDblNewline.SetEnabled(true);
    OKAck.SetEnabled(false);
    PromptData.SetEnabled(false);
    ErrMsg.SetEnabled(true);
    ChecksumPassed = false;
    Send(Profile.at(Profile.VerifyCommand));
    StartReplyTimer(QStringLiteral("checksum confirmation"));
}

void TMainForm::OKAckPacket()
{
    // No success text: no step waits for a confirmation (an error reply or a
    // time-out has ended it). A 5180C's bare line end after its "ERR" lands
    // here and must not turn the refusal into a success.
    if (SuccessText.isEmpty())
        return;
    ReplyTimer.stop();
    SetTerminalActive(true);
    ShowStatus(SuccessText);
    switch (Stage) {
    case 0:
        SetLinkedState();
        break;
    case 1:
        ChecksumPassed = true;
        Stage = 2;
        SetReadyState();
        emit verified(true);
        break;
    case 2:
        SetReadyState();
        break;
    case 3:
        Stage = 0;
        SetReadyState();
        EndFlash(true);
        Prompts->TellOk(RebootAdvice(), QStringLiteral("Reboot ") + Profile.at(Profile.DeviceName));
        break;
    default:
        break;
    }
}

void TMainForm::ErrMsgPacket() { EndStepUnconfirmed(ErrorText); }

// The step that waited for the unit ends without its confirmation: refused,
// timed out, or its command could not go out. The text says why; the success
// text goes, so nothing that follows can confirm the step; and the operator
// gets the controls for another try (the idle set once the port is closed,
// since the link went with it).
void TMainForm::EndStepUnconfirmed(const QString &text)
{
    const bool flashPending = Stage == 3;
    const bool verifying = Stage == 1;
    ReplyTimer.stop();
    SuccessText.clear();
    ShowStatus(text);
    if (!ComPort.isOpen()) {
        SetIdleState();
    } else {
        switch (Stage) {
        case 0:
            SetLinkedState();
            break;
        case 1:
            Stage = 0;
            SetLinkedState();
            break;
        case 2:
            SetReadyState();
            break;
        case 3:
            // A one-click flash ends; the checksum has passed, so the flash
            // can be tried again.
            Stage = 0;
            SetReadyState();
            break;
        default:
            break;
        }
    }
    if (verifying)
        emit verified(false);
    if (flashPending)
        EndFlash(false);
    SetTerminalActive(true);
}

// ------------------------------------------------------------ flash and reset

void TMainForm::FlashBtnClick()
{
    Stage = 2;
    ProgramFlash();
}

void TMainForm::ProgramFlash()
{
    SuccessText = FirmwareFile + QStringLiteral(" programmed in ") + Profile.at(Profile.DeviceName)
                  + QStringLiteral(" Flash successfully");
    ErrorText = QStringLiteral("* Error Flashing ") + FirmwareFile + QStringLiteral(" *");
    SetTerminalActive(true);
    OKDblNewline.SetStartString(Profile.at(Profile.FlashReply));
    OKDblNewline.SetEnabled(true);
    OKAck.SetEnabled(false);
    ErrMsg.SetEnabled(true);
    SetBusyState();
    if (!SendStepCommand(Profile.at(Profile.FlashCommand), QStringLiteral("** ERROR FLASHING ") + FirmwareFile))
        return;
    ShowStatus(QStringLiteral("Programming Flash..."));
    StartReplyTimer(QStringLiteral("flash confirmation"));
}

QString TMainForm::RebootAdvice() const
{
    QString text = QStringLiteral("Please Cycle Power on ") + Profile.at(Profile.DeviceName);
    if (Profile.DeviceIndex == 2)
        text += QStringLiteral(" by Unplugging AC Line Cord");
    return text;
}

void TMainForm::ResetBtnClick()
{
    SetTerminalActive(true);
    if (!SendStepCommand(Profile.at(Profile.ResetCommand),
                         QStringLiteral("** ERROR RESETTING ") + Profile.at(Profile.DeviceName)))
        return;
    ShowStatus(QStringLiteral("Resetting ") + Profile.at(Profile.DeviceName) + QStringLiteral("..."));
    DelayTicks(100, true);
    ShowStatus(QString());
}

// ------------------------------------------------------------------ one click

void TMainForm::OneClickBtnClick()
{
    // Each wait polls the flags that the other handlers set while it waits;
    // a request to quit ends the sequence at its next poll.
    const auto waitWhile = [](const std::function<bool()> &condition) {
        while (condition()) {
            if (QuitRequested())
                return false;
            DelayTicks(18, true);
        }
        return !QuitRequested();
    };

    UpgradeRunning = true;
    emit upgradeStarted();
    // Unless the flash command went out (its answer ends the upgrade), the
    // upgrade ends with this function, also through an exception.
    struct EndUnlessFlashing {
        TMainForm *form;
        ~EndUnlessFlashing()
        {
            if (form->Stage != 3)
                form->EndUpgrade();
        }
    } end{this};
    LinkAbandoned = false;
    if (!StartLink())
        return;
    if (!waitWhile([this] { return !Linked && !LinkAbandoned; }) || !Linked)
        return;
    if (!DownloadFile())
        return;
    // A unit that rejects the checksum between two polls takes the stage
    // from 1 back to 0 unseen: the verification count tells that it began.
    const quint32 verifications = Verifications;
    if (!waitWhile([&] { return Stage == 0 && !TransferFailed && Verifications == verifications; })
        || TransferFailed)
        return;
    if (!waitWhile([this] { return Stage == 1; }))
        return;
    if (Stage == 2 && ChecksumPassed) {
        Stage = 3;
        ProgramFlash();
    }
}

} // namespace vx
