// Station mode at scale: N ports, each behind its own emulated cable (paced
// at the speed the program sets, 115200 for the transfer) with its own
// virtual Series 47300C unit, all upgraded with a 256 KiB image by one
// command, `vxupgrade --batch --port P1 ... --port PN --file IMAGE --yes
// --json`.
//
// Per N it reports each port's transfer as a share of the XModem-1K line
// limit (from the `transfer` entries of the JSON output: bytes over the
// seconds the transfer took), the least of them, the whole run's time and
// its ratio to one port's, and the CPU time and peak memory of the
// supervisor and of its children. CPU time is measured, not elapsed time, so
// those figures hold on a loaded machine:
// - supervisor and children together: the growth of RUSAGE_CHILDREN while
//   the command runs (the helpers are reaped only afterwards);
// - the supervisor alone: its own utime+stime from /proc, sampled until it
//   exits; the children's is the difference;
// - peak memory: VmHWM from /proc of the supervisor and of every child of it,
//   sampled while they run;
// - the cables and units (2N helper processes sharing the machine): the
//   growth of RUSAGE_CHILDREN when they are reaped.
//
// BM_BannerWait runs the same command on 8 cables with no unit behind them
// for --link-timeout seconds: the CPU the waiting costs, as a share of one
// core, over the whole run (core_share, starting and ending the processes
// included) and while every port waits for its unit's banner
// (waiting_core_share, over waiting_s seconds). That window opens once every
// port has printed the wait's status line and closes when a port prints
// anything else or a child ends, so both of its ends count the same
// processes. /proc gives CPU time in ticks of 10 ms, user and system time
// rounded apart: a process's time over the window may be off by up to two
// ticks, which for 9 processes over a window of about 9 s is at most 0.02 of
// a core either way.
//
// BM_StationWindow runs the same 8-port upgrade from the station window,
// made in this process on the offscreen platform unless another is named:
// the CPU seconds of the window's process (this one, its children not
// counted) over the run, against the children's, and its redraws per
// second (the window's repaint passes, each of which paints every widget
// that changed since the last).

#include "helperprocess.h"

#include "window/stationwindow.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kImageSize = 256 * 1024;
constexpr int kBaud = 115200;
constexpr int kRunLimitMs = 10 * 60 * 1000;
constexpr int kBannerWaitSeconds = 10;
constexpr int kSampleMs = 50;
// The line a batch run prints when its wait for the unit's banner begins.
const QString kWaitStatus = QStringLiteral("Please Turn-On Vantorix device...");

double cpuSeconds(const timeval &user, const timeval &system)
{
    return double(user.tv_sec + system.tv_sec) + double(user.tv_usec + system.tv_usec) / 1e6;
}

// CPU time of the reaped children of this process so far.
double reapedCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return cpuSeconds(usage.ru_utime, usage.ru_stime);
}

// Seconds of CPU a process has used itself (its children not counted), and
// its parent's id; nullopt once it is gone.
struct ProcStat {
    qint64 parent = 0;
    double cpu = 0;
};

std::optional<ProcStat> procStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    // The command name may hold spaces; the fields after it are plain.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    return ProcStat{fields[1].toLongLong(), (fields[11].toDouble() + fields[12].toDouble()) / ticks};
}

// Peak resident memory in KiB (VmHWM), 0 when unknown.
qint64 peakKiB(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Follows the supervisor and its children while they run.
class ProcessWatch {
public:
    explicit ProcessWatch(qint64 supervisor) : m_supervisor(supervisor) {}

    // The supervisor at every call; its children, which live for the whole
    // run and whose peaks only grow, at every tenth, to keep this process's
    // own load on the machine small. `ms`: time since the command started;
    // `waiting`: every port waits for its unit's banner.
    void sample(qint64 ms, bool waiting)
    {
        if (const auto own = procStat(m_supervisor)) {
            m_supervisorCpu = own->cpu;
            m_supervisorPeak = std::max(m_supervisorPeak, peakKiB(m_supervisor));
        }
        if (m_samples++ % 10 != 0)
            return;
        double cpu = m_supervisorCpu;
        QSet<qint64> live;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || pid == m_supervisor)
                continue;
            const auto stat = procStat(pid);
            if (!stat || stat->parent != m_supervisor)
                continue;
            live.insert(pid);
            m_children.insert(pid);
            m_childPeak = std::max(m_childPeak, peakKiB(pid));
            cpu += stat->cpu;
        }
        markWaiting(CpuMark{ms, cpu}, live, waiting);
    }

    // The share of one core the supervisor and its children took while every
    // port waited, and the seconds that share is over; nullopt when no two
    // samples fell inside the wait.
    struct Share {
        double share = 0;
        double seconds = 0;
    };
    std::optional<Share> waitingCoreShare() const
    {
        if (!m_waitStart || m_waitEnd.ms <= m_waitStart->ms)
            return std::nullopt;
        const double seconds = double(m_waitEnd.ms - m_waitStart->ms) / 1000.0;
        return Share{(m_waitEnd.cpu - m_waitStart->cpu) / seconds, seconds};
    }

    double supervisorCpu() const { return m_supervisorCpu; }
    qint64 supervisorPeakKiB() const { return m_supervisorPeak; }
    qint64 childPeakKiB() const { return m_childPeak; }
    int childCount() const { return int(m_children.size()); }

