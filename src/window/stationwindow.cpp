#include "stationwindow.h"

#include "console/portlist.h"
#include "ui/messagebox.h"
#include "upgrade/familyrule.h"

#include <QCheckBox>
#include <QColor>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {
namespace {

const char *const kSection = "StationForm";
// Remembered ports are kept as one value; no device path holds this.
const QChar kPortSeparator = QLatin1Char(';');

const char *const kFamilyFilters[2] = {"Series 47300C images (*.chk);;All files (*)",
                                       "Series 5180C images (*.bic);;All files (*)"};

QString portText(const ListedPort &listed)
{
    return listed.number ? QString::number(listed.number) : listed.path;
}

// "COM 3 (/dev/ttyUSB0)", or the path alone where no number reaches it.
QString entryText(const QString &port, const QString &device)
{
    const QString label = StationPort::labelFor(port);
    return label == device ? label : QStringLiteral("%1 (%2)").arg(label, device);
}

QString rateText(double bytesPerSecond)
{
    return bytesPerSecond > 0 ? QStringLiteral(", %1 bytes/s").arg(qRound64(bytesPerSecond)) : QString();
}

} // namespace

StationWindow::StationWindow(const StationWindowSetup &setup, QWidget *parent)
    : QWidget(parent)
    , FormState(*this, RegistryStore)
    , ComponentState(RegistryStore)
    , Setup(setup)
{
    setWindowTitle(Title());
    BuildControls();
    SetupSettings();
    FormEvents.Create();
    FitIntoScreen();
    // The command line's choices take the place of the remembered ones.
    if (!setup.ports.isEmpty())
        SetCheckedPorts(setup.ports);
    if (!setup.files.isEmpty())
        PlaceImages(setup.files);
    if (setup.loop)
        ui.Loop->setChecked(true);
    SetRunning(false);
    ui.Start->setDefault(true);
    ui.Start->setFocus();
}

QString StationWindow::Title()
{
    return QStringLiteral("Vantorix Upgrade Station");
}

StationWindow::~StationWindow()
{
    if (!Destroyed)
        FormEvents.Destroy();
}

void StationWindow::BuildControls()
{
    auto *portsBox = new QGroupBox(QStringLiteral("Ports"));
    ui.Ports = new QListWidget;
    ui.Ports->setMaximumHeight(120);
    ui.Refresh = new QPushButton(QStringLiteral("Refresh"));
    ui.Refresh->setToolTip(QStringLiteral("Look again for the serial devices and the programs that hold them"));
    connect(ui.Refresh, &QPushButton::clicked, this, &StationWindow::RefreshPorts);
    auto *portsLayout = new QGridLayout(portsBox);
    portsLayout->addWidget(ui.Ports, 0, 0, 2, 1);
    portsLayout->addWidget(ui.Refresh, 0, 1);
    portsLayout->setRowStretch(1, 1);

    auto *imagesBox = new QGroupBox(QStringLiteral("Images"));
    auto *imagesLayout = new QGridLayout(imagesBox);
    const QString familyLabels[2] = {QStringLiteral("Series 47300C (.chk):"), QStringLiteral("Series 5180C (.bic):")};
    for (int i = 0; i < 2; ++i) {
        ui.Images[i] = new QLineEdit;
        ui.Browse[i] = new QToolButton;
        ui.Browse[i]->setText(QStringLiteral("..."));
        ui.Browse[i]->setToolTip(QStringLiteral("Choose the %1 image").arg(FamilyName(i + 1)));
        connect(ui.Browse[i], &QToolButton::clicked, this, [this, i] { ChooseImage(i + 1); });
        imagesLayout->addWidget(new QLabel(familyLabels[i]), i, 0);
        imagesLayout->addWidget(ui.Images[i], i, 1);
        imagesLayout->addWidget(ui.Browse[i], i, 2);
    }
    ui.Loop = new QCheckBox(QStringLiteral("Loop: go on with the next unit on each port"));
    imagesLayout->addWidget(ui.Loop, 2, 0, 1, 3);
    imagesLayout->setRowStretch(3, 1);

    auto *choices = new QHBoxLayout;
    choices->addWidget(portsBox, 1);
    choices->addWidget(imagesBox, 1);

    ui.Start = new QPushButton(QStringLiteral("Start"));
    ui.Stop = new QPushButton(QStringLiteral("Stop"));
    ui.SaveReport = new QPushButton(QStringLiteral("Save report..."));
    ui.Status = new QLabel;
    connect(ui.Start, &QPushButton::clicked, this, &StationWindow::StartRun);
    connect(ui.Stop, &QPushButton::clicked, this, &StationWindow::StopRun);
    connect(ui.SaveReport, &QPushButton::clicked, this, &StationWindow::SaveReport);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ui.Start);
    buttons->addWidget(ui.Stop);
    buttons->addWidget(ui.Status, 1);
    buttons->addWidget(ui.SaveReport);

    ui.Rows = new QTableWidget(0, ColumnCount);
    ui.Rows->setHorizontalHeaderLabels({QStringLiteral("Port"), QStringLiteral("Device"), QStringLiteral("Family"),
                                        QStringLiteral("Status"), QStringLiteral("Progress"), QStringLiteral("Result"),
                                        QStringLiteral("Flashed"), QStringLiteral("Failed")});
    ui.Rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui.Rows->setSelectionMode(QAbstractItemView::NoSelection);
    ui.Rows->setFocusPolicy(Qt::NoFocus);
    ui.Rows->verticalHeader()->hide();
    // Each column is as wide as what it holds, so no text is cut; rows too
    // wide for the window scroll, and each cell's tip holds its text too.
    ui.Rows->setWordWrap(false);
    QHeaderView *header = ui.Rows->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ProgressColumn, QHeaderView::Fixed);

    ui.Summary = new QPlainTextEdit;
    ui.Summary->setReadOnly(true);
    ui.Summary->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ui.Summary->setPlaceholderText(QStringLiteral("The summary appears here when a run ends."));
    ui.Summary->setLineWrapMode(QPlainTextEdit::NoWrap);

    auto *results = new QSplitter(Qt::Vertical);
    results->addWidget(ui.Rows);
    results->addWidget(ui.Summary);
    results->setStretchFactor(0, 2);
    results->setStretchFactor(1, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(choices);
    layout->addLayout(buttons);
    layout->addWidget(results, 1);
    resize(1200, 640);
}

