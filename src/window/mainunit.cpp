#include "mainunit.h"

#include "initcomm.h"
#include "windowprompts.h"

#include "core/ticks.h"
#include "settings/versioninfo.h"
#include "ui/forms.h"
#include "ui/messagebox.h"
#include "ui/terminal.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QTimer>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

namespace vx {
namespace {

// "Com 3 (/dev/ttyUSB0)" for an entry mapped to a device, "Com 3" for one
// that is not, so an operator who starts from the menu sees which entry is
// the adapter.
void ShowMappedDevices(QComboBox *list, const QMap<int, QString> &devices)
{
    for (int position = 0; position < list->count(); ++position) {
        const QString entry = list->itemText(position).section(QStringLiteral(" ("), 0, 0);
        const QString device = devices.value(position + 1);
        list->setItemText(position, device.isEmpty() ? entry : QStringLiteral("%1 (%2)").arg(entry, device));
    }
}

// The entry a typed text names: "Com 3" also names "Com 3 (/dev/ttyUSB0)";
// -1 for none.
int PortEntryNamed(const QComboBox *list, const QString &text)
{
    const int exact = list->findText(text, Qt::MatchFixedString);
    if (exact >= 0 || text.isEmpty())
        return exact;
    return list->findText(text + QStringLiteral(" ("), Qt::MatchStartsWith);
}

} // namespace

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
    ShowMappedDevices(ui->ComPortSelect, Sequence.MappedDevices());
    Sequence.SetOperatorPrompts(WindowPrompts.get());
    ui->TermWindow->setComPort(&Sequence.ComPort);
    LEDController.setComPort(&Sequence.ComPort);
    TLightSet lights;
    lights.RXDLight = ui->RXDLight;
    lights.TXDLight = ui->TXDLight;
    lights.CTSLight = ui->CTSLight;
    LEDController.setLights(lights);
    BindSequence();
    ConnectControls();
    SetupSettings();

    // Creation: identity, lamps, stored properties, port list, expert mode.
    const TStVersionInfo FileVersionInfo;
    ui->CompanyLabel->setText(FileVersionInfo.CompanyName());
    ui->ProductLabel->setText(FileVersionInfo.ProductName());
    ui->VersionLabel->setText(QStringLiteral("Version ") + FileVersionInfo.FileVersion());
    ui->DescriptionLabel->setText(FileVersionInfo.FileDescription());

    LEDController.setMonitoring(true);
    ComponentState.RestoreState();
    SelectPortEntry(Sequence.ComPort.comNumber() - 1);