private:
    struct CpuMark {
        qint64 ms = 0;
        double cpu = 0;
    };

    // Both ends of the wait must sum the same processes: a child that has
    // ended and been reaped is gone from /proc, and its CPU time with it
    // (the kernel moves it to the supervisor's count of reaped children), so
    // a mark taken after that would drop it from the sum and could make the
    // share negative.
    void markWaiting(const CpuMark &mark, const QSet<qint64> &live, bool waiting)
    {
        if (m_waitOver)
            return;
        if (!m_waitStart) {
            if (waiting) {
                m_waitStart = mark;
                m_waitEnd = mark;
                m_waitChildren = live;
            }
            return;
        }
        if (!waiting || live != m_waitChildren) {
            m_waitOver = true;
            return;
        }
        m_waitEnd = mark;
    }

    qint64 m_supervisor;
    int m_samples = 0;
    std::optional<CpuMark> m_waitStart;
    CpuMark m_waitEnd;
    QSet<qint64> m_waitChildren;
    bool m_waitOver = false;
    double m_supervisorCpu = 0;
    qint64 m_supervisorPeak = 0;
    qint64 m_childPeak = 0;
    QSet<qint64> m_children;
};

struct Image {
    QTemporaryDir dir;
    QString path;

    Image()
    {
        QByteArray content(kImageSize, Qt::Uninitialized);
        QRandomGenerator generator(1);
        for (char &byte : content)
            byte = char(generator.bounded(256));
        path = dir.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
};

const Image &image()
{
    static const Image instance;
    return instance;
}

// One emulated cable per port, with a unit behind it or none.
class Bench {
public:
    Bench(int ports, bool withUnits)
    {
        for (int i = 0; i < ports; ++i) {
            auto &cable = m_helpers.emplace_back(std::make_unique<QProcess>());
            const QString programEnd = startHelper(*cable, QStringLiteral(VXLINKEMU_EXE),
                                                   {"--follow", "--baud", QString::number(kBaud)});
            if (!cable->canReadLine())
                cable->waitForReadyRead(10000);
            const QString peer = QString::fromLocal8Bit(cable->readLine()).trimmed();
            if (programEnd.isEmpty() || peer.isEmpty())
                return;
            m_ports << programEnd;
            if (!withUnits)
                continue;
            auto &unit = m_helpers.emplace_back(std::make_unique<QProcess>());
            const QString unitPath = startHelper(*unit, QStringLiteral(VXINSTRUMENT_EXE),
                                                 {"--family", "47300c", "--image", image().path, "--beacons",
                                                  "1", "--device", peer, "--request-interval", "1000"});
            if (unitPath.isEmpty())
                m_ports.removeLast();
        }
        m_ready = m_ports.size() == ports;
    }
    ~Bench() { stop(); }

    bool ready() const { return m_ready; }
    const QStringList &ports() const { return m_ports; }

    // Stops the helpers and returns the CPU seconds they used.
    double stop()
    {
        const double before = reapedCpuSeconds();
        for (auto &helper : m_helpers)
            stopHelper(*helper);
        m_helpers.clear();
        return reapedCpuSeconds() - before;
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    QStringList m_ports;
    bool m_ready = false;
};

// A command's JSON lines, read as they come, and whether every port waits
// for its unit's banner: its latest line is the wait's status line. A
// one-port run names no port; its lines count as one port's.
class OutputReader {
public:
    explicit OutputReader(int ports) : m_ports(ports) {}

    void read(QProcess &process)
    {
        m_pending += process.readAllStandardOutput();
        for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            take(m_pending.left(end));
            m_pending.remove(0, end + 1);
        }
    }
    bool allWaiting() const { return m_waiting.size() == m_ports; }
    const QList<QJsonObject> &entries() const { return m_entries; }

private:
    void take(const QByteArray &line)
    {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            return;
        const QJsonObject entry = doc.object();
        m_entries << entry;
        const QString port = entry.value(QStringLiteral("port")).toString();
        if (entry.value(QStringLiteral("type")).toString() == QStringLiteral("status")
            && entry.value(QStringLiteral("text")).toString() == kWaitStatus)
            m_waiting.insert(port);
        else
            m_waiting.remove(port);
    }

