#include "batch.h"

#include "consoleprompts.h"
#include "initcomm.h"
#include "mainunit.h"
#include "quitsignals.h"

#include "link/apdexception.h"
#include "link/ticks.h"
#include "ui/forms.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace vx {
namespace {

void printLine(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const QString &text)
{
    std::fprintf(stderr, "vxupgrade: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// How often the run looks at the link wait's bound and an interrupted transfer.
constexpr int kWatchMs = 100;

// The steps of the one-click upgrade in their order; a run that ends early
// names the furthest one it reached.
enum class Step { LinkStart, LinkWait, Negotiation, Download, Verify, Flash };

QString stepName(Step step)
{
    switch (step) {
    case Step::LinkStart:
        return QStringLiteral("the link start");
    case Step::LinkWait:
        return QStringLiteral("the wait for the unit's banner");
    case Step::Negotiation:
        return QStringLiteral("the negotiation");
    case Step::Download:
        return QStringLiteral("the download");
    case Step::Verify:
        return QStringLiteral("the checksum verification");
    case Step::Flash:
        return QStringLiteral("the flash programming");
    }
    return {};
}

// One batch run: the controller with console prompts and progress, the
// bound on the link wait, and the operator's interrupts.
class BatchRun : public QObject {
public:
    explicit BatchRun(const BatchOptions &options);
    int exec();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void start();
    void observe();
    void watch();
    void interrupt(const QString &how);
    void stopNow();
    QString portText() const;
    QString endLine() const;

    const BatchOptions &m_options;
    TMainForm m_form;
    TInitCommForm m_linkDialog;
    ConsolePrompts m_prompts;
    ConsoleProgress m_progress;
    QuitSignals m_quitSignals;
    QTimer m_watch;
    QElapsedTimer m_linkWait;
    Step m_step = Step::LinkStart;
    QString m_lastText;          // the last status or failure shown
    QString m_interruptedBy;     // how the operator interrupted, once they did
    bool m_cancelling = false;   // an interrupted transfer is ending
    bool m_linkTimedOut = false;
    int m_result = BatchStepFailed;
};

BatchRun::BatchRun(const BatchOptions &options)
    : m_options(options)
    , m_prompts(options.file, options.assumeYes)
{
    // What the window remembers (its port, its file, its position) is not
    // a batch run's business.
    m_form.FormState.setActive(false);
    m_form.ComponentState.setActive(false);
    m_form.SetInitCommForm(&m_linkDialog);
    m_form.SetOperatorPrompts(&m_prompts);
    m_form.DownloadProtocol.SetStatusDisplay(&m_progress);
    m_form.UseCommandLinePort(options.port);
    m_linkDialog.installEventFilter(this);

    connect(&m_form, &TMainForm::statusChanged, this, [this](const QString &text) {
        printLine(text);
        m_lastText = text;
        observe();
    });
    connect(&m_form, &TMainForm::handlerFailed, this, [this](const QString &text) { m_lastText = text; });
    connect(&m_form, &TMainForm::flashCompleted, this, [this](bool confirmed) {
        m_result = confirmed ? BatchFlashed : BatchStepFailed;
        QCoreApplication::exit(0);
    });
    connect(&m_quitSignals, &QuitSignals::received, this, &BatchRun::interrupt);
    connect(&m_watch, &QTimer::timeout, this, &BatchRun::watch);
}

int BatchRun::exec()
{
    m_watch.start(kWatchMs);
    QTimer::singleShot(0, this, &BatchRun::start);
    QCoreApplication::exec();
    if (m_result == BatchStepFailed)
        printLine(endLine());
    return m_result;
}

void BatchRun::start()
{
    try {
        m_form.OneClickBtnClick();
    } catch (const EAPDException &e) {
        printError(e.text());
        if (m_step == Step::LinkStart && !m_form.ComPort.isOpen())
            m_result = BatchUsageError; // the port could not be opened
        else
            m_lastText = e.text();
        QCoreApplication::exit(0);
        return;
    }
    // The sequence returns once the flash command is out; the run then waits
    // for the unit's answer.
    if (m_form.Stage != 3 || QuitRequested())
        QCoreApplication::exit(0);
}

// Follows the controller through the steps, only ever forward.
void BatchRun::observe()
{
    Step now = m_step;
    if (m_form.Stage == 3)
        now = Step::Flash;
    else if (m_form.Stage != 0)
        now = Step::Verify;
    else if (m_form.Linked)
        now = Step::Download;
    else if (m_form.Profile.DeviceIndex != 0)
        now = Step::Negotiation;
    else if (m_form.InitTimer.isActive())
        now = Step::LinkWait;
    m_step = std::max(m_step, now);
}

void BatchRun::watch()
{
    observe();
    // The link wait is bounded unless the bound is 0; running out acts as
    // the Abort button.
    if (m_options.linkTimeoutSeconds > 0 && m_linkWait.isValid() && m_form.InitTimer.isActive() && !m_linkTimedOut
        && m_linkWait.elapsed() > qint64(m_options.linkTimeoutSeconds) * 1000) {
        m_linkTimedOut = true;
        m_linkDialog.AbortCommBtnClick();
    }
    // An interrupted transfer ends through its own finish; then the run ends.
    if (m_cancelling && (m_form.TransferFailed || m_form.Stage != 0))
        stopNow();
}

bool BatchRun::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == &m_linkDialog && event->type() == QEvent::Show && !event->spontaneous()) {
        // The dialog asks the operator to switch the unit on; so does the console.
        printLine(m_linkDialog.Controls()->WaitLabel->text());
        m_linkWait.start();
        m_step = std::max(m_step, Step::LinkWait);
    }
    return QObject::eventFilter(watched, event);
}

// Ctrl+C (SIGTERM, SIGHUP): a running transfer is cancelled and the run ends
// with its finish; anything else ends at once, the link wait as by its Abort
// button. A second interrupt does not wait for the transfer.
void BatchRun::interrupt(const QString &how)
{
    if (m_interruptedBy.isEmpty())
        m_interruptedBy = how;
    observe();
    if (!m_cancelling && m_form.DownloadProtocol.InProgress()) {
        m_cancelling = true;
        m_form.DownloadProtocol.CancelProtocol();
        return;
    }
    stopNow();
}

void BatchRun::stopNow()
{
    if (m_form.InitTimer.isActive()) {
        m_linkDialog.AbortCommBtnClick();
        m_form.InitTimerTick(); // the abort takes effect now, not at the next beacon
    }
    RequestQuit();
    QCoreApplication::exit(0);
}

QString BatchRun::portText() const
{
    const QString path = m_form.ComPort.devicePath();
    if (!path.isEmpty())
        return path;
    return QStringLiteral("COM %1 (%2)").arg(m_form.ComPort.comNumber()).arg(m_form.ComPort.portName());
}

QString BatchRun::endLine() const
{
    if (!m_interruptedBy.isEmpty())
        return QStringLiteral("Upgrade interrupted by %1 during %2").arg(m_interruptedBy, stepName(m_step));
    QString why = m_lastText.isEmpty() ? QStringLiteral("no reason was shown") : m_lastText;
    if (!m_prompts.Cancellation().isEmpty()) {
        why = m_prompts.Cancellation();
    } else if (m_step == Step::LinkWait && m_linkTimedOut) {
        why = QStringLiteral("no banner from the unit within %1 s on %2; check that the unit is switched on, "
                             "that the serial cable is connected, and that %2 is the port it is connected to")
                  .arg(m_options.linkTimeoutSeconds)
                  .arg(portText());
    }
    return QStringLiteral("Upgrade stopped during %1: %2").arg(stepName(m_step), why);
}

} // namespace

