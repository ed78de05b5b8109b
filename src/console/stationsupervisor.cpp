#include "stationsupervisor.h"

#include "batch.h"
#include "consoleprompts.h"
#include "link/comport.h"
#include "settings/inifilestore.h"
#include "upgrade/sessionrecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace vx {
namespace {

// A child that has found its unit prints at least every minute (the unit's
// answers are waited for 60 s); silence far beyond that is a hang.
constexpr int kSilenceSeconds = 300;
// What a child that dies without a result failed in.
const char *const kProcessStep = "process";

// A result entry as the end of a wait in which no unit came: the exit status
// and the failed step were the child's, not a unit's.
QJsonObject waitEnd(QJsonObject entry)
{
    entry.insert(QStringLiteral("type"), QStringLiteral("wait"));
    entry.insert(QStringLiteral("outcome"), QStringLiteral("no unit"));
    entry.remove(QStringLiteral("exit"));
    entry.remove(QStringLiteral("step"));
    return entry;
}

// Written as the children write theirs, "+00:00" also in UTC.
QString nowText()
{
    return SessionRecord::timeText(QDateTime::currentDateTime());
}

} // namespace

QJsonObject StampedEntry(QJsonObject entry, qint64 elapsedMs)
{
    entry.insert(QStringLiteral("time"), nowText());
    entry.insert(QStringLiteral("elapsed"), double(elapsedMs) / 1000);
    return entry;
}

// A child's last line names the step it stopped in ("Upgrade stopped during
// the download: ..."); other reasons (a port refused, a child's death) are
// given their step.
QString UnitFailureText(const UnitResult &result)
{
    if (result.text.startsWith(QLatin1String("Upgrade ")))
        return result.text;
    return result.step + QStringLiteral(": ") + result.text;
}

StationPort::StationPort(const QString &port)
    : m_port(port)
    , m_label(labelFor(port))
{
}

QString StationPort::labelFor(const QString &port)
{
    bool isNumber = false;
    const int number = port.toInt(&isNumber);
    return isNumber ? QStringLiteral("COM %1").arg(number) : port;
}

void StationPort::beginUnit()
{
    ++m_unit;
    m_linked = false;
    m_family.clear();
    m_result.reset();
    m_lastError.clear();
    m_image.clear();
    m_sha256.clear();
    m_bytes = m_total = 0;
    m_rate = 0;
    m_state = QStringLiteral("starting");
}

void StationPort::take(const QJsonObject &entry)
{
    const QString type = entry.value(QLatin1String("type")).toString();
    const QString text = entry.value(QLatin1String("text")).toString();
    // The start names the image; with one per family, the entry that picks
    // it names the one sent.
    if (const QString image = entry.value(QLatin1String("image")).toString(); !image.isEmpty()) {
        m_image = image;
        m_sha256 = entry.value(QLatin1String("sha256")).toString();
    }
    if (type == QLatin1String("status")) {
        m_state = text;
    } else if (type == QLatin1String("linked")) {
        m_linked = true;
        m_family = entry.value(QLatin1String("family")).toString();
    } else if (type == QLatin1String("progress") && entry.value(QLatin1String("total")).toInteger() > 0) {
        m_bytes = entry.value(QLatin1String("bytes")).toInteger();
        m_total = entry.value(QLatin1String("total")).toInteger();
        m_rate = entry.value(QLatin1String("cps")).toDouble();
        m_state = ConsoleProgress::ProgressLine(m_bytes, m_total, m_rate);
    } else if (type == QLatin1String("transfer")) {
        // The transfer's end: progress is reported at intervals, so a short
        // one may have reported none beyond its start. The count may hold the
        // last block's fill.
        const qint64 sent = entry.value(QLatin1String("bytes")).toInteger();
        if (m_total <= 0)
            m_total = sent;
        m_bytes = std::min(sent, m_total);
        m_rate = entry.value(QLatin1String("cps")).toDouble();
    } else if (type == QLatin1String("error")) {
        m_lastError = text;
        m_state = text;
    } else if (type == QLatin1String("result")) {
        m_result = entry;
        const QString family = entry.value(QLatin1String("family")).toString();
        if (!family.isEmpty())
            m_family = family;
    }
}