// A size and place remembered on a larger screen, or at a smaller scale,
// may not fit this one: the window is shrunk and moved into the screen's
// available area, so its title bar and edges can be reached.
void StationWindow::FitIntoScreen()
{
    QScreen *where = QGuiApplication::screenAt(geometry().center());
    if (!where)
        where = screen();
    const QRect available = where->availableGeometry();
    resize(size().boundedTo(available.size()));
    // A window never placed is left to the window manager.
    if (!testAttribute(Qt::WA_Moved))
        return;
    move(std::clamp(x(), available.left(), std::max(available.left(), available.right() + 1 - width())),
         std::clamp(y(), available.top(), std::max(available.top(), available.bottom() + 1 - height())));
}

// The window's own section: the main window's is never read or written here.
void StationWindow::SetupSettings()
{
    FormState.setSection(QString::fromLatin1(kSection));
    ComponentState.setSection(QString::fromLatin1(kSection));
    FillPortList({});
    ComponentState.RegisterProperty(
        QStringLiteral("Ports"), std::function<QString()>([this] { return CheckedPorts().join(kPortSeparator); }),
        std::function<void(const QString &)>(
            [this](const QString &value) { SetCheckedPorts(value.split(kPortSeparator, Qt::SkipEmptyParts)); }));
    const QString imageNames[2] = {QStringLiteral("Image47300C"), QStringLiteral("Image5180C")};
    for (int i = 0; i < 2; ++i) {
        QLineEdit *field = ui.Images[i];
        ComponentState.RegisterProperty(imageNames[i], std::function<QString()>([field] { return field->text(); }),
                                        std::function<void(const QString &)>(
                                            [field](const QString &value) { field->setText(value); }));
    }
    ComponentState.RegisterProperty(QStringLiteral("Loop"),
                                    std::function<int()>([this] { return ui.Loop->isChecked() ? 1 : 0; }),
                                    std::function<void(int)>([this](int value) { ui.Loop->setChecked(value != 0); }));
    ComponentState.RegisterProperty(
        QStringLiteral("Size"),
        std::function<QString()>([this] { return QStringLiteral("%1,%2").arg(normalGeometry().width()).arg(normalGeometry().height()); }),
        std::function<void(const QString &)>([this](const QString &value) {
            const QStringList parts = value.split(QLatin1Char(','));
            const int width = parts.value(0).toInt(), height = parts.value(1).toInt();
            if (width > 0 && height > 0)
                resize(QSize(width, height).expandedTo(minimumSizeHint()));
        }));
    ComponentState.setStoredProperties({QStringLiteral("Ports"), imageNames[0], imageNames[1], QStringLiteral("Loop"),
                                        QStringLiteral("Size")});
    // The size is the component's: the form state restores where the
    // window was, the size as the operator left it is kept beside it.
    FormState.setOptions(TOvcFormState::fsState | TOvcFormState::fsPosition | TOvcFormState::fsNoSize);
    FormEvents.OnDestroy = [this] { Destroyed = true; };
    FormState.Attach(FormEvents);
    ComponentState.Attach(FormEvents);
}

