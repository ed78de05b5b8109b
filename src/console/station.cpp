/*
 * Runs station mode on the console. RunStation checks the options, then a Station starts the
 * supervisor and runs the event loop until the supervisor's runEnded exits it. Each entry the
 * supervisor passes comes to take, which shows it in one of three ways: as a JSON line, as a plain
 * line per port, or folded into per-port lines that a timer redraws in place on a terminal.
 * QuitSignals' requests go straight to the supervisor's interrupt. After the loop, a summary is
 * printed as a JSON line or as a table, and its exit code is returned.
 */
#include "station.h"

#include "batch.h"
#include "consoleprompts.h"
#include "quitsignals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vx {
namespace {

// How often a terminal's port lines are redrawn, and how often a port's
// progress is printed otherwise.
constexpr int kRedrawMs = 200;
// Without a terminal, a port's progress prints at most once per interval: printed at 0 s, skipped
// at 3 s, printed again at 5.2 s.
constexpr int kPlainProgressMs = 5000;

// Compact output keeps each entry on one line, as JSON-line readers need.
QString compact(const QJsonObject &entry)
{
    return QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact));
}

int terminalWidth()
{
#ifdef Q_OS_UNIX
    winsize size {};
    // Fails when stdout is not a terminal; a width of 0 is also refused, and both fall back to 80
    // columns.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

bool stdoutIsTerminal()
{
#ifdef Q_OS_UNIX
    return ::isatty(STDOUT_FILENO);
#else
    // Elsewhere there is never an in-place redraw, only plain lines.
    return false;
#endif
}

// The supervisor's ports on the console: a line per port, redrawn in place
// on a terminal, news printed as lines of their own otherwise, or the JSON
// lines as they come.
class Station : public QObject {
public:
    explicit Station(const StationOptions &options);
    int exec();

private:
    void take(int index, const QJsonObject &entry);
    void unitEnded(int index, const UnitResult &result);
    void interrupted(const QString &how, bool letsUnitsFinish);

    void say(int index, const QString &text);
    void sayAbove(const QString &line);
    void redraw();

    const StationOptions &m_options;
    QuitSignals m_quitSignals; // outlives the supervisor, which may still wait for its children
    StationSupervisor m_supervisor;
    // Indexed like the ports; invalidated on unitStarted, so each unit's first progress entry
    // prints at once.
    QList<QElapsedTimer> m_lastProgressLine; // by port
    QTimer m_redraw;
    // False in JSON mode, so escape codes never mix into JSON output.
    const bool m_terminal;
    QStringList m_drawn;  // the port lines on screen
    int m_drawnLines = 0; // how many, 0 when none
};

Station::Station(const StationOptions &options)
    : m_options(options)
    , m_supervisor(options)
    , m_lastProgressLine(options.ports.size())
    , m_terminal(!options.json && stdoutIsTerminal())
{
    connect(&m_supervisor, &StationSupervisor::unitStarted, this,
            [this](int index) { m_lastProgressLine[index].invalidate(); });
    connect(&m_supervisor, &StationSupervisor::entryTaken, this, &Station::take);
    connect(&m_supervisor, &StationSupervisor::unitEnded, this, &Station::unitEnded);
    connect(&m_supervisor, &StationSupervisor::interrupted, this, &Station::interrupted);
    connect(&m_supervisor, &StationSupervisor::runEnded, this, [] { QCoreApplication::exit(0); });
    connect(&m_quitSignals, &QuitSignals::received, &m_supervisor, &StationSupervisor::interrupt);
    m_redraw.setInterval(kRedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, &Station::redraw);
}

int Station::exec()
{
    // The supervisor's start fails only when the log file cannot be opened, and then no child has
    // been started.
    if (QString error; !m_supervisor.start(&error)) {
        std::fprintf(stderr, "vxupgrade: cannot open the log file '%s': %s\n",
                     m_options.log.toLocal8Bit().constData(), error.toLocal8Bit().constData());
        return BatchUsageError;
    }
    // Draws the port lines once before any entry arrives.
    if (m_terminal) {
        redraw();
        m_redraw.start();
    }
    QCoreApplication::exec();
    m_redraw.stop();
    // A final redraw leaves every port's last state on screen above the summary.
    if (m_terminal)
        redraw();
    const QList<StationPort> &ports = m_supervisor.ports();
    const int exitCode = StationExitCode(ports, m_options.loop);
    // Stamped and written to the log as well as printed.
    const QJsonObject summary = m_supervisor.recordOwn(SummaryEntry(ports, m_options.loop, exitCode));
    if (m_options.json) {
        PrintLine(compact(summary));
    } else {
        PrintLine(QString());
        for (const QString &line : SummaryTable(ports, m_options.loop))
            PrintLine(line);
    }
    return exitCode;
}

void Station::take(int index, const QJsonObject &entry)
{
    const QString type = entry.value(QLatin1String("type")).toString();
    // In JSON mode, wire entries are printed only with trace.
    if (m_options.json && (type != QLatin1String("wire") || m_options.trace))
        PrintLine(compact(entry));
    const StationPort &port = m_supervisor.ports()[index];
    if (type == QLatin1String("status") || type == QLatin1String("error")) {
        say(index, port.state());
    } else if (type == QLatin1String("progress")) {
        QElapsedTimer &last = m_lastProgressLine[index];
        if (!m_terminal && !m_options.json && (!last.isValid() || last.elapsed() >= kPlainProgressMs)) {
            last.start();
            say(index, port.state());
        }
    } else if (type == QLatin1String("left") && !m_options.json) {
        sayAbove(port.label() + QStringLiteral(": left the loop: ") + entry.value(QLatin1String("text")).toString());
    } else if (type == QLatin1String("wire") && m_options.trace && !m_options.json) {
        const bool out = entry.value(QLatin1String("dir")).toString() == QLatin1String("out");
        sayAbove(port.label() + (out ? QStringLiteral(": > ") : QStringLiteral(": < "))
                 + entry.value(QLatin1String("bytes")).toString());
    }
}

void Station::unitEnded(int index, const UnitResult &result)
{
    // A wait that ended with no unit is not reported. JSON output already carries the result
    // entry.
    if (!result.counted || m_options.json)
        return;
    const StationPort &port = m_supervisor.ports()[index];
    const QString unit = m_options.loop ? QStringLiteral("unit %1 ").arg(port.unit()) : QString();
    // The seconds are shown to one decimal, for example 12.345 becomes "flashed in 12.3 s".
    sayAbove(port.label() + QStringLiteral(": ") + unit
             + (result.flashed ? QStringLiteral("flashed in %1 s").arg(result.seconds, 0, 'f', 1) : port.state()));
}

void Station::interrupted(const QString &how, bool letsUnitsFinish)
{
    // Only a request that lets units under way finish is announced here.
    if (letsUnitsFinish && !m_options.json)
        sayAbove(QStringLiteral("%1: ending after the units under way; %1 again cancels them").arg(how));
}

// A port's news, printed as a line of its own unless a terminal's port
// lines show it.
void Station::say(int index, const QString &text)
{
    // A terminal's port lines already show this state, and JSON mode printed the entry in take.
    if (!m_options.json && !m_terminal)
        PrintLine(m_supervisor.ports()[index].label() + QStringLiteral(": ") + text);
}

// A line that stays: printed above the port lines, which follow it down.
void Station::sayAbove(const QString &line)
{
    if (!m_terminal) {
        PrintLine(line);
        return;
    }
    // Moves up over the drawn port lines, returns to column 0 and clears to the end of the screen.
    // With 3 ports this moves up 3 rows.
    if (m_drawnLines > 0)
        std::fprintf(stdout, "\x1b[%dA\r\x1b[J", m_drawnLines);
    // Reset so the following redraw neither skips as unchanged nor moves up a second time.
    m_drawnLines = 0;
    PrintLine(line);
    redraw();
}

void Station::redraw()
{
    // Kept short of the full width, so each line fills one row and the move up spans exactly the
    // rows drawn.
    const int width = terminalWidth() - 1;
    QStringList lines;
    for (const StationPort &port : m_supervisor.ports())
        lines << (port.label() + QStringLiteral(": ") + port.state()).left(width);
    // Unchanged lines are not rewritten every 200 ms.
    if (m_drawnLines > 0 && lines == m_drawn)
        return;
    if (m_drawnLines > 0)
        std::fprintf(stdout, "\x1b[%dA", m_drawnLines);
    for (const QString &line : std::as_const(lines))
        std::fprintf(stdout, "\r\x1b[2K%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
    m_drawn = lines;
    m_drawnLines = int(lines.size());
}

} // namespace

int RunStation(const StationOptions &options)
{
    // Checked before any child is started or any log file is opened.
    const QString error = StationUsageError(options);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "vxupgrade: %s\n", error.toLocal8Bit().constData());
        std::fflush(stderr);
        // A reader of the JSON lines learns it there too: nothing was started.
        if (options.json) {
            PrintLine(compact(StampedEntry({{QStringLiteral("type"), QStringLiteral("error")},
                                            {QStringLiteral("text"), error}}, 0)));
            // A summary with no ports, so a JSON reader still gets the last line with its exit
            // code.
            PrintLine(compact(StampedEntry(SummaryEntry({}, options.loop, BatchUsageError), 0)));
        }
        return BatchUsageError;
    }
    Station station(options);
    return station.exec();
}

} // namespace vx