UnitResult StationPort::endUnit(const QString &death, double seconds, bool loop)
{
    UnitResult result;
    result.family = m_family;
    result.image = m_image;
    result.sha256 = m_sha256;
    result.seconds = seconds;
    if (m_result) {
        result.flashed = m_result->value(QLatin1String("outcome")).toString() == QLatin1String("flashed");
        if (!result.flashed) {
            result.step = m_result->value(QLatin1String("step")).toString();
            result.text = m_result->value(QLatin1String("text")).toString();
        }
    } else {
        result.step = QString::fromLatin1(kProcessStep);
        result.text = death.isEmpty() ? QStringLiteral("the child process ended without a result") : death;
        if (!m_lastError.isEmpty())
            result.text += QStringLiteral(" (its last error: %1)").arg(m_lastError);
    }
    result.counted = !loop || unitCame();
    if (result.counted)
        m_results.append(result);
    // A wait that ended with no unit failed nothing: it says how it ended.
    m_state = !result.counted ? result.text
              : result.flashed ? QStringLiteral("flashed")
                               : QStringLiteral("failed, ") + UnitFailureText(result);
    return result;
}

void StationPort::leaveLoop(const QString &why)
{
    m_leftLoop = why;
    m_state = QStringLiteral("left the loop: ") + why;
}

int StationPort::flashed() const
{
    return int(std::count_if(m_results.cbegin(), m_results.cend(), [](const UnitResult &r) { return r.flashed; }));
}

int StationPort::failed() const
{
    return int(m_results.size()) - flashed();
}

QStringList SummaryTable(const QList<StationPort> &ports, bool loop)
{
    QList<QStringList> rows;
    if (loop) {
        rows << QStringList{QStringLiteral("Port"), QStringLiteral("Family"), QStringLiteral("Flashed"),
                            QStringLiteral("Failed"), QStringLiteral("Last failure")};
        for (const StationPort &port : ports) {
            QString family, lastFailure;
            for (qsizetype unit = 0; unit < port.results().size(); ++unit) {
                const UnitResult &result = port.results()[unit];
                if (!result.family.isEmpty())
                    family = result.family;
                if (!result.flashed)
                    lastFailure = QStringLiteral("unit %1, %2").arg(unit + 1).arg(UnitFailureText(result));
            }
            // A port that left the loop after a failed unit keeps that
            // unit's cause beside why it left.
            if (!port.leftLoop().isEmpty())
                lastFailure = (lastFailure.isEmpty() ? QString() : lastFailure + QStringLiteral("; "))
                              + QStringLiteral("left the loop: ") + port.leftLoop();
            rows << QStringList{port.label(), family.isEmpty() ? QStringLiteral("-") : family,
                                QString::number(port.flashed()), QString::number(port.failed()),
                                lastFailure.isEmpty() ? QStringLiteral("-") : lastFailure};
        }
    } else {
        rows << QStringList{QStringLiteral("Port"), QStringLiteral("Family"), QStringLiteral("Seconds"),
                            QStringLiteral("Result")};
        for (const StationPort &port : ports) {
            const UnitResult result = port.results().value(0);
            rows << QStringList{port.label(), result.family.isEmpty() ? QStringLiteral("-") : result.family,
                                QString::number(result.seconds, 'f', 1),
                                result.flashed ? QStringLiteral("flashed") : UnitFailureText(result)};
        }
    }
    return TableLines(rows);
}