    const int m_ports;
    QByteArray m_pending;
    QSet<QString> m_waiting;
    QList<QJsonObject> m_entries;
};

// What one run of the command gave.
struct Run {
    double seconds = 0;
    int exitCode = -1;
    double totalCpu = 0; // the supervisor and its children
    double supervisorCpu = 0;
    qint64 supervisorPeakKiB = 0;
    qint64 childPeakKiB = 0;
    int children = 0;
    std::optional<ProcessWatch::Share> waitingCoreShare;
    QList<QJsonObject> entries;
};

Run runCommand(const QStringList &arguments, int ports, const QString &configHome)
{
    Run run;
    QProcess upgrade;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    upgrade.setProcessEnvironment(env);
    const double reapedBefore = reapedCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    upgrade.start(QStringLiteral(VXUPGRADE_EXE), arguments);
    upgrade.closeWriteChannel();
    if (!upgrade.waitForStarted(10000))
        return run;
    ProcessWatch watch(upgrade.processId());
    OutputReader output(ports);
    while (!upgrade.waitForFinished(kSampleMs) && clock.elapsed() < kRunLimitMs) {
        output.read(upgrade);
        watch.sample(clock.elapsed(), output.allWaiting());
    }
    if (upgrade.state() != QProcess::NotRunning) {
        upgrade.kill();
        upgrade.waitForFinished();
    }
    run.seconds = clock.elapsed() / 1000.0;
    output.read(upgrade);
    run.exitCode = upgrade.exitStatus() == QProcess::NormalExit ? upgrade.exitCode() : -1;
    run.totalCpu = reapedCpuSeconds() - reapedBefore;
    run.supervisorCpu = watch.supervisorCpu();
    run.supervisorPeakKiB = watch.supervisorPeakKiB();
    run.childPeakKiB = watch.childPeakKiB();
    run.children = watch.childCount();
    run.waitingCoreShare = watch.waitingCoreShare();
    run.entries = output.entries();
    return run;
}

QStringList commandFor(const QStringList &ports, const QStringList &extra)
{
    QStringList arguments{QStringLiteral("--batch")};
    for (const QString &port : ports)
        arguments << QStringLiteral("--port") << port;
    arguments << QStringLiteral("--file") << image().path << QStringLiteral("--yes") << QStringLiteral("--json")
              << extra;
    return arguments;
}

void reportCpu(benchmark::State &state, const Run &run, double helpersCpu)
{
    state.counters["cpu_total_s"] = run.totalCpu;
    state.counters["cpu_supervisor_s"] = run.supervisorCpu;
    state.counters["cpu_children_s"] = run.totalCpu - run.supervisorCpu;
    state.counters["cpu_helpers_s"] = helpersCpu;
    state.counters["rss_supervisor_KiB"] = double(run.supervisorPeakKiB);
    state.counters["rss_child_max_KiB"] = double(run.childPeakKiB);
    state.counters["children"] = run.children;
}

// Each port's transfer as a share of the line limit, keyed by the port as
// named on the command line. A one-port run names no port in its entries.
QMap<QString, double> shareOfLineLimit(const Run &run, const QStringList &ports)
{
    const double blocks = (kImageSize + 1023) / 1024;
    const double limitSeconds = blocks * (1029.0 + 1.0) * 10.0 / kBaud;
    QMap<QString, double> shares;
    for (const QJsonObject &entry : run.entries) {
        if (entry.value(QStringLiteral("type")).toString() != QStringLiteral("transfer"))
            continue;
        const QString port = entry.value(QStringLiteral("port")).toString(ports.value(0));
        const double seconds = entry.value(QStringLiteral("seconds")).toDouble();
        const double bytes = entry.value(QStringLiteral("bytes")).toDouble();
        if (seconds > 0 && bytes >= kImageSize)
            shares[port] = limitSeconds / seconds;
    }
    return shares;
}

double &onePortSeconds()
{
    static double seconds = 0;
    return seconds;
}

void BM_Station(benchmark::State &state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir config;
        Bench bench(n, true);
        if (!bench.ready()) {
            state.SkipWithError("the cables or units did not start");
            return;
        }
        const Run run = runCommand(commandFor(bench.ports(), {}), n, config.path());
        const double helpersCpu = bench.stop();
        state.SetIterationTime(run.seconds);
        const QMap<QString, double> shares = shareOfLineLimit(run, bench.ports());
        for (int i = 0; i < bench.ports().size(); ++i)
            if (shares.contains(bench.ports()[i]))
                state.counters[QStringLiteral("limit_share_p%1").arg(i + 1).toStdString()] =
                    shares.value(bench.ports()[i]);
        if (!shares.isEmpty())
            state.counters["limit_share_min"] = *std::min_element(shares.begin(), shares.end());
        if (n == 1)
            onePortSeconds() = run.seconds;
        if (onePortSeconds() > 0)
            state.counters["run_vs_1_port"] = run.seconds / onePortSeconds();
        state.counters["run_s"] = run.seconds;
        reportCpu(state, run, helpersCpu);
        if (run.exitCode != 0)
            state.SkipWithError("the command did not flash every port");
        else if (shares.size() != n)
            state.SkipWithError("not every port reported its transfer");
    }
}

