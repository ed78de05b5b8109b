#include "upgradesequence.h"

#include "core/apdexception.h"
#include "core/messages.h"
#include "core/ticks.h"

#include <QFileInfo>

#include <algorithm>

namespace vx {
namespace {

// The caption of what the download step tells or asks the operator.
const QString kDownloadCaption = QStringLiteral("Download File");

} // namespace

UpgradeSequence::UpgradeSequence(QObject *parent)
    : QObject(parent)
{
    SetupMatchers();
    SetupProtocol();
    SetupTimers();

    // Creation: texts and profile, the ini file's settings.
    FirmwareFile.clear();
    SuccessText.clear();
    ErrorText.clear();
    Profile = CDeviceParms();
    Linked = TransferFailed = ChecksumPassed = Expert = false;
    Stage = 0;

    IniFile.setIniFileName(QStringLiteral("VXUpgrade.ini"));
    IniFile.setUseExeDir(true);
    ComPort.setPortResolver([this](int number) { return IniFile.PortDevicePath(number); });
    FileOpenDlg.Filter = QStringLiteral("Checksummed Files (*.chk, *.bic)|*.chk;*.bic|All Files (*.*)|*.*");
    IniFile.Open();
    Expert = ExpertModeFrom(IniFile.ReadString(QStringLiteral("Upgrade Application Settings"),
                                               QStringLiteral("ExpertMode"), QStringLiteral("False")));
    WebAddressValue = IniFile.WebAddress();
}

UpgradeSequence::~UpgradeSequence() { Shutdown(); }

void UpgradeSequence::SetupMatchers()
{
    struct Design {
        TApdDataPacket &matcher;
        const char *start;
        bool ignoreCase;
        bool autoEnable;
        void (UpgradeSequence::*handler)();
    };
    // List order on the port is the order in which they see received bytes.
    const Design designs[] = {
        {Ack47300C, "47300C\r\n", false, false, &UpgradeSequence::Ack47300CPacket},
        {PromptData, "\r\n>", false, false, &UpgradeSequence::PromptDataPacket},
        {OKAck, "OK\r\n>", false, false, &UpgradeSequence::OKAckPacket},
        {ErrMsg, "ERR", true, true, &UpgradeSequence::ErrMsgPacket},
        {OKDblNewline, "OK\r\n\r\n>", true, false, &UpgradeSequence::OKAckPacket},
        {Ack5180C, "5100C\r\n", false, false, &UpgradeSequence::Ack5180CPacket},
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

void UpgradeSequence::SetupProtocol()
{
    DownloadProtocol.SetComPort(&ComPort);
    DownloadProtocol.LoadSettings(ApplyUpgradeSettings);
    DownloadProtocol.OnProtocolError = [this](int code) {
        RunHandler([this, code] { DownloadProtocolProtocolError(code); });
    };
    DownloadProtocol.OnProtocolFinish = [this](int code) {
        RunHandler([this, code] { DownloadProtocolProtocolFinish(code); });
    };
}

void UpgradeSequence::SetupTimers()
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
    RefusalTimer.setSingleShot(true);
    connect(&RefusalTimer, &QTimer::timeout, this, [this] { RunHandler([this] { RefusalTimerTick(); }); });
    connect(&ComPort, &TApdComPort::deviceLost, this,
            [this](const QString &reason) { RunHandler([this, reason] { DeviceLost(reason); }); });
}

// The file dialog's filters with the unit's own images first; the other
// family's and every file stay choosable.
QString UpgradeSequence::FamilyFilter(int family)
{
    const QString own = family == 1 ? QStringLiteral("*.chk") : QStringLiteral("*.bic");
    const QString other = family == 1 ? QStringLiteral("*.bic") : QStringLiteral("*.chk");
    return QStringLiteral("%1 Images (%2)|%2|%3 Images (%4)|%4|All Files (*.*)|*.*")
        .arg(FamilyName(family), own, FamilyName(3 - family), other);
}

void UpgradeSequence::SetLinkWait(LinkWait *wait) { Wait = wait ? wait : &NoLinkWait; }

// Every handler runs through here, so an exception never crosses the event
// loop: it is shown and the program goes on.
void UpgradeSequence::RunHandler(const std::function<void()> &handler)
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

// ------------------------------------------------------------- driving calls

void UpgradeSequence::OneClick() { RunHandler([this] { OneClickBtnClick(); }); }
void UpgradeSequence::LinkStart() { RunHandler([this] { InitCommBtnClick(); }); }
void UpgradeSequence::Download() { RunHandler([this] { DownloadBtnClick(); }); }
void UpgradeSequence::Flash() { RunHandler([this] { FlashBtnClick(); }); }
void UpgradeSequence::Reset() { RunHandler([this] { ResetBtnClick(); }); }
void UpgradeSequence::ChoosePort(int position) { RunHandler([this, position] { ComPortSelectChange(position); }); }
void UpgradeSequence::AbortLinkWait() { Wait->Abort(); }

void UpgradeSequence::CancelTransfer()
{
    if (DownloadProtocol.InProgress())
        DownloadProtocol.CancelProtocol();
}

void UpgradeSequence::Stop(const QString &why)
{
    emit stopped(why);
    CancelTransfer();
}

void UpgradeSequence::Shutdown()
{
    InitTimer.stop();
    StatusTimer.stop();
    StopWaitTimers();
    PromptData.SetEnabled(false);
    if (ComPort.isOpen())
        ComPort.setOpen(false);
    IniFile.Close();
}

// ---------------------------------------------------------------- control sets

void UpgradeSequence::SetControls(const ControlSet &controls)
{
    Enabled = controls;
    emit controlsChanged(controls);
}

void UpgradeSequence::SetIdleState()
{
    Profile.DeviceIndex = 0;
    Linked = false;
    ChecksumPassed = false;
    InitTimer.stop();
    Stage = 0;
    LinkAbandoned = true;
    StopWaitTimers();
    SetControls(kIdleControls);
}

void UpgradeSequence::SetBusyState() { SetControls(kBusyControls); }

void UpgradeSequence::SetLinkedState()
{
    WaitCaptions[1] = Profile.at(Profile.DeviceName) + QStringLiteral(" may take up to 60 seconds to begin transfer...");
    SetControls(kLinkedControls);
    OKAck.SetEnabled(true);
    ErrMsg.SetEnabled(true);
    SetTerminalActive(true);
}

void UpgradeSequence::SetReadyState()
{
    SetControls(kReadyControls);
    OKAck.SetEnabled(true);
    ErrMsg.SetEnabled(true);
    SetTerminalActive(true);
}

// ----------------------------------------------------------------- helpers

void UpgradeSequence::ShowStatus(const QString &text)
{
    Status = text;
    emit statusChanged(text);
}

void UpgradeSequence::SetTerminalActive(bool active) { emit terminalActiveChanged(active); }

void UpgradeSequence::Send(const QByteArray &bytes) { ComPort.putString(bytes); }

// "COM n" for a port from the list, the device's path for one given as a path.
QString UpgradeSequence::PortText() const
{
    const QString path = ComPort.devicePath();
    return path.isEmpty() ? QStringLiteral("COM %1").arg(ComPort.comNumber()) : path;
}

// A step's command that cannot go out (the port was closed under the link by
// choosing another port) ends the step there, with the failure's reason.
bool UpgradeSequence::SendStepCommand(const QByteArray &command, const QString &failure)
{
    try {
        Send(command);
        return true;
    } catch (const EAPDException &e) {
        EndStepUnconfirmed(failure + QStringLiteral(": ") + e.text());
        return false;
    }
}

void UpgradeSequence::StartNegotiationTimer() { NegotiationTimer.start(NegotiationTimeoutTicks * kMsPerTick); }

void UpgradeSequence::StartReplyTimer(const QString &awaited)
{
    if (ReplyTimeoutTicks <= 0)
        return;
    AwaitedReply = awaited;
    ReplyTimer.start(ReplyTimeoutTicks * kMsPerTick);
}

void UpgradeSequence::StopWaitTimers()
{
    NegotiationTimer.stop();
    ReplyTimer.stop();
}

void UpgradeSequence::DeviceLost(const QString &reason)
{
    const bool flashPending = Stage == 3;
    InitTimer.stop();
    StatusTimer.stop();
    Wait->HideWait();
    SetIdleState();
    // The system's words (`reason`) go to the record; the operator is told
    // what happened and what to do.
    LostText = QStringLiteral("Lost connection on ") + PortText()
               + QStringLiteral(": the adapter was unplugged or the unit lost power: check the cable and run the "
                                "upgrade again");
    emit deviceLost(reason);
    ShowStatus(LostText);
    // No answer can come now to a one-click flash that was waiting for one.
    if (flashPending)
        EndFlash(false);
}

void UpgradeSequence::ComPortSelectChange(int position)
{
    if (ComPort.isOpen())
        ComPort.setOpen(false);
    // The operator's choice is the port to remember; a device named on the
    // command line stays what port 1 means for the whole run.
    RememberedComNumber = -1;
    ComPort.setDevicePath(position == 0 ? CommandLineDevice : QString());
    ComPort.setComNumber(position + 1);
}

void UpgradeSequence::UseCommandLinePort(const QString &port)
{
    if (RememberedComNumber < 0)
        RememberedComNumber = ComPort.comNumber();
    bool isNumber = false;
    const int number = port.toInt(&isNumber);
    CommandLineDevice = isNumber ? QString() : port;
    ComPort.setComNumber(isNumber ? number : 1);
    ComPort.setDevicePath(CommandLineDevice);
}

QMap<int, QString> UpgradeSequence::MappedDevices() const
{
    QMap<int, QString> devices = IniFile.PortMap();
    if (!CommandLineDevice.isEmpty())
        devices.insert(1, CommandLineDevice);
    return devices;
}

// --------------------------------------------------------------------- link

void UpgradeSequence::InitCommBtnClick()
{
    LinkAbandoned = true;
    StartLink();
}

bool UpgradeSequence::StartLink()
{
    SetTerminalActive(true);
    Linked = false;
    ChecksumPassed = false;
    InitTimer.stop();
    Stage = 0;
    BannerSeen = false;
    ++LinkAttempts;
    LostText.clear();
    UnitImage.clear();
    ErrorText.clear();
    StopWaitTimers();
    SetBusyState();

    try {
        if (ComPort.isOpen())
            ComPort.setOpen(false);
        ComPort.setBaud(9600);
        ComPort.setOpen(true);
    } catch (const EAPDException &e) {
        // The failure is shown by the caller's exception display; the
        // operator can then choose another port.
        SetIdleState();
        emit openFailed(e.text());
        throw;
    }
    emit portChanged(ComPort.comNumber());
    Stage = 0;

    Ack47300C.SetEnabled(true);
    Ack5180C.SetEnabled(true);
    OKAck.SetEnabled(false);
    PromptData.SetEnabled(false);
    ErrMsg.SetEnabled(false);
    Wait->Aborted = false;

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
        Wait->ShowWait();
    }
    return true;
}

// A unit that answered while a question was open may have taken the
// negotiation as far as the fast speed: nothing may be left that could still
// complete the link, so every matcher is disarmed and the port goes back to
// the starting speed.
void UpgradeSequence::CancelLinkStart()
{
    for (TApdDataPacket *matcher : {&Ack47300C, &Ack5180C, &PromptData, &OKAck, &ErrMsg, &OKDblNewline})
        matcher->SetEnabled(false);
    if (ComPort.isOpen() && ComPort.baud() != 9600)
        ComPort.setBaud(9600);
    SetIdleState();
}

void UpgradeSequence::InitTimerTick()
{
    if (Wait->Aborted) {
        InitTimer.stop();
        SetIdleState();
        ShowStatus(QStringLiteral("No Link Established"));
        return;
    }
    Send("*");
}

void UpgradeSequence::Ack47300CPacket()
{
    BannerRecognised(1, false, QStringLiteral("CHK"), Ack5180C);
    OKAck.SetStartString(QByteArrayLiteral("OK\r\n>"));
    PromptData.SetStartString(QByteArrayLiteral("\r\n>"));
    PromptData.SetEnabled(true);
    ErrMsg.SetEnabled(true);
    SendOpeningCommand(QByteArrayLiteral("E1\r"));
}

void UpgradeSequence::Ack5180CPacket()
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
void UpgradeSequence::BannerRecognised(qint8 deviceIndex, bool halfDuplex, const QString &extension,
                                 TApdDataPacket &otherBanner)
{
    BannerSeen = true;
    Profile.DeviceIndex = deviceIndex;
    emit halfDuplexChanged(halfDuplex);
    FileOpenDlg.DefaultExt = extension;
    FileOpenDlg.Filter = FamilyFilter(deviceIndex);
    otherBanner.SetEnabled(false);
    InitTimer.stop();
    Wait->HideWait();
    emit unitRecognised(Profile.at(Profile.DeviceName));
    ShowStatus(QStringLiteral("Negotiating with ") + Profile.at(Profile.DeviceName) + QStringLiteral(" on ")
               + PortText());
}

// The boot loader needs a moment after its banner before it takes a command.
void UpgradeSequence::SendOpeningCommand(const QByteArray &command)
{
    if (!PauseInLink(19))
        return;
    Send(command);
    StartNegotiationTimer();
}

// The negotiation's pauses let other handlers run: the device may be lost
// (its handler has reported that), or another link started. Only the link
// that paused, on its open port, may go on.
bool UpgradeSequence::PauseInLink(qint32 ticks)
{
    const quint32 attempt = LinkAttempts;
    DelayTicks(ticks, true);
    return ComPort.isOpen() && attempt == LinkAttempts;
}

void UpgradeSequence::PromptDataPacket()
{
    if (ComPort.baud() == 9600) {
        Send(Profile.at(Profile.BaudCommand));
        ComPort.setBaud(Profile.at(Profile.FastBaud));
        if (!PauseInLink(Profile.at(Profile.SettleTicks)))
            return;
        PromptData.SetEnabled(true);
        Send(Profile.at(Profile.PromptCommand));
        StartNegotiationTimer();
        return;
    }
    if (Linked)
        return;
    Linked = true;
    // The unit's family is sure now: its image is chosen before anything
    // can ask for the download.
    UnitImage = Family.ImageFor(Profile.DeviceIndex);
    NegotiationTimer.stop();
    Wait->HideWait();
    PromptData.SetEnabled(false);
    SetLinkedState();
    ShowStatus(QStringLiteral("Connected to ") + Profile.at(Profile.DeviceName) + QStringLiteral(" on ") + PortText()
               + QStringLiteral(" at ") + QString::number(ComPort.baud()) + QStringLiteral(" bps"));
    emit linked(Profile.at(Profile.DeviceName), ComPort.baud());
}

void UpgradeSequence::PromptDataTimeout()
{
    if (Linked)
        return;
    PromptData.SetEnabled(false);
    ShowStatus(QStringLiteral("Timed-out waiting for response from ") + Profile.at(Profile.DeviceName));
    SetIdleState();
}

// ------------------------------------------------------- download and verify

void UpgradeSequence::DownloadBtnClick() { DownloadFile(); }

bool UpgradeSequence::DownloadFile()
{
    if (!Linked)
        return false;
    SetBusyState();
    if (!UnitAcceptable() || !ChooseImage() || !ImageAcceptable(FileOpenDlg.FileName)) {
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
        UnitRefused = CancelledForRefusal = false;
        emit transferCaptionChanged(Profile.at(Profile.DeviceName)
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

// The image to send: the one given up front for the linked unit, else the
// operator's choice in the file dialog; a full path either way, as the
// dialog gives it.
bool UpgradeSequence::ChooseImage()
{
    if (UnitImage.isEmpty()) {
        if (Prompts->ChooseFile(FileOpenDlg))
            return true;
        emit downloadWithheld(QStringLiteral("the operator cancelled the image choice"), false);
        return false;
    }
    FileOpenDlg.FileName = QFileInfo(UnitImage).absoluteFilePath();
    return true;
}

// Whether the linked unit may get an image at all: a family named by
// --family refuses it whatever the image, so the operator is told before
// choosing a file. A refusal is told; the caller gives back the linked set.
bool UpgradeSequence::UnitAcceptable()
{
    const QString refusal = Family.UnitRefusal(Profile.DeviceIndex);
    if (refusal.isEmpty())
        return true;
    Prompts->TellOk(refusal.at(0).toUpper() + refusal.mid(1) + QLatin1Char('.'), kDownloadCaption);
    emit downloadWithheld(refusal, true);
    return false;
}

// Whether the chosen image may go to the linked unit: not an empty one, and
// one named for the other family only when the operator says so. A refusal
// is told; the caller gives back the linked set.
bool UpgradeSequence::ImageAcceptable(const QString &image)
{
    // An empty image would be sent, verified and flashed like any other.
    const QFileInfo chosen(image);
    if (chosen.isFile() && chosen.size() == 0) {
        Prompts->TellOk(QStringLiteral("The firmware file %1 is empty. Choose another file.").arg(image),
                        kDownloadCaption);
        emit downloadWithheld(QStringLiteral("the firmware file %1 is empty").arg(image), false);
        return false;
    }
    const int unit = Profile.DeviceIndex;
    if (!Family.ImageMismatch(unit, image))
        return true;
    const QString imageFamily = FamilyName(ImageFamily(image));
    if (Prompts->ConfirmRisk(QStringLiteral("The unit is a %1, but %2 is a %3 image. Send it anyway?")
                                 .arg(FamilyName(unit), chosen.fileName(), imageFamily),
                             kDownloadCaption))
        return true;
    emit downloadWithheld(QStringLiteral("the operator refused to send %1, a %2 image, to a %3")
                              .arg(chosen.fileName(), imageFamily, FamilyName(unit)),
                          true);
    return false;
}

void UpgradeSequence::StatusTimerTick()
{
    if (DownloadProtocol.BytesTransferred() > 0) {
        emit transferCaptionChanged(QStringLiteral("File Transfer in Progress..."));
        StatusTimer.stop();
        return;
    }
    emit transferCaptionChanged(WaitCaptions[size_t(WaitCaptionIndex)]);
    WaitCaptionIndex = (WaitCaptionIndex + 1) % 2;
}

void UpgradeSequence::DownloadProtocolProtocolError(int errorCode)
{
    ErrorEventSeen = true;
    ShowStatus(TransferFailureText(errorCode) + QStringLiteral(" while downloading ") + FirmwareFile);
    SetLinkedState();
    TransferFailed = true;
    Stage = 0;
    StatusTimer.stop();
}

void UpgradeSequence::DownloadProtocolProtocolFinish(int errorCode)
{
    RefusalTimer.stop();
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
    ShowStatus(TransferFailureText(errorCode) + QStringLiteral(" while downloading ") + FirmwareFile);
    if (ComPort.isOpen())
        SetLinkedState();
    else
        SetIdleState();
}

void UpgradeSequence::EndFlash(bool confirmed)
{
    emit flashCompleted(confirmed);
    EndUpgrade();
}

void UpgradeSequence::EndUpgrade()
{
    if (!Running)
        return;
    Running = false;
    emit upgradeEnded();
}

TransferSummary UpgradeSequence::TransferSummaryOf(int errorCode) const
{
    TransferSummary summary;
    summary.code = errorCode;
    summary.text = errorCode == 0 ? ErrorMsg(errorCode) : TransferFailureText(errorCode);
    summary.bytes = DownloadProtocol.BytesTransferred();
    // Block numbers count from 1: the one in hand is not acknowledged yet.
    summary.blocks = std::max(0, DownloadProtocol.BlockNumber() - 1);
    summary.resent = DownloadProtocol.BlocksResent();
    summary.fallbackBlock = DownloadProtocol.FallbackBlock();
    summary.seconds = double(DownloadProtocol.ElapsedTicks()) * kMsPerTick / 1000;
    return summary;
}

void UpgradeSequence::VerifyChecksum()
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

void UpgradeSequence::OKAckPacket()
{
    // No success text: no step waits for a confirmation (an error reply or a
    // time-out has ended it). A 5180C's bare line end after its "ERR" lands
    // here and must not turn the refusal into a success.
    if (SuccessText.isEmpty())
        return;
    ReplyTimer.stop();
    // The step is done: a later error reply is not its refusal.
    ErrorText.clear();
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

void UpgradeSequence::ErrMsgPacket()
{
    if (DownloadProtocol.InProgress()) {
        // A unit that refuses a transfer usually leaves receive mode: unless
        // it takes another block within the block reply bound, the transfer
        // is cancelled rather than left to its own much longer time-out.
        UnitRefused = true;
        BytesAtRefusal = DownloadProtocol.BytesTransferred();
        RefusalTimer.start(qint32(DownloadProtocol.XYmodemBlockWait()) * kMsPerTick);
    }
    EndStepUnconfirmed(ErrorText);
}

void UpgradeSequence::RefusalTimerTick()
{
    if (DownloadProtocol.InProgress() && RefusalStands()) {
        CancelledForRefusal = true;
        DownloadProtocol.CancelProtocol();
    }
}

// The unit's error reply still stands while it has taken no block since.
bool UpgradeSequence::RefusalStands() const
{
    return UnitRefused && DownloadProtocol.BytesTransferred() == BytesAtRefusal;
}

// Why a transfer failed, as the operator reads it before " while
// downloading": the unit's own refusal or cancel, a lost device, or the
// code's text.
QString UpgradeSequence::TransferFailureText(int errorCode) const
{
    const QString device = Profile.at(Profile.DeviceName);
    const QString refused = QStringLiteral("Refused by ") + device + QStringLiteral(" (ERR)");
    if (!LostText.isEmpty())
        return LostText;
    if (errorCode == ecCancelRequested) {
        if (DownloadProtocol.CancelledByReceiver())
            return QStringLiteral("Cancelled by ") + device;
        // Cancelled by the sequence for the refusal, or by the operator.
        return CancelledForRefusal ? refused : ErrorMsg(errorCode);
    }
    return RefusalStands() ? refused : ErrorMsg(errorCode);
}

// The step that waited for the unit ends without its confirmation: refused,
// timed out, or its command could not go out. The text says why; the success
// text goes, so nothing that follows can confirm the step; and the operator
// gets the controls for another try (the idle set once the port is closed,
// since the link went with it).
void UpgradeSequence::EndStepUnconfirmed(const QString &text)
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

void UpgradeSequence::FlashBtnClick()
{
    Stage = 2;
    ProgramFlash();
}

void UpgradeSequence::ProgramFlash()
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

QString UpgradeSequence::RebootAdvice() const
{
    QString text = QStringLiteral("Please Cycle Power on ") + Profile.at(Profile.DeviceName);
    if (Profile.DeviceIndex == 2)
        text += QStringLiteral(" by Unplugging AC Line Cord");
    return text;
}

void UpgradeSequence::ResetBtnClick()
{
    ErrorText.clear();
    SetTerminalActive(true);
    if (!SendStepCommand(Profile.at(Profile.ResetCommand),
                         QStringLiteral("** ERROR RESETTING ") + Profile.at(Profile.DeviceName)))
        return;
    ShowStatus(QStringLiteral("Resetting ") + Profile.at(Profile.DeviceName) + QStringLiteral("..."));
    DelayTicks(100, true);
    ShowStatus(QString());
}

// ------------------------------------------------------------------ one click

void UpgradeSequence::OneClickBtnClick()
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

    Running = true;
    emit upgradeStarted();
    // Unless the flash command went out (its answer ends the upgrade), the
    // upgrade ends with this function, also through an exception.
    struct EndUnlessFlashing {
        UpgradeSequence *form;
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