namespace {

// A field as a spreadsheet reads it: quoted, with its quotes doubled, when
// it holds a separator, a quote or a line break.
QString csvField(const QString &text)
{
    static const QRegularExpression special(QStringLiteral("[,\"\r\n]"));
    if (!text.contains(special))
        return text;
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

} // namespace

QString SummaryCsv(const QList<StationPort> &ports)
{
    QList<QStringList> rows{{QStringLiteral("Port"), QStringLiteral("Device"), QStringLiteral("Family"),
                             QStringLiteral("Image"), QStringLiteral("SHA-256"), QStringLiteral("Seconds"),
                             QStringLiteral("Result"), QStringLiteral("Flashed"), QStringLiteral("Failed")}};
    for (const StationPort &port : ports) {
        const std::optional<UnitResult> last =
            port.results().isEmpty() ? std::nullopt : std::optional(port.results().constLast());
        rows << QStringList{port.label(),
                            StationDevice(port.port()),
                            last ? last->family : QString(),
                            last ? last->image : QString(),
                            last ? last->sha256 : QString(),
                            last ? QString::number(last->seconds, 'f', 1) : QString(),
                            !last ? QString() : last->flashed ? QStringLiteral("flashed") : UnitFailureText(*last),
                            QString::number(port.flashed()),
                            QString::number(port.failed())};
    }
    QString text;
    for (const QStringList &row : std::as_const(rows)) {
        QStringList fields;
        for (const QString &field : row)
            fields << csvField(field);
        text += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return text;
}

QJsonObject SummaryEntry(const QList<StationPort> &ports, bool loop, int exitCode)
{
    QJsonArray rows;
    for (const StationPort &port : ports) {
        QJsonObject row{{QStringLiteral("port"), port.port()}};
        if (loop) {
            row.insert(QStringLiteral("flashed"), port.flashed());
            row.insert(QStringLiteral("failed"), port.failed());
            if (!port.leftLoop().isEmpty())
                row.insert(QStringLiteral("left"), port.leftLoop());
        } else {
            const UnitResult result = port.results().value(0);
            row.insert(QStringLiteral("family"), result.family.isEmpty() ? QJsonValue() : QJsonValue(result.family));
            row.insert(QStringLiteral("outcome"), result.flashed ? QStringLiteral("flashed") : QStringLiteral("failed"));
            row.insert(QStringLiteral("step"), result.flashed ? QJsonValue() : QJsonValue(result.step));
            row.insert(QStringLiteral("text"), result.flashed ? QJsonValue() : QJsonValue(result.text));
            row.insert(QStringLiteral("seconds"), std::round(result.seconds * 1000) / 1000);
        }
        rows.append(row);
    }
    return {{QStringLiteral("type"), QStringLiteral("summary")},
            {QStringLiteral("ports"), rows},
            {QStringLiteral("exit"), exitCode}};
}

int StationExitCode(const QList<StationPort> &ports, bool loop)
{
    for (const StationPort &port : ports) {
        if (loop ? port.failed() > 0 || !port.leftLoop().isEmpty() : port.flashed() == 0)
            return BatchStepFailed;
    }
    return BatchFlashed;
}

namespace {

QString deviceOf(const TOvcIniFileStore &ini, const QString &port)
{
    bool isNumber = false;
    const int number = port.toInt(&isNumber);
    const QString path = isNumber ? ini.PortDevicePath(number) : port;
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? path : real;
}

} // namespace

QString StationDevice(const QString &port)
{
    return deviceOf(TOvcIniFileStore(), port);
}

QString StationUsageError(const StationOptions &options)
{
    if (!options.usageError.isEmpty())
        return options.usageError;
    if (const QString error = BatchArgumentError(options.ports, options.files, options.linkTimeout); !error.isEmpty())
        return error;
    if (options.ports.size() > 1 && !options.assumeYes)
        return QStringLiteral("several ports need --yes: their questions cannot be asked on one console");
    if (options.loop && !options.assumeYes)
        return QStringLiteral("--loop needs --yes: no questions are asked between units");
    if (options.loop && !options.linkTimeout.isEmpty())
        return QStringLiteral("--link-timeout does not apply with --loop, which waits for each unit without a bound");
    const TOvcIniFileStore ini;
    QMap<QString, QString> labelOf; // by device
    for (const QString &port : options.ports) {
        const QString error = BatchPortError(port);
        if (!error.isEmpty())
            return error;
        const QString label = StationPort::labelFor(port);
        const QString device = deviceOf(ini, port);
        if (const auto first = labelOf.constFind(device); first != labelOf.cend()) {
            return *first == label ? QStringLiteral("%1 is given twice").arg(label)
                                   : QStringLiteral("%1 is given twice, also as %2").arg(*first, label);
        }
        labelOf.insert(device, label);
    }
    for (const QString &file : options.files) {
        if (const QString error = BatchImageError(file); !error.isEmpty())
            return error;
    }
    return {};
}

namespace {

// A child in a process group of its own: Ctrl+C on the terminal reaches the
// supervisor only, which decides what each child hears. Should the
// supervisor itself be killed, the child is told to end.
void separate(QProcess &process)
{
#ifdef Q_OS_UNIX
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    });
#else
    Q_UNUSED(process);
#endif
}

// The child hears what the station heard ("Ctrl+C", "SIGTERM", "SIGHUP",
// or the window's "Stop") and ends its run as a batch run does on it, its
// last line saying why. A stopped child would keep the
// signal pending, and the station waiting for it, for ever: it is woken to
// hear it.
void interruptChild(QProcess &process, const QString &how)
{
#ifdef Q_OS_UNIX
    const int number = how == QLatin1String("SIGTERM") ? SIGTERM
                       : how == QLatin1String("SIGHUP") ? SIGHUP
                       : how == QLatin1String("Stop")   ? SIGUSR1
                                                        : SIGINT;
    ::kill(pid_t(process.processId()), number);
    ::kill(pid_t(process.processId()), SIGCONT);
#else
    Q_UNUSED(how);
    process.terminate();
#endif
}

} // namespace