// The serial devices present, as --list-ports finds them, and the given or
// checked ports that list would not show (pseudo-terminals); a port another
// program holds says who, and cannot be checked.
void StationWindow::FillPortList(const QStringList &checked)
{
    ui.Ports->clear();
    QStringList devices;
    const auto add = [&](const QString &port, const QString &path, const std::optional<PortHolder> &holder) {
        const QString device = StationDevice(port);
        auto *item = new QListWidgetItem(entryText(port, path), ui.Ports);
        item->setData(Qt::UserRole, port);
        item->setFlags(holder ? Qt::ItemIsUserCheckable : Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        if (holder)
            item->setText(item->text() + QStringLiteral(" \u2014 in use by ") + PortHolderText(*holder));
        const bool wanted = std::any_of(checked.cbegin(), checked.cend(),
                                        [&](const QString &other) { return StationDevice(other) == device; });
        item->setCheckState(wanted && !holder ? Qt::Checked : Qt::Unchecked);
        devices << device;
    };
    for (const ListedPort &listed : PresentPorts())
        add(portText(listed), listed.path, listed.holder);
    for (const QString &port : checked + Setup.ports) {
        const QString device = StationDevice(port);
        if (!devices.contains(device))
            add(port, device, TApdComPort::holderOf(device));
    }
}

// Devices come and go and other programs take ports and let them go; the
// operator's checks stay where they can.
void StationWindow::RefreshPorts()
{
    FillPortList(CheckedPorts());
}

QStringList StationWindow::CheckedPorts() const
{
    QStringList ports;
    for (int row = 0; row < ui.Ports->count(); ++row) {
        const QListWidgetItem *item = ui.Ports->item(row);
        if (item->checkState() == Qt::Checked)
            ports << item->data(Qt::UserRole).toString();
    }
    return ports;
}

// Remembered ports that have gone are dropped; given ones are kept, so
// the station can say what is wrong with them.
void StationWindow::SetCheckedPorts(const QStringList &ports)
{
    QStringList present;
    for (const QString &port : ports) {
        bool isNumber = false;
        port.toInt(&isNumber);
        if (isNumber || QFileInfo::exists(port) || Setup.ports.contains(port))
            present << port;
    }
    FillPortList(present);
}

// Each image goes to its family's field by its extension; one the
// extension does not tell goes to the first empty field.
void StationWindow::PlaceImages(const QStringList &files)
{
    bool placed[2] = {false, false};
    QStringList untold;
    for (const QString &file : files) {
        const int family = ImageFamily(file);
        if (family == 0) {
            untold << file;
            continue;
        }
        ui.Images[family - 1]->setText(file);
        placed[family - 1] = true;
    }
    for (const QString &file : std::as_const(untold)) {
        const int field = placed[0] ? 1 : 0;
        ui.Images[field]->setText(file);
        placed[field] = true;
    }
    for (int i = 0; i < 2; ++i) {
        if (!placed[i])
            ui.Images[i]->clear();
    }
}

void StationWindow::ChooseImage(int family)
{
    QLineEdit *field = ui.Images[family - 1];
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("%1 image").arg(FamilyName(family)),
                                                      QFileInfo(field->text()).path(),
                                                      QString::fromLatin1(kFamilyFilters[family - 1]));
    if (!file.isEmpty())
        field->setText(file);
}

// While a run goes on, nothing that would change it can be changed.
void StationWindow::SetRunning(bool running)
{
    ui.Ports->setEnabled(!running);
    ui.Refresh->setEnabled(!running);
    for (int i = 0; i < 2; ++i) {
        ui.Images[i]->setEnabled(!running);
        ui.Browse[i]->setEnabled(!running);
    }
    ui.Loop->setEnabled(!running);
    ui.Start->setEnabled(!running);
    ui.Stop->setEnabled(running);
    ui.SaveReport->setEnabled(!running && Run);
}

