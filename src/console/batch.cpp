#include "batch.h"

#include "consoleprompts.h"
#include "quitsignals.h"

#include "core/apdexception.h"
#include "core/ticks.h"
#include "upgrade/sessionrecord.h"
#include "upgrade/upgradesequence.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

namespace vx {
namespace {

void printError(const QString &text)
{
    std::fprintf(stderr, "vxupgrade: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// How often the run looks at the link wait's bound.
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

// The step as the result entry names it.
QString resultStep(Step step)
{
    switch (step) {
    case Step::LinkStart:
    case Step::LinkWait:
        return QStringLiteral("link");
    case Step::Negotiation:
        return QStringLiteral("negotiation");
    case Step::Download:
        return QStringLiteral("transfer");
    case Step::Verify:
        return QStringLiteral("verify");
    case Step::Flash:
        return QStringLiteral("flash");
    }
    return {};
}

// Where a batch run's words go: text lines on the console, or JSON lines on
// stdout; the session record in a log file; the line's dialogue on stderr.
class BatchOutput {
public:
    explicit BatchOutput(const BatchOptions &options);
    bool openLog(QString *why) { return m_logOpen = m_log.open(m_options.log, why); }

    // A line for the operator (stdout, unless the run speaks JSON).
    void line(const QString &text) const;
    // A status line the controller does not show itself.
    void status(const QString &text);
    void error(const QString &text);
    void result(int exitCode, const QString &step, const QString &text, const QString &family);

    SessionRecord record;

private:
    void render(const QJsonObject &entry);

    const BatchOptions &m_options;
    JsonLineWriter m_stdout;
    // Until it is open, the log writer would write to stdout: a usage error
    // found before would be printed twice.
    JsonLineWriter m_log;
    bool m_logOpen = false;
};

BatchOutput::BatchOutput(const BatchOptions &options)
    : m_options(options)
{
    QObject::connect(&record, &SessionRecord::entryAdded, &record, [this](const QJsonObject &e) { render(e); });
}

void BatchOutput::render(const QJsonObject &entry)
{
    const QString type = entry.value(QStringLiteral("type")).toString();
    const bool wire = type == QLatin1String("wire");
    if (m_options.json && (!wire || m_options.trace))
        m_stdout.write(entry);
    if (m_logOpen && type != QLatin1String("progress") && type != QLatin1String("question"))
        m_log.write(entry);
    if (wire && m_options.trace) {
        std::fprintf(stderr, "%s\n", TraceLine(entry).toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

void BatchOutput::line(const QString &text) const
{
    if (!m_options.json)
        PrintLine(text);
}

void BatchOutput::status(const QString &text)
{
    line(text);
    record.add(QStringLiteral("status"), {{QStringLiteral("text"), text}});
}

void BatchOutput::error(const QString &text)
{
    printError(text);
    record.add(QStringLiteral("error"), {{QStringLiteral("text"), text}});
}

void BatchOutput::result(int exitCode, const QString &step, const QString &text, const QString &family)
{
    record.drainWire();
    record.add(QStringLiteral("result"),
               {{QStringLiteral("outcome"), exitCode == BatchFlashed ? QStringLiteral("flashed") : QStringLiteral("failed")},
                {QStringLiteral("step"), step.isEmpty() ? QJsonValue() : QJsonValue(step)},
                {QStringLiteral("text"), text},
                {QStringLiteral("exit"), exitCode},
                {QStringLiteral("family"), family.isEmpty() ? QJsonValue() : QJsonValue(family)}});
}

// The wait for the unit's banner on the console: a line that asks the
// operator to switch the unit on; Ctrl+C or the bound aborts it.
class ConsoleLinkWait : public LinkWait {
public:
    std::function<void()> OnShow;
    void ShowWait() override
    {
        Aborted = false;
        if (OnShow)
            OnShow();
    }
    void HideWait() override {}
};

// One batch run: the sequence with console prompts and progress, the
// bound on the link wait, the family check, and the operator's interrupts.
class BatchRun : public QObject {
public:
    BatchRun(const BatchOptions &options, BatchOutput &output);
    int exec();
    void recordStart(const QList<std::optional<ImageDigest>> &digests);

private:
    void start();
    void advance(Step step) { m_step = std::max(m_step, step); }
    void checkFamily(const QString &family);
    void watch();
    void interrupt(const QString &how);
    void stopNow();
    void end();
    QString portText() const;
    QString endLine() const;

    const BatchOptions &m_options;
    BatchOutput &m_output;
    UpgradeSequence m_sequence;
    ConsoleLinkWait m_linkWait;
    ConsolePrompts m_prompts;
    ConsoleProgress m_progress;
    QuitSignals m_quitSignals;
    QTimer m_watch;
    QElapsedTimer m_linkWaitClock;
    Step m_step = Step::LinkStart;
    QString m_family;            // the unit's, once its banner came
    QString m_lastText;          // the last status or failure shown
    QString m_interruptedBy;     // how the operator interrupted, once they did
    QString m_refusal;           // why the unit's family was refused, once it was
    bool m_cancelling = false;   // an interrupted transfer is ending
    bool m_linkTimedOut = false;
    bool m_upgradeEnded = false;
    bool m_portFailed = false;
    int m_result = BatchStepFailed;
};

BatchRun::BatchRun(const BatchOptions &options, BatchOutput &output)
    : m_options(options)
    , m_output(output)
    , m_prompts(options.assumeYes)
{
    m_sequence.SetLinkWait(&m_linkWait);
    m_sequence.SetOperatorPrompts(&m_prompts);
    m_sequence.DownloadProtocol.SetStatusDisplay(&m_progress);
    // Every quit request cancels a running transfer: none may send on
    // before the cancel, however late the event loop hands the request on.
    m_sequence.DownloadProtocol.SetWriteHold(&QuitSignals::Pending);
    m_sequence.UseCommandLinePort(options.port);
    m_sequence.Family = {options.family, options.force, options.files};
    m_output.record.observe(m_sequence);
    m_linkWait.OnShow = [this] {
        m_output.status(QString::fromLatin1(kLinkWaitText));
        m_linkWaitClock.start();
        advance(Step::LinkWait);
    };

    m_prompts.setDisplay([this](const QString &text) { m_output.line(text); }, !options.json);
    m_prompts.OnAnswer = [this](const QString &text, const QString &caption, bool ok) {
        m_output.record.add(QStringLiteral("question"),
                            {{QStringLiteral("text"), text},
                             {QStringLiteral("caption"), caption},
                             {QStringLiteral("answer"), ok ? QStringLiteral("ok") : QStringLiteral("cancel")}});
    };
    if (options.json) {
        m_progress.setReporter([this](qint64 done, qint64 total, double rate) {
            m_output.record.add(
                QStringLiteral("progress"),
                {{QStringLiteral("bytes"), done},
                 {QStringLiteral("total"), total},
                 {QStringLiteral("cps"), std::round(rate)},
                 {QStringLiteral("left"), rate > 0 ? QJsonValue(std::ceil(double(std::max<qint64>(0, total - done)) / rate))
                                                   : QJsonValue()}});
        });
    }

    connect(&m_sequence, &UpgradeSequence::statusChanged, this, [this](const QString &text) {
        m_output.line(text);
        m_lastText = text;
    });
    connect(&m_sequence, &UpgradeSequence::handlerFailed, this, [this](const QString &text) { m_lastText = text; });
    connect(&m_sequence, &UpgradeSequence::unitRecognised, this, [this](const QString &family) {
        m_family = family;
        advance(Step::Negotiation);
    });
    connect(&m_sequence, &UpgradeSequence::linked, this, [this](const QString &family) {
        advance(Step::Download);
        checkFamily(family);
    });
    connect(&m_sequence, &UpgradeSequence::transferFinished, this, [this](const TransferSummary &summary) {
        if (summary.code == 0)
            advance(Step::Verify);
        // An interrupted transfer has ended; so does the run.
        if (m_cancelling)
            QTimer::singleShot(0, this, &BatchRun::stopNow);
    });
    connect(&m_sequence, &UpgradeSequence::verified, this, [this](bool passed) {
        if (passed)
            advance(Step::Flash);
    });
    connect(&m_sequence, &UpgradeSequence::upgradeEnded, this, [this] {
        m_upgradeEnded = true;
        QCoreApplication::exit(0);
    });
    connect(&m_sequence, &UpgradeSequence::flashCompleted, this, [this](bool confirmed) {
        m_result = confirmed ? BatchFlashed : BatchStepFailed;
    });
    connect(&m_quitSignals, &QuitSignals::received, this, &BatchRun::interrupt);
    connect(&m_watch, &QTimer::timeout, this, &BatchRun::watch);
}

// `digests`: the images' in the order given.
void BatchRun::recordStart(const QList<std::optional<ImageDigest>> &digests)
{
    QJsonObject options{{QStringLiteral("yes"), m_options.assumeYes},
                        {QStringLiteral("linkTimeout"), m_options.linkTimeoutSeconds},
                        {QStringLiteral("force"), m_options.force},
                        {QStringLiteral("family"), m_options.family ? QJsonValue(FamilyName(m_options.family)) : QJsonValue()},
                        {QStringLiteral("trace"), m_options.trace},
                        {QStringLiteral("json"), m_options.json},
                        {QStringLiteral("log"), m_options.log.isEmpty() ? QJsonValue() : QJsonValue(m_options.log)}};
    QJsonObject start = SessionIdentity();
    start.insert(QStringLiteral("port"), m_options.port);
    start.insert(QStringLiteral("device"), m_sequence.ComPort.portName());
    // One image is the run's image; of two, the link picks the unit's.
    QJsonArray images;
    for (qsizetype i = 0; i < m_options.files.size(); ++i) {
        const int family = ImageFamily(m_options.files[i]);
        images.append(ImageFields(m_options.files[i], digests.value(i),
                                  {{QStringLiteral("family"), family ? QJsonValue(FamilyName(family)) : QJsonValue()}}));
    }
    for (const QLatin1String field : {QLatin1String("image"), QLatin1String("size"), QLatin1String("sha256")})
        start.insert(field, images.size() == 1 ? images[0].toObject().value(field) : QJsonValue());
    start.insert(QStringLiteral("images"), images);
    start.insert(QStringLiteral("options"), options);
    m_output.record.add(QStringLiteral("start"), start);
}

int BatchRun::exec()
{
    m_watch.start(kWatchMs);
    QTimer::singleShot(0, this, &BatchRun::start);
    QCoreApplication::exec();
    end();
    return m_result;
}

// The run's last words: the line that says where it stopped, and the result.
void BatchRun::end()
{
    if (m_portFailed) {
        m_output.result(BatchUsageError, QStringLiteral("port"), m_lastText, {});
        return;
    }
    if (m_result == BatchFlashed) {
        m_output.result(m_result, {}, m_lastText, m_family);
        return;
    }
    const QString last = endLine();
    m_output.line(last);
    QString step = resultStep(m_step);
    if (!m_interruptedBy.isEmpty())
        step = QStringLiteral("interrupted");
    else if (!m_refusal.isEmpty())
        step = QStringLiteral("negotiation");
    m_output.result(m_result, step, last, m_family);
}

void BatchRun::start()
{
    try {
        m_sequence.OneClickBtnClick();
    } catch (const EAPDException &e) {
        m_output.error(e.text());
        m_lastText = e.text();
        if (m_step == Step::LinkStart && !m_sequence.ComPort.isOpen()) {
            m_result = BatchUsageError; // the port could not be opened
            m_portFailed = true;
        }
        QCoreApplication::exit(0);
        return;
    }
    // The sequence returns once the flash command is out; the run then waits
    // for the unit's answer.
    if (m_upgradeEnded || QuitRequested())
        QCoreApplication::exit(0);
}

// A unit of another family than the image's extension names, or than
// --family names, gets no download: its boot loader would take the image.
void BatchRun::checkFamily(const QString &family)
{
    const int unit = m_sequence.Profile.DeviceIndex;
    const QString image = m_sequence.ImageForUnit();
    QString why = m_sequence.Family.UnitRefusal(unit);
    if (why.isEmpty() && m_sequence.Family.ImageMismatch(unit, image)) {
        why = QStringLiteral("the unit is a %1, but the image %2 is for a %3 (--force sends it anyway)")
                  .arg(family, image, FamilyName(ImageFamily(image)));
    }
    if (why.isEmpty())
        return;
    m_refusal = why;
    // The one-click sequence ends at its next poll, before the download command.
    RequestQuit();
    QCoreApplication::exit(0);
}

void BatchRun::watch()
{
    // The link wait is bounded unless the bound is 0; running out acts as
    // the Abort button.
    if (m_options.linkTimeoutSeconds > 0 && m_linkWaitClock.isValid() && m_step == Step::LinkWait && !m_linkTimedOut
        && m_linkWaitClock.elapsed() > qint64(m_options.linkTimeoutSeconds) * 1000) {
        m_linkTimedOut = true;
        m_sequence.AbortLinkWait();
    }
}

// Ctrl+C (SIGTERM, SIGHUP): a running transfer is cancelled and the run ends
// with its finish; anything else ends at once, the link wait as by its Abort
// button. A second interrupt does not wait for the transfer.
void BatchRun::interrupt(const QString &how)
{
    if (m_interruptedBy.isEmpty())
        m_interruptedBy = how;
    if (!m_cancelling && m_sequence.DownloadProtocol.InProgress()) {
        m_cancelling = true;
        m_sequence.CancelTransfer();
        return;
    }
    stopNow();
}

void BatchRun::stopNow()
{
    if (m_sequence.InitTimer.isActive()) {
        m_sequence.AbortLinkWait();
        m_sequence.InitTimerTick(); // the abort takes effect now, not at the next beacon
    }
    RequestQuit();
    QCoreApplication::exit(0);
}

QString BatchRun::portText() const
{
    const QString path = m_sequence.ComPort.devicePath();
    if (!path.isEmpty())
        return path;
    return QStringLiteral("COM %1 (%2)").arg(m_sequence.ComPort.comNumber()).arg(m_sequence.ComPort.portName());
}

QString BatchRun::endLine() const
{
    if (m_interruptedBy == QLatin1String("Stop"))
        return QStringLiteral("Upgrade stopped by the operator during %1").arg(stepName(m_step));
    if (!m_interruptedBy.isEmpty())
        return QStringLiteral("Upgrade interrupted by %1 during %2").arg(m_interruptedBy, stepName(m_step));
    QString why = m_lastText.isEmpty() ? QStringLiteral("no reason was shown") : m_lastText;
    if (!m_refusal.isEmpty()) {
        return QStringLiteral("Upgrade stopped during %1: %2").arg(stepName(Step::Negotiation), m_refusal);
    } else if (!m_prompts.Cancellation().isEmpty()) {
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

QString BatchArgumentError(const QStringList &ports, const QStringList &files, const QString &linkTimeout)
{
    if (ports.isEmpty())
        return QStringLiteral("--port missing");
    if (files.isEmpty() || files.contains(QString()))
        return QStringLiteral("--file missing");
    if (linkTimeout.isEmpty())
        return {};
    bool ok = false;
    const int seconds = linkTimeout.toInt(&ok);
    if (!ok)
        return QStringLiteral("--link-timeout %1: not a number of seconds").arg(linkTimeout);
    if (seconds < 0)
        return QStringLiteral("--link-timeout %1: not 0 or more seconds").arg(linkTimeout);
    return {};
}

int RunBatch(const BatchOptions &options)
{
    BatchOutput output(options);
    const auto usageError = [&](const QString &step, const QString &text) {
        output.error(text);
        output.result(BatchUsageError, step, text, {});
        return BatchUsageError;
    };
    if (!options.usageError.isEmpty())
        return usageError(QStringLiteral("arguments"), options.usageError);
    QString why;
    if (!options.log.isEmpty() && !output.openLog(&why))
        return usageError(QStringLiteral("arguments"),
                          QStringLiteral("cannot open the log file '%1': %2").arg(options.log, why));
    if (const QString portError = BatchPortError(options.port); !portError.isEmpty())
        return usageError(QStringLiteral("port"), portError);
    setExceptionDisplay([&output](const QString &text) { output.error(text); });
    // The output goes with this function; what is shown after it goes to stderr.
    const std::unique_ptr<void, void (*)(void *)> restoreDisplay(&output, [](void *) { setExceptionDisplay(printError); });
    BatchRun run(options, output);
    QList<std::optional<ImageDigest>> digests;
    for (const QString &file : options.files)
        digests << DigestImage(file);
    run.recordStart(digests);
    for (qsizetype i = 0; i < options.files.size(); ++i) {
        QString imageError = BatchImageError(options.files[i]);
        if (imageError.isEmpty() && !digests[i])
            imageError = QStringLiteral("cannot read the firmware image '%1'").arg(options.files[i]);
        if (!imageError.isEmpty())
            return usageError(QStringLiteral("image"), imageError);
    }
    for (qsizetype i = 0; i < options.files.size(); ++i) {
        output.status(QStringLiteral("Image %1: %2 bytes, SHA-256 %3")
                          .arg(options.files[i])
                          .arg(digests[i]->size)
                          .arg(digests[i]->sha256));
    }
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