QString BatchImageError(const QString &file)
{
    const QFileInfo image(file);
    if (file.isEmpty() || !image.isFile() || !image.isReadable())
        return QStringLiteral("cannot read the firmware image '%1'").arg(file);
    // An empty image would be sent, verified and flashed like any other.
    if (image.size() == 0)
        return QStringLiteral("the firmware image '%1' is empty").arg(file);
    return {};
}

QString BatchPortError(const QString &port)
{
    bool portIsNumber = false;
    const int number = port.toInt(&portIsNumber);
    if (portIsNumber && (number < 1 || number > TApdComPort::kMaxComNumber))
        return QStringLiteral("port number %1 is outside 1 to %2").arg(number).arg(TApdComPort::kMaxComNumber);
    return {};
}

int RunBatch(const BatchOptions &options)
{
    for (const QString &error : {BatchImageError(options.file), BatchPortError(options.port)}) {
        if (!error.isEmpty()) {
            printError(error);
            return BatchUsageError;
        }
    }
    setExceptionDisplay(printError);
    BatchRun run(options);
    return run.exec();
}

int RunOnConsole(const std::function<int()> &run)
{
    try {
        return run();
    } catch (const std::exception &e) {
        printError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        printError(QStringLiteral("unknown error"));
    }
    return BatchStepFailed;
}

} // namespace vx