void StationWindow::StartRun()
{
    if (Running())
        return;
    StationOptions options;
    options.ports = CheckedPorts();
    QString error;
    for (int family = 1; family <= 2; ++family) {
        const QString file = ui.Images[family - 1]->text().trimmed();
        if (file.isEmpty())
            continue;
        options.files << file;
        // Each field is one family's: an image named for the other would
        // go to units of the family the field names.
        if (const int named = ImageFamily(file); named != 0 && named != family && error.isEmpty())
            error = QStringLiteral("%1 is a %2 image: choose it in the %2 field.").arg(QFileInfo(file).fileName(), FamilyName(named));
    }
    options.assumeYes = true; // no question can reach a child's console
    options.loop = ui.Loop->isChecked();
    options.log = Setup.log;
    options.program = ChildProgram;
    if (options.ports.isEmpty())
        error = QStringLiteral("Check at least one port.");
    else if (options.files.isEmpty())
        error = QStringLiteral("Choose an image for at least one family.");
    else if (error.isEmpty())
        error = FamilyRule{0, false, options.files}.ImagesError();
    if (error.isEmpty())
        error = StationUsageError(options);
    if (!error.isEmpty()) {
        Warn(error);
        return;
    }
    Run = std::make_unique<StationSupervisor>(options);
    // A Stop lets the transfers under way finish, loop or not: the operator
    // sees each one end, and a second Stop cancels them.
    Run->setFirstLetsUnitsFinish(true);
    connect(Run.get(), &StationSupervisor::unitStarted, this, [this](int index) {
        SetCell(index, StatusColumn, Run->ports()[index].state());
        qobject_cast<QProgressBar *>(ui.Rows->cellWidget(index, ProgressColumn))->reset();
    });
    connect(Run.get(), &StationSupervisor::entryTaken, this, &StationWindow::TakeEntry);
    connect(Run.get(), &StationSupervisor::unitEnded, this, &StationWindow::ShowUnitEnded);
    connect(Run.get(), &StationSupervisor::runEnded, this, &StationWindow::RunFinished);
    ShowRows();
    ui.Summary->clear();
    ui.Status->setText(QStringLiteral("Running"));
    SetRunning(true);
    ui.Stop->setFocus();
    if (!Run->start(&error)) {
        Run.reset();
        ui.Rows->setRowCount(0);
        ui.Status->clear();
        SetRunning(false);
        Warn(QStringLiteral("Cannot open the log file '%1': %2").arg(options.log, error));
    }
}

void StationWindow::ShowRows()
{
    const bool loop = Run->options().loop;
    const QList<StationPort> &ports = Run->ports();
    ui.Rows->setRowCount(0);
    ui.Rows->setRowCount(int(ports.size()));
    for (int row = 0; row < int(ports.size()); ++row) {
        const QString device = StationDevice(ports[row].port());
        const QString texts[ColumnCount] = {ports[row].label(), device, QStringLiteral("-"), ports[row].state(),
                                            QString(), QString(), QStringLiteral("0"), QStringLiteral("0")};
        for (int column = 0; column < ColumnCount; ++column) {
            ui.Rows->setItem(row, column, new QTableWidgetItem);
            SetCell(row, column, texts[column]);
        }
        auto *bar = new QProgressBar;
        bar->setTextVisible(true);
        bar->reset();
        ui.Rows->setCellWidget(row, ProgressColumn, bar);
    }
    ui.Rows->setColumnWidth(ProgressColumn, ProgressWidth());
    ui.Rows->setColumnHidden(FlashedColumn, !loop);
    ui.Rows->setColumnHidden(FailedColumn, !loop);
}

// Wide enough for the longest text the bars can show in this run: the
// largest image, and a rate beyond any serial line's.
int StationWindow::ProgressWidth() const
{
    qint64 largest = 0;
    for (const QString &file : Run->options().files)
        largest = std::max(largest, QFileInfo(file).size());
    const QString widest = ProgressText(largest, largest, 9999999);
    QProgressBar bar;
    return bar.fontMetrics().horizontalAdvance(widest) + 4 * bar.fontMetrics().averageCharWidth();
}

QString StationWindow::ProgressText(qint64 bytes, qint64 total, double rate)
{
    return QStringLiteral("%1 of %2 bytes%3").arg(bytes).arg(total).arg(rateText(rate));
}

void StationWindow::SetCell(int row, int column, const QString &text)
{
    QTableWidgetItem *item = ui.Rows->item(row, column);
    item->setText(text);
    item->setToolTip(text);
}