    ui->Logo->setToolTip(QStringLiteral("Double-click to go to ") + Sequence.WebAddress());
    if (Sequence.Expert) {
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
    // So is the port list: the focus it loses while the children go changes
    // its text, which must not reach handlers of members already gone.
    ui->ComPortSelect->disconnect(this);
}

// The sequence's signals set the widgets.
void TMainForm::BindSequence()
{
    Sequence.DownloadProtocol.SetStatusDisplay(&ProtocolStatus);
    ProtocolStatus.setCaption(QStringLiteral("File Transfer Status"));
    ApplyControls(Sequence.Controls());
    connect(&Sequence, &UpgradeSequence::controlsChanged, this, &TMainForm::ApplyControls);
    connect(&Sequence, &UpgradeSequence::statusChanged, this, &TMainForm::ShowStatus);
    connect(&Sequence, &UpgradeSequence::portChanged, this, [this](int number) { SelectPortEntry(number - 1); });
    connect(&Sequence, &UpgradeSequence::terminalActiveChanged, ui->TermWindow, &TAdTerminal::setActive);
    connect(&Sequence, &UpgradeSequence::halfDuplexChanged, ui->TermWindow, &TAdTerminal::setHalfDuplex);
    connect(&Sequence, &UpgradeSequence::transferCaptionChanged, this,
            [this](const QString &caption) { ProtocolStatus.setCaption(caption); });
}

void TMainForm::UseCommandLinePort(const QString &port)
{
    Sequence.UseCommandLinePort(port);
    ShowMappedDevices(ui->ComPortSelect, Sequence.MappedDevices());
}

void TMainForm::SetInitCommForm(TInitCommForm *form)
{
    InitCommForm = form;
    Sequence.SetLinkWait(form);
}

void TMainForm::SetupSettings()
{
    FormState.setSection(QStringLiteral("MainForm"));
    ComponentState.setSection(QStringLiteral("MainForm"));
    ComponentState.RegisterProperty(
        QStringLiteral("ComPort.ComNumber"), std::function<int()>([this] { return Sequence.RememberedPort(); }),
        std::function<void(int)>([this](int value) { Sequence.ComPort.setComNumber(value); }));
    ComponentState.RegisterProperty(
        QStringLiteral("FileOpenDlg.FileName"),
        std::function<QString()>([this] { return Sequence.FileOpenDlg.FileName; }),
        std::function<void(const QString &)>([this](const QString &value) { Sequence.FileOpenDlg.FileName = value; }));
    ComponentState.setStoredProperties({QStringLiteral("ComPort.ComNumber"), QStringLiteral("FileOpenDlg.FileName")});
    // The window-state component attaches first, so the stored-properties
    // component's handlers run outermost.
    FormEvents.OnDestroy = [this] { FormDestroy(); };
    FormState.Attach(FormEvents);
    ComponentState.Attach(FormEvents);
}

void TMainForm::ConnectControls()
{
    connect(ui->InitCommBtn, &QAbstractButton::clicked, &Sequence, &UpgradeSequence::LinkStart);
    connect(ui->DownloadBtn, &QAbstractButton::clicked, &Sequence, &UpgradeSequence::Download);
    connect(ui->FlashBtn, &QAbstractButton::clicked, &Sequence, &UpgradeSequence::Flash);
    connect(ui->ResetBtn, &QAbstractButton::clicked, &Sequence, &UpgradeSequence::Reset);
    connect(ui->OneClickBtn, &QAbstractButton::clicked, &Sequence, &UpgradeSequence::OneClick);
    connect(ui->CloseBtn, &QAbstractButton::clicked, this, &QWidget::close);
    connect(ui->ComPortSelect, &QComboBox::activated, this,
            [this] { Sequence.ChoosePort(ui->ComPortSelect->currentIndex()); });
    connect(ui->ComPortSelect, &QComboBox::editTextChanged, this, [this](const QString &text) {
        // Typing into the list's text field selects the entry it names, if any.
        if (!ui->ComPortSelect->hasFocus())
            return;
        const QSignalBlocker block(ui->ComPortSelect);
        const int position = PortEntryNamed(ui->ComPortSelect, text);
        if (position != ui->ComPortSelect->currentIndex()) {
            ui->ComPortSelect->setCurrentIndex(position);
            ui->ComPortSelect->setEditText(text);
        }
        Sequence.ChoosePort(position);
    });
    ui->Logo->installEventFilter(this);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->Logo && event->type() == QEvent::MouseButtonDblClick) {
        LogoDblClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::ApplyControls(const ControlSet &controls)
{
    ui->ComPortSelect->setEnabled(controls.portList);
    ui->InitCommBtn->setEnabled(controls.linkStart);
    ui->DownloadBtn->setEnabled(controls.download);
    ui->FlashBtn->setEnabled(controls.flash);
    ui->ResetBtn->setEnabled(controls.reset);
    ui->OneClickBtn->setEnabled(controls.oneClick);
}

QString TMainForm::StatusText() const { return ui->StatusBar->text(); }

// The status line keeps its width: a text it cuts (such as the advice on a
// lost connection) is whole in its tooltip.
void TMainForm::ShowStatus(const QString &text)
{
    QLabel &line = *ui->StatusBar;
    line.setText(text);
    const int room = line.contentsRect().width() - 2 * line.indent();
    line.setToolTip(line.fontMetrics().horizontalAdvance(text) > room ? text : QStringLiteral("Status"));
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

// ----------------------------------------------------------- start and stop

void TMainForm::FormDestroy()
{
    Destroyed = true;
    Sequence.Shutdown();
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
        SelectPortEntry(Sequence.ComPort.comNumber() - 1);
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
    if (!canClose || !StopForClose()) {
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

void TMainForm::CloseFor(const QString &why)
{
    CloseReason = why;
    close();
}

// A step under way is stopped before the window closes: the operator is
// asked first (No is the default), unless the program was asked to end. A
// running transfer is cancelled, and the window closes once its finish has
// come, so the unit hears the cancel. False: the window stays open for now.
bool TMainForm::StopForClose()
{
    if (!Sequence.Busy())
        return true;
    if (CloseReason.isEmpty()) {
        // The link-start dialog stays on top: a question of the main window's
        // own would open beneath it.
        QWidget *above = InitCommForm && InitCommForm->isVisible() ? static_cast<QWidget *>(InitCommForm) : this;
        if (ShowMessage(above, QMessageBox::Question, windowTitle(),
                        QStringLiteral("An upgrade is running. Stop it and close?"), QMessageBox::Yes | QMessageBox::No,
                        QMessageBox::No)
            != QMessageBox::Yes)
            return false;
        CloseReason = QStringLiteral("closed by the operator");
    }
    const bool transferring = Sequence.DownloadProtocol.InProgress();
    Sequence.Stop(CloseReason);
    if (!transferring)
        return true;
    connect(&Sequence, &UpgradeSequence::transferFinished, this, [this] { QTimer::singleShot(0, this, &QWidget::close); },
            Qt::SingleShotConnection);
    return false;
}

void TMainForm::LogoDblClick()
{
    // Only web addresses are opened: the setting cannot start a program.
    const QUrl url(Sequence.WebAddress());
    if (url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
        QDesktopServices::openUrl(url);
}

} // namespace vx