void BM_BannerWait(benchmark::State &state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir config;
        Bench bench(n, false);
        if (!bench.ready()) {
            state.SkipWithError("the cables did not start");
            return;
        }
        const Run run = runCommand(
            commandFor(bench.ports(), {QStringLiteral("--link-timeout"), QString::number(kBannerWaitSeconds)}), n,
            config.path());
        const double helpersCpu = bench.stop();
        state.SetIterationTime(run.seconds);
        state.counters["run_s"] = run.seconds;
        state.counters["core_share"] = run.totalCpu / run.seconds;
        if (run.waitingCoreShare) {
            state.counters["waiting_core_share"] = run.waitingCoreShare->share;
            state.counters["waiting_s"] = run.waitingCoreShare->seconds;
        }
        state.counters["helpers_core_share"] = helpersCpu / run.seconds;
        reportCpu(state, run, helpersCpu);
        if (run.exitCode != 1)
            state.SkipWithError("the command did not fail for want of a banner");
        else if (!run.waitingCoreShare)
            state.SkipWithError("no two samples fell inside the wait for the banners");
    }
}

// Counts the window's repaint passes.
class RedrawCounter : public QObject {
public:
    explicit RedrawCounter(QWidget &window) : m_window(window) { qApp->installEventFilter(this); }
    ~RedrawCounter() override { qApp->removeEventFilter(this); }
    int redraws() const { return m_redraws; }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (object == &m_window && event->type() == QEvent::UpdateRequest)
            ++m_redraws;
        return false;
    }

private:
    QWidget &m_window;
    int m_redraws = 0;
};

double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage.ru_utime, usage.ru_stime);
}

void BM_StationWindow(benchmark::State &state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit()); // the window's settings and its children's
        Bench bench(n, true);
        if (!bench.ready()) {
            state.SkipWithError("the cables or units did not start");
            return;
        }
        vx::StationWindowSetup setup;
        setup.ports = bench.ports();
        setup.files = {image().path};
        vx::StationWindow window(setup);
        window.SetChildProgram(QStringLiteral(VXUPGRADE_EXE));
        window.show();
        RedrawCounter counter(window);
        QEventLoop loop;
        QObject::connect(&window, &vx::StationWindow::runEnded, &loop, &QEventLoop::quit);
        QTimer::singleShot(kRunLimitMs, &loop, &QEventLoop::quit);
        const double ownBefore = ownCpuSeconds();
        const double reapedBefore = reapedCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        window.StartRun();
        if (window.Running())
            loop.exec();
        const double seconds = clock.elapsed() / 1000.0;
        const double windowCpu = ownCpuSeconds() - ownBefore;
        const double childrenCpu = reapedCpuSeconds() - reapedBefore;
        const bool finished = !window.Running();
        int flashed = 0;
        if (window.Supervisor()) {
            for (const vx::StationPort &port : window.Supervisor()->ports())
                flashed += port.flashed();
        }
        window.close();
        const double helpersCpu = bench.stop();
        state.SetIterationTime(seconds);
        state.counters["run_s"] = seconds;
        state.counters["cpu_window_s"] = windowCpu;
        state.counters["window_core_share"] = windowCpu / seconds;
        state.counters["cpu_children_s"] = childrenCpu;
        state.counters["cpu_helpers_s"] = helpersCpu;
        state.counters["redraws_per_s"] = counter.redraws() / seconds;
        if (!finished)
            state.SkipWithError("the run did not end");
        else if (flashed != n)
            state.SkipWithError("not every port flashed");
    }
}

} // namespace

BENCHMARK(BM_Station)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BannerWait)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StationWindow)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