struct StationSupervisor::Child {
    std::unique_ptr<QProcess> process;
    QElapsedTimer clock;
    QTimer silence;
    QString death;          // how it died, once known
    QByteArray lastStderr;  // its last line on stderr
    qint64 pid = 0;         // kept for after its end, when the process no longer tells it
    bool interrupted = false;
    bool spoke = false;     // it has printed a line: its interrupts are handled
    bool interruptHeld = false;
    bool running = false;
};

StationSupervisor::StationSupervisor(const StationOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_firstLetsUnitsFinish(options.loop)
{
    for (const QString &port : options.ports) {
        m_ports.append(StationPort(port));
        auto child = std::make_unique<Child>();
        child->silence.setSingleShot(true);
        child->silence.setInterval(kSilenceSeconds * 1000);
        connect(&child->silence, &QTimer::timeout, this, [c = child.get()] {
            c->death = QStringLiteral("the child process printed nothing for %1 s and was stopped").arg(kSilenceSeconds);
            c->process->kill();
        });
        m_children.push_back(std::move(child));
    }
}

// Asked first, so a child lets go of its port as a run that ends does, then
// killed.
StationSupervisor::~StationSupervisor()
{
    for (const auto &child : m_children) {
        if (!child->process || child->process->state() == QProcess::NotRunning)
            continue;
        child->process->disconnect(this);
        child->process->terminate();
        if (!child->process->waitForFinished(5000)) {
            child->process->kill();
            child->process->waitForFinished(5000);
        }
    }
}

bool StationSupervisor::start(QString *error)
{
    m_clock.start();
    if (!m_options.log.isEmpty()) {
        m_log.setFileName(m_options.log);
        if (!m_log.open(QIODevice::Append | QIODevice::Text)) {
            *error = m_log.errorString();
            return false;
        }
    }
    for (int i = 0; i < int(m_ports.size()); ++i)
        startChild(i);
    return true;
}

bool StationSupervisor::running() const
{
    return std::any_of(m_children.cbegin(), m_children.cend(), [](const auto &c) { return c->running; });
}

QStringList StationSupervisor::childArguments(const QString &port) const
{
    QStringList arguments{QStringLiteral("--batch"), QStringLiteral("--port"), port};
    // Every child gets every image and sends the one of its unit's family.
    for (const QString &file : m_options.files)
        arguments << QStringLiteral("--file") << file;
    arguments << QStringLiteral("--json");
    if (m_options.assumeYes)
        arguments << QStringLiteral("--yes");
    // A unit in loop mode comes when the operator has one ready.
    if (m_options.loop)
        arguments << QStringLiteral("--link-timeout") << QStringLiteral("0");
    else if (!m_options.linkTimeout.isEmpty())
        arguments << QStringLiteral("--link-timeout") << m_options.linkTimeout;
    // The record holds the dialogue on the wire; the station writes it.
    if (m_options.trace || !m_options.log.isEmpty())
        arguments << QStringLiteral("--trace");
    return arguments + m_options.childArguments;
}

void StationSupervisor::startChild(int index)
{
    StationPort &port = m_ports[index];
    Child &child = *m_children[size_t(index)];
    port.beginUnit();
    // The last unit's process may still be in its own signal.
    if (child.process) {
        child.process->disconnect(this);
        child.process.release()->deleteLater();
    }
    child.process = std::make_unique<QProcess>();
    child.death.clear();
    child.lastStderr.clear();
    child.interrupted = false;
    child.spoke = false;
    child.interruptHeld = false;
    child.pid = 0;
    child.running = true;
    emit unitStarted(index);
    QProcess *process = child.process.get();
    separate(*process);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, index] { read(index); });
    connect(process, &QProcess::readyReadStandardError, this, [process, &child] {
        const QList<QByteArray> lines = process->readAllStandardError().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.trimmed().isEmpty())
                child.lastStderr = line.trimmed();
        }
    });
    connect(process, &QProcess::started, this, [process, &child] { child.pid = process->processId(); });
    connect(process, &QProcess::finished, this, [this, index](int code, QProcess::ExitStatus status) {
        read(index);
        Child &c = *m_children[size_t(index)];
        // A child killed by a signal had no chance to remove its port's lock
        // file, which would stand until some later run found it stale.
        if (status == QProcess::CrashExit)
            TApdComPort::removeLockFileOf(StationDevice(m_ports[index].port()), c.pid);
        QString death = c.death;
        if (death.isEmpty() && status == QProcess::CrashExit)
            death = QStringLiteral("the child process was killed by signal %1").arg(code);
        else if (death.isEmpty())
            death = QStringLiteral("the child process ended with exit status %1 without a result%2")
                        .arg(code)
                        .arg(c.lastStderr.isEmpty() ? QString() : QStringLiteral(": ") + QString::fromLocal8Bit(c.lastStderr));
        ended(index, death);
    });
    connect(process, &QProcess::errorOccurred, this, [this, index, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(index, QStringLiteral("the child process could not be started: %1").arg(process->errorString()));
    });
    child.clock.start();
    process->start(m_options.program.isEmpty() ? QCoreApplication::applicationFilePath() : m_options.program,
                   childArguments(port.port()));
    // No questions reach a child: --yes answers them, or the end of input cancels.
    process->closeWriteChannel();
}