void StationWindow::TakeEntry(int index, const QJsonObject &entry)
{
    const StationPort &port = Run->ports()[index];
    const QString type = entry.value(QLatin1String("type")).toString();
    if (type == QLatin1String("status") || type == QLatin1String("error") || type == QLatin1String("left")) {
        SetCell(index, StatusColumn, port.state());
    } else if (type == QLatin1String("linked")) {
        SetCell(index, FamilyColumn, port.family());
    } else if ((type == QLatin1String("progress") || type == QLatin1String("transfer")) && port.total() > 0) {
        auto *bar = qobject_cast<QProgressBar *>(ui.Rows->cellWidget(index, ProgressColumn));
        // In thousandths, so images beyond the bar's int range fit too.
        bar->setRange(0, 1000);
        bar->setValue(int(port.bytes() * 1000 / port.total()));
        bar->setFormat(ProgressText(port.bytes(), port.total(), port.rate()));
    }
}

void StationWindow::ShowUnitEnded(int index, const UnitResult &result)
{
    const StationPort &port = Run->ports()[index];
    if (!port.family().isEmpty())
        SetCell(index, FamilyColumn, port.family());
    if (!result.counted)
        SetCell(index, StatusColumn, port.state());
    if (result.counted) {
        const QString unit = Run->options().loop ? QStringLiteral("unit %1: ").arg(port.unit()) : QString();
        SetCell(index, ResultColumn, unit + (result.flashed ? QStringLiteral("flashed") : UnitFailureText(result)));
        ui.Rows->item(index, ResultColumn)->setForeground(result.flashed ? QColor(0, 120, 0) : QColor(180, 0, 0));
    }
    SetCell(index, FlashedColumn, QString::number(port.flashed()));
    SetCell(index, FailedColumn, QString::number(port.failed()));
}

// What a run came to, in a line: a run of one unit a port that flashed
// them all says so; otherwise the units flashed and failed are counted.
QString StationWindow::EndText(const QList<StationPort> &ports, bool loop)
{
    if (!loop && StationExitCode(ports, loop) == 0)
        return QStringLiteral("Done: every port flashed");
    int flashed = 0;
    int failed = 0;
    for (const StationPort &port : ports) {
        flashed += port.flashed();
        failed += port.failed();
    }
    return QStringLiteral("Done: %1 flashed, %2 failed").arg(flashed).arg(failed);
}

void StationWindow::RunFinished()
{
    const bool loop = Run->options().loop;
    const QList<StationPort> &ports = Run->ports();
    Run->recordOwn(SummaryEntry(ports, loop, StationExitCode(ports, loop)));
    ui.Summary->setPlainText(SummaryTable(ports, loop).join(QLatin1Char('\n')));
    ui.Status->setText(EndText(ports, loop));
    SetRunning(false);
    // The run's own children held the ports; what holds them now is news.
    RefreshPorts();
    ui.Start->setFocus();
    emit runEnded();
    // Later, so that a close asked for while the run ended runs on its own.
    if (!CloseRequest.isEmpty())
        QTimer::singleShot(0, this, &QWidget::close);
}

void StationWindow::StopRun()
{
    if (!Running())
        return;
    Run->interrupt(QStringLiteral("Stop"));
    ui.Status->setText(Run->interrupts() == 1 ? QStringLiteral("Stopping: the transfers under way finish; Stop again "
                                                               "cancels them")
                                              : QStringLiteral("Cancelling"));
}

void StationWindow::CloseFor(const QString &how)
{
    CloseRequest = how;
    close();
}

// A run under way ends as after Stop twice; the window closes when its
// last child has ended, so no child and no port lock outlive it.
void StationWindow::closeEvent(QCloseEvent *event)
{
    if (Running()) {
        if (CloseRequest.isEmpty())
            CloseRequest = QStringLiteral("Stop");
        while (Running() && Run->interrupts() < 2)
            Run->interrupt(CloseRequest);
        if (Running()) {
            ui.Status->setText(QStringLiteral("Closing: waiting for the ports to end"));
            event->ignore();
            return;
        }
    }
    bool canClose = true;
    FormEvents.CloseQuery(canClose);
    event->accept();
}

bool StationWindow::SaveReportTo(const QString &path, QString *error) const
{
    QFile file(path);
    const QByteArray text = SummaryCsv(Run ? Run->ports() : QList<StationPort>()).toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

void StationWindow::Warn(const QString &text)
{
    ShowMessage(this, QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok);
}

void StationWindow::SaveReport()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save report"), QStringLiteral("station.csv"),
                                                      QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty())
        return;
    if (QString error; !SaveReportTo(path, &error))
        Warn(QStringLiteral("Cannot write '%1': %2").arg(path, error));
}

} // namespace vx