void StationSupervisor::read(int index)
{
    QProcess &process = *m_children[size_t(index)]->process;
    while (process.canReadLine()) {
        const QJsonDocument line = QJsonDocument::fromJson(process.readLine());
        if (line.isObject())
            take(index, line.object());
    }
}

void StationSupervisor::take(int index, QJsonObject entry)
{
    StationPort &port = m_ports[index];
    Child &child = *m_children[size_t(index)];
    child.spoke = true;
    if (child.interruptHeld) {
        child.interruptHeld = false;
        interruptChild(*child.process, m_interruptedBy);
    }
    port.take(entry);
    if (port.linked())
        child.silence.start();
    // In loop mode a child that ends before a unit came (the operator ended
    // it, the port could not be opened or was lost) ended a wait: its end is
    // recorded as one, which no reader counts as a unit.
    if (m_options.loop && entry.value(QLatin1String("type")).toString() == QLatin1String("result") && !port.unitCame())
        entry = waitEnd(entry);
    pass(index, entry);
}

void StationSupervisor::ended(int index, const QString &death)
{
    Child &child = *m_children[size_t(index)];
    if (!child.running)
        return;
    child.running = false;
    child.silence.stop();
    StationPort &port = m_ports[index];
    const UnitResult result = port.endUnit(death, double(child.clock.elapsed()) / 1000, m_options.loop);
    const bool died = result.step == QLatin1String(kProcessStep);
    // A child that died without a result gets one from us, so every unit's
    // record ends with one (or its wait's with a wait entry).
    if (died) {
        const QJsonObject end{{QStringLiteral("type"), QStringLiteral("result")},
                              {QStringLiteral("outcome"), QStringLiteral("failed")},
                              {QStringLiteral("step"), result.step},
                              {QStringLiteral("text"), result.text},
                              {QStringLiteral("exit"), BatchStepFailed},
                              {QStringLiteral("family"), result.family.isEmpty() ? QJsonValue() : QJsonValue(result.family)},
                              {QStringLiteral("time"), nowText()},
                              {QStringLiteral("elapsed"), double(m_clock.elapsed()) / 1000}};
        pass(index, result.counted ? end : waitEnd(end));
    }
    emit unitEnded(index, result);
    if (!m_options.loop || m_interrupts > 0) {
        endIfDone();
        return;
    }
    // A port goes on with its next unit only when a unit came to it and its
    // child gave the result. A child that ended before any unit came (it
    // could not open the port, or lost it while it waited) found the port
    // itself unusable: the next child would fail there at once too, and so
    // on for ever. Nor does a child that died come back.
    if (result.counted && !died) {
        startChild(index);
        return;
    }
    port.leaveLoop(result.text);
    pass(index, StampedEntry({{QStringLiteral("type"), QStringLiteral("left")}, {QStringLiteral("text"), result.text}},
                             m_clock.elapsed()));
    endIfDone();
}

void StationSupervisor::interrupt(const QString &how)
{
    ++m_interrupts;
    m_interruptedBy = how;
    const bool letFinish = m_firstLetsUnitsFinish && m_interrupts == 1;
    emit interrupted(how, letFinish);
    for (int i = 0; i < int(m_ports.size()); ++i) {
        Child &child = *m_children[size_t(i)];
        if (!child.running || (letFinish && m_ports[i].linked()))
            continue;
        child.interrupted = true;
        // A child that has not yet spoken may not yet handle Ctrl+C, which
        // would kill it: it hears it with its first line, unless the
        // operator insists.
        if (child.spoke || m_interrupts > 1)
            interruptChild(*child.process, how);
        else
            child.interruptHeld = true;
    }
    endIfDone();
}

void StationSupervisor::endIfDone()
{
    if (!running())
        emit runEnded();
}

void StationSupervisor::pass(int index, QJsonObject entry)
{
    const QString type = entry.value(QLatin1String("type")).toString();
    entry.insert(QStringLiteral("port"), m_ports[index].port());
    if (m_options.loop)
        entry.insert(QStringLiteral("unit"), m_ports[index].unit());
    if (type != QLatin1String("progress") && type != QLatin1String("question"))
        writeLog(entry);
    emit entryTaken(index, entry);
}

QJsonObject StationSupervisor::recordOwn(QJsonObject entry)
{
    entry = StampedEntry(entry, m_clock.elapsed());
    writeLog(entry);
    return entry;
}

void StationSupervisor::writeLog(const QJsonObject &entry)
{
    if (!m_log.isOpen())
        return;
    m_log.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    m_log.flush();
}

} // namespace vx
