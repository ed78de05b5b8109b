// The serial port service on real pseudo-terminals: the test holds the master
// side, the port opens the slave by its path.

#include "core/apdexception.h"
#include "link/comport.h"
#include "core/messages.h"
#include "core/ticks.h"
#include "link/comport_p.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace vx;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251 + seed) & 0xFF);
    return bytes;
}

// A pseudo-terminal pair; the test keeps the master.
class Pty {
public:
    Pty()
    {
        int slaveFd = -1;
        char name[256] = {};
        if (openpty(&m_master, &slaveFd, name, nullptr, nullptr) == 0) {
            m_slave = QString::fromLocal8Bit(name);
            ::close(slaveFd);
        }
    }
    ~Pty() { closeMaster(); }
    bool ok() const { return m_master >= 0; }
    QString slave() const { return m_slave; }
    int master() const { return m_master; }
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    bool writeAll(const QByteArray &bytes) const
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            done += std::max<ssize_t>(n, 0);
        }
        return true;
    }
    // Reads until `count` bytes came or nothing arrives for `idleMs`.
    QByteArray read(int count, int idleMs = 10000) const
    {
        QByteArray got;
        char buf[4096];
        while (got.size() < count) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, idleMs) <= 0)
                break;
            const ssize_t n = ::read(m_master, buf, std::min<size_t>(sizeof buf, size_t(count - got.size())));
            if (n <= 0)
                break;
            got.append(buf, int(n));
        }
        return got;
    }
    int readable() const
    {
        int n = 0;
        ::ioctl(m_master, FIONREAD, &n);
        return n;
    }
    speed_t speed() const
    {
        termios t{};
        ::tcgetattr(m_master, &t); // a master reports its slave's settings
        return cfgetospeed(&t);
    }

private:
    int m_master = -1;
    QString m_slave;
};

// The link emulator: a cable between the port's end and a peer's end that
// carries each byte at the pace of a serial line.
class Cable {
public:
    explicit Cable(const QStringList &options)
    {
        m_emulator.start(QStringLiteral(VX_LINKEMU_PATH), options);
        if (!m_emulator.waitForStarted())
            return;
        for (QString &end : m_ends) {
            while (!m_emulator.canReadLine())
                if (!m_emulator.waitForReadyRead(10000))
                    return;
            end = QString::fromLocal8Bit(m_emulator.readLine()).trimmed();
        }
        m_peer = ::open(QFile::encodeName(m_ends[1]).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~Cable()
    {
        if (m_peer >= 0)
            ::close(m_peer);
        m_emulator.closeWriteChannel();
        m_emulator.waitForFinished(10000);
    }
    bool ok() const { return m_peer >= 0; }
    QString programEnd() const { return m_ends[0]; }
    int peer() const { return m_peer; }

private:
    QProcess m_emulator;
    QString m_ends[2];
    int m_peer = -1;
};

// Records what a handler is told; reads up to `perDelivery` bytes per delivery.
class Recorder : public PortHandler {
public:
    struct Event {
        PortEvent kind;
        int handle;
        quint32 tick;
    };
    Recorder(PortService &port, int perDelivery = INT_MAX)
        : m_port(port)
        , m_perDelivery(perDelivery)
    {
    }
    std::function<void(PortEvent, int)> hook;

    void portEvent(PortEvent kind, int handle, int count) override
    {
        {
            std::lock_guard lock(m_mx);
            if (kind == PortEvent::Data) {
                QByteArray chunk(std::min(count, m_perDelivery), Qt::Uninitialized);
                int n = 0;
                while (n < chunk.size() && m_port.charReady())
                    n += m_port.getBlock(chunk.data() + n, int(chunk.size()) - n);
                chunk.truncate(n);
                m_deliveries.append(chunk);
                m_counts.append(count);
                m_data += chunk;
            } else {
                m_events.append({kind, handle, TickCount()});
            }
        }
        if (hook)
            hook(kind, handle);
    }
    QByteArray data() const
    {
        std::lock_guard lock(m_mx);
        return m_data;
    }
    QList<QByteArray> deliveries() const
    {
        std::lock_guard lock(m_mx);
        return m_deliveries;
    }
    QList<Event> events(int handle) const
    {
        std::lock_guard lock(m_mx);
        QList<Event> mine;
        for (const Event &e : m_events)
            if (e.handle == handle)
                mine.append(e);
        return mine;
    }

private:
    PortService &m_port;
    int m_perDelivery;
    mutable std::mutex m_mx;
    QByteArray m_data;
    QList<QByteArray> m_deliveries;
    QList<int> m_counts;
    QList<Event> m_events;
};

// Another process: `flock` keeping a lock on a device while its command
// runs, or any program whose process id goes into a lock file.
class OtherProcess {
public:
    OtherProcess(const QString &program, const QStringList &arguments)
    {
        m_process.start(program, arguments);
        m_process.waitForStarted();
    }
    ~OtherProcess()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // `flock` has the device locked once its command speaks.
    bool waitForLine() { return m_process.waitForReadyRead(10000); }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

// A program that opens the device given and claims it in exclusive mode,
// then says so.
const char *const kClaimExclusively =
    "import fcntl, os, sys, termios, time\n"
    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
    "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
    "print('claimed', flush=True)\n"
    "time.sleep(60)\n";

// A lock file as other programs write it: the process id in ten columns
// and a line end, or in the old style a bare binary int.
bool writeLockFile(const QString &file, qint64 pid, bool binary = false)
{
    QFile lock(file);
    const int value = int(pid);
    const QByteArray content = binary ? QByteArray(reinterpret_cast<const char *>(&value), sizeof value)
                                      : QByteArray::number(pid).rightJustified(10, ' ') + '\n';
    return lock.open(QIODevice::WriteOnly) && lock.write(content) == content.size();
}

// Whether another process can take an exclusive lock on the device now.
bool othersCanLock(const QString &device)
{
    return QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), device, QStringLiteral("true")}) == 0;
}

// Whether another user can open the device now: exclusive mode refuses all
// but the superuser. Unknown (nullopt) where this test cannot switch users.
std::optional<bool> othersCanOpen(const QString &device)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return std::nullopt;
    ::chmod(QFile::encodeName(device).constData(), 0666);
    return QProcess::execute(QStringLiteral("setpriv"), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                                         "sh", "-c", "exec 3<>\"$0\"", device})
           == 0;
}

class UserLog : public PortUser {
public:
    void portOpenClose(bool opening) override { calls.append(opening); }
    QList<bool> calls;
};

int codeOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const EAPDException &e) {
        return e.code();
    }
    return 0;
}

} // namespace

class TestComPort : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void opensPtyWithoutModemLines();
    void openFailures_data();
    void openFailures();
    void refusesAPortAnotherProcessHolds_data();
    void refusesAPortAnotherProcessHolds();
    void holdsThePortWhileOpen_data();
    void holdsThePortWhileOpen();
    void lockFileContent_data();
    void lockFileContent();
    void chooserOffersOpenablePorts();
    void bytesBothWaysThroughAFullRing();
    void putBlockAllOrNothing();
    void closeDropsUnsentOutput();
    void baudChangeWaitsForQueuedOutput();
    void baudChangeSettlesAtTheOldSpeed_data();
    void baudChangeSettlesAtTheOldSpeed();
    void refusedLineSpeedIsReported();
    void handlersShareBytesAndMostEagerConsumes();
    void handlersServedInRoleOrder();
    void readingOutsideDeliveryConsumes();
    void handlerMayDeregisterItself();
    void timersFireAfterMoreThanTheirTicks_data();
    void timersFireAfterMoreThanTheirTicks();
    void statusTriggersWaitForTheirCondition();
    void triggerSlotsRunOut();
    void runOnUiServedInsideNestedWait();
    void closeInsideHandler_data();
    void closeInsideHandler();
    void closeCancelsHandOverNotStarted();
    void vanishedDeviceClosesPort();
    void lossOfAnEarlierSessionLeavesThePortOpen();
    void inputFlushedUnderAFloodIsNoLostDevice();

private:
    QString lockFile(const QString &device) const
    {
        return m_locks.filePath(QStringLiteral("LCK..") + device.mid(5).replace('/', '_'));
    }

    QStringList m_shown; // texts that reached the exception display
    QTemporaryDir m_locks; // the lock files' folder
};

void TestComPort::initTestCase()
{
    QVERIFY(m_locks.isValid());
    qputenv("VXUPGRADE_LOCK_DIR", QFile::encodeName(m_locks.path()));
}

void TestComPort::init()
{
    m_shown.clear();
    setExceptionDisplay([this](const QString &text) { m_shown.append(text); });
}

void TestComPort::cleanup() { setExceptionDisplay({}); }

void TestComPort::opensPtyWithoutModemLines()
{
    Pty pty;
    QVERIFY(pty.ok());
    UserLog users; // outlives the port, whose close still tells it
    TApdComPort port;
    port.addPortUser(&users);
    port.setDevicePath(pty.slave());
    QCOMPARE(port.baud(), 9600);
    port.setOpen(true);
    QVERIFY(port.isOpen());
    QCOMPARE(users.calls, QList<bool>{true});
    QCOMPARE(pty.speed(), speed_t(B9600));
    // Raising DTR/RTS failed on the pty; that is taken as "no modem lines".
    QVERIFY(!port.checkCTS());
    QVERIFY(port.checkDCD());
    port.setOpen(false);
    QCOMPARE(users.calls, (QList<bool>{true, false}));
    QTest::qWait(0);
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join('\n')));
}

void TestComPort::openFailures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text"); // PATH: the device
    QTest::newRow("missing device") << "missing" << -2001 << "ie_BadId - Specified comport doesn't exist: PATH";
    QTest::newRow("not a serial device") << "notatty" << -2001 << "ie_BadId - PATH is not a serial device";
    QTest::newRow("a folder") << "folder" << -2001 << "ie_BadId - PATH is not a serial device";
    QTest::newRow("held by another port") << "held" << -2008 << "ie_Open - device already open: PATH";
    QTest::newRow("no port chosen, chooser cancels") << "cancel" << -2011 << ErrorMsg(-2011);
    QTest::newRow("no port chosen, no chooser") << "nochooser" << -2011 << ErrorMsg(-2011);
}

void TestComPort::openFailures()
{
    QFETCH(QString, setup);
    QFETCH(int, code);
    QFETCH(QString, text);
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort holder;
    UserLog users; // outlives the port, whose close still tells it
    TApdComPort port;
    port.addPortUser(&users);
    if (setup == "missing") {
        port.setDevicePath("/dev/vx-no-such-port");
    } else if (setup == "notatty") {
        port.setDevicePath("/dev/null");
    } else if (setup == "folder") {
        port.setDevicePath(QDir::tempPath());
    } else if (setup == "held") {
        holder.setDevicePath(pty.slave());
        holder.setOpen(true);
        port.setDevicePath(pty.slave());
    } else {
        TApdComPort::setPortChooser(setup == "cancel" ? [](const QList<int> &) { return 0; }
                                                      : std::function<int(const QList<int> &)>());
    }
    QString shown;
    try {
        port.setOpen(true);
    } catch (const EAPDException &e) {
        QCOMPARE(e.code(), code);
        shown = e.text();
    }
    TApdComPort::setPortChooser({});
    QCOMPARE(shown, text.replace("PATH", port.portName()));
    QVERIFY(!port.isOpen());
    QVERIFY(users.calls.isEmpty());
    QCOMPARE(codeOf([&] { port.putString("x"); }), -2007);
}

void TestComPort::refusesAPortAnotherProcessHolds_data()
{
    QTest::addColumn<QString>("hold");  // how the other process holds the device
    QTest::addColumn<QString>("name");  // how the port names it: path, link or number
    QTest::addColumn<QString>("label"); // the refusal's name for it
    QTest::newRow("device lock") << "flock" << "path" << "PATH";
    QTest::newRow("device lock, port named by a link") << "flock" << "link" << "LINK";
    QTest::newRow("lock file of a live process") << "lockfile" << "path" << "PATH";
    QTest::newRow("lock file in the old binary style") << "binary" << "path" << "PATH";
    QTest::newRow("lock file, numbered port") << "lockfile" << "number" << "COM 3 (PATH)";
    QTest::newRow("lock file, port named by a link") << "lockfile" << "link" << "LINK";
    // The superuser is not stopped by the mode, and must ask for it.
    QTest::newRow("exclusive mode") << "exclusive" << "path" << "PATH";
}

void TestComPort::refusesAPortAnotherProcessHolds()
{
    QFETCH(QString, hold);
    QFETCH(QString, name);
    QFETCH(QString, label);
    Pty pty;
    QVERIFY(pty.ok());
    const QString link = m_locks.filePath(QStringLiteral("by-id-adapter"));
    QFile::remove(link);
    QVERIFY(QFile::link(pty.slave(), link));
    std::optional<OtherProcess> other;
    QString program;
    if (hold == "flock") {
        other.emplace(QStringLiteral("flock"), QStringList{"-n", pty.slave(), "sh", "-c", "echo locked; exec sleep 60"});
        QVERIFY(other->waitForLine());
        program = "flock";
    } else if (hold == "exclusive") {
        other.emplace(QStringLiteral("python3"), QStringList{"-c", kClaimExclusively, pty.slave()});
        QVERIFY(other->waitForLine());
        program = "python3";
    } else {
        other.emplace(QStringLiteral("sleep"), QStringList{QStringLiteral("60")});
        QVERIFY(other->pid() > 0);
        QVERIFY(writeLockFile(lockFile(pty.slave()), other->pid(), hold == "binary"));
        program = "sleep";
    }
    UserLog users; // outlives the port, whose close still tells it
    TApdComPort port;
    port.addPortUser(&users);
    if (name == "number") {
        port.setPortResolver([&](int) { return pty.slave(); });
        port.setComNumber(3);
    } else {
        port.setDevicePath(name == "link" ? link : pty.slave());
    }
    QString shown;
    try {
        port.setOpen(true);
    } catch (const EAPDException &e) {
        QCOMPARE(e.code(), -2008);
        shown = e.text();
    }
    label.replace("PATH", pty.slave()).replace("LINK", link);
    QCOMPARE(shown, QStringLiteral("%1 is in use by %2, process %3").arg(label, program).arg(other->pid()));
    QVERIFY(!port.isOpen());
    QVERIFY(users.calls.isEmpty());
    // The other's lock file is left to it.
    QCOMPARE(QFile::exists(lockFile(pty.slave())), hold == "lockfile" || hold == "binary");
    QFile::remove(lockFile(pty.slave()));
}

void TestComPort::holdsThePortWhileOpen_data()
{
    QTest::addColumn<bool>("staleLockFile");
    QTest::newRow("free port") << false;
    QTest::newRow("stale lock file of a dead process") << true;
}

// The port holds its device the ways others check for, and lets go on close.
void TestComPort::holdsThePortWhileOpen()
{
    QFETCH(bool, staleLockFile);
    Pty pty;
    QVERIFY(pty.ok());
    if (staleLockFile) {
        QProcess gone;
        gone.start(QStringLiteral("true"));
        QVERIFY(gone.waitForStarted());
        const qint64 pid = gone.processId(); // known only while it runs
        QVERIFY(gone.waitForFinished());
        QVERIFY(pid > 0 && ::kill(pid_t(pid), 0) != 0);
        QVERIFY(writeLockFile(lockFile(pty.slave()), pid));
    }
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    QVERIFY(port.isOpen());
    QFile lock(lockFile(pty.slave()));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll(), QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n');
    QVERIFY(!othersCanLock(pty.slave()));
    const std::optional<bool> opensWhileOpen = othersCanOpen(pty.slave());
    // Closed and opened again, as on every link start.
    port.setOpen(false);
    QVERIFY(!QFile::exists(lockFile(pty.slave())));
    QVERIFY(othersCanLock(pty.slave()));
    if (opensWhileOpen) {
        QVERIFY(!*opensWhileOpen);
        QCOMPARE(othersCanOpen(pty.slave()), std::optional<bool>(true));
    }
    port.setOpen(true);
    QVERIFY(QFile::exists(lockFile(pty.slave())));
    port.setOpen(false);
    QVERIFY(!QFile::exists(lockFile(pty.slave())));
    QVERIFY(othersCanLock(pty.slave()));
}

// Old programs write the process id as a bare int. Its bytes can look like
// digits, a space or a line end; read as text, such a lock names another
// process, which is likely dead, and a live lock is taken for stale.
void TestComPort::lockFileContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("pid");
    const auto binary = [](int pid) { return QByteArray(reinterpret_cast<const char *>(&pid), sizeof pid); };
    QTest::newRow("binary 13111, bytes 73 NUL NUL") << binary(13111) << qint64(13111);
    QTest::newRow("binary 2615, bytes 7 LF NUL NUL") << binary(2615) << qint64(2615);
    QTest::newRow("binary 8241, bytes 1 space NUL NUL") << binary(8241) << qint64(8241);
    QTest::newRow("binary 3355185, bytes 123 NUL") << binary(3355185) << qint64(3355185);
    QTest::newRow("binary 1") << binary(1) << qint64(1);
    QTest::newRow("text in ten columns") << QByteArray("      4321\n") << qint64(4321);
    QTest::newRow("text of four bytes") << QByteArray("321\n") << qint64(321);
    QTest::newRow("text followed by more lines") << QByteArray("  42\nminicom\nuser\n") << qint64(42);
    QTest::newRow("digits followed by NULs, five bytes") << QByteArray("73\0\0\0", 5) << qint64(0);
    QTest::newRow("a signed number") << QByteArray("-5\n") << qint64(0);
    QTest::newRow("no number") << QByteArray("busy\n") << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(0);
}

void TestComPort::lockFileContent()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, pid);
    QCOMPARE(detail::lockFilePid(content), pid);
}

void TestComPort::chooserOffersOpenablePorts()
{
    Pty three, seven, nine, fifty;
    QVERIFY(three.ok() && seven.ok() && nine.ok() && fifty.ok());
    // Port 9 is another program's.
    QProcess holder;
    holder.start(QStringLiteral("flock"), {"-n", nine.slave(), "sh", "-c", "echo locked; exec sleep 60"});
    QVERIFY(holder.waitForReadyRead(10000));
    TApdComPort port;
    port.setPortResolver([&](int n) {
        return n == 3    ? three.slave()
               : n == 7  ? seven.slave()
               : n == 9  ? nine.slave()
               : n == 50 ? fifty.slave()
                         : QStringLiteral("/dev/vx-none-%1").arg(n);
    });
    QList<int> offered;
    TApdComPort::setPortChooser([&](const QList<int> &ports) {
        offered = ports;
        return 7;
    });
    port.setOpen(true);
    TApdComPort::setPortChooser({});
    QCOMPARE(offered, (QList<int>{3, 7, 50}));
    QVERIFY(port.isOpen());
    QCOMPARE(port.comNumber(), 7);
    port.putString("seven");
    QCOMPARE(seven.read(5), QByteArray("seven"));
    holder.kill();
    holder.waitForFinished();
}

void TestComPort::bytesBothWaysThroughAFullRing()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setBaud(115200);
    port.setOpen(true);

    // Inbound: nobody reads until the ring is full; the rest waits upstream.
    const QByteArray in = pattern(64 * 1024, 1);
    std::jthread writer([&] { pty.writeAll(in); });
    QTRY_COMPARE_WITH_TIMEOUT(port.inBuffUsed(), TApdComPort::kRingSize, 10000);
    Recorder reader(port);
    port.registerHandler(&reader);
    QTRY_COMPARE_WITH_TIMEOUT(reader.data().size(), in.size(), 20000);
    writer.join();
    QVERIFY(reader.data() == in);

    // Outbound: queue in blocks as room allows while the peer reads.
    const QByteArray out = pattern(64 * 1024, 2);
    QByteArray seen;
    std::jthread peer([&] { seen = pty.read(int(out.size())); });
    for (qsizetype sent = 0; sent < out.size();) {
        const int block = int(std::min<qsizetype>(1024, out.size() - sent));
        QTRY_VERIFY_WITH_TIMEOUT(port.outBuffFree() >= block, 10000);
        port.putBlock(out.constData() + sent, block);
        sent += block;
    }
    peer.join();
    QVERIFY(seen == out);
    QTRY_COMPARE(port.outBuffUsed(), 0);
}

void TestComPort::putBlockAllOrNothing()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    // The peer does not read: the system's buffer fills, then ours.
    int accepted = 0;
    char mark = 'A';
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        const QByteArray block(1000, mark);
        if (codeOf([&] { port.putString(block); }) == -3006)
            break;
        accepted += int(block.size());
        mark = mark == 'Z' ? 'A' : char(mark + 1);
    }
    QVERIFY(!deadline.hasExpired());
    // (How much is free now is not checked: the system may already have taken
    // more of the queue since the refusal.)
    QCOMPARE(codeOf([&] { port.putString(QByteArray(TApdComPort::kOutSize + 1, '!')); }), -3006);
    // Everything accepted arrives, in whole blocks; nothing of a refused one.
    const QByteArray got = pty.read(accepted);
    QCOMPARE(got.size(), accepted);
    QTRY_COMPARE(port.outBuffUsed(), 0);
    QCOMPARE(pty.readable(), 0);
    for (int i = 0; i < got.size(); i += 1000)
        QCOMPARE(got.mid(i, 1000), QByteArray(1000, got.at(i)));
    QVERIFY(!got.contains('!'));
}

// Closing discards the output that has not gone out. The peer does not read
// while 6 kB go to the device: its side takes up to 4 kB in, the device
// holds the rest, and after the close the peer finds only what it had taken.
void TestComPort::closeDropsUnsentOutput()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    const QByteArray out = pattern(6 * 1024, 6);
    QDeadlineTimer deadline(10000);
    for (qsizetype sent = 0; sent < out.size() && !deadline.hasExpired();) {
        const int block = int(std::min<qsizetype>(1024, out.size() - sent));
        if (port.outBuffFree() < block) {
            std::this_thread::yield();
            continue;
        }
        port.putBlock(out.constData() + sent, block);
        sent += block;
    }
    while (port.outBuffUsed() > 0 && !deadline.hasExpired())
        std::this_thread::yield();
    QVERIFY(!deadline.hasExpired()); // all of it handed to the device
    port.setOpen(false);
    const QByteArray got = pty.read(int(out.size()), 500);
    QVERIFY2(got.size() <= 4096, qPrintable(QStringLiteral("%1 bytes arrived").arg(got.size())));
    QVERIFY(out.startsWith(got));
}

void TestComPort::baudChangeWaitsForQueuedOutput()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setBaud(1200);
    port.setOpen(true);
    QCOMPARE(pty.speed(), speed_t(B1200));

    // Hold the slave's output so the queued bytes cannot leave yet.
    const int hold = ::open(QFile::encodeName(pty.slave()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(hold >= 0);
    QCOMPARE(::tcflow(hold, TCOOFF), 0);
    const QByteArray queued = pattern(3000, 3);
    port.putString(queued);
    QCOMPARE(port.outBuffUsed(), int(queued.size()));

    std::atomic<bool> started{false}, changed{false};
    std::jthread changer([&] {
        started = true;
        port.setBaud(19200);
        changed = true;
    });
    QTRY_VERIFY(started);
    // Nothing can be awaited to show that a change does NOT happen: give a
    // premature one ample time (more than the 18 character times) to show.
    QTest::qWait(500);
    QVERIFY(!changed);
    QCOMPARE(pty.speed(), speed_t(B1200));
    QCOMPARE(pty.readable(), 0);

    // Released: the speed may only change once every queued byte has left.
    QCOMPARE(::tcflow(hold, TCOON), 0);
    QByteArray seen;
    bool allBeforeChange = true;
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && pty.speed() == B1200)
        seen += pty.read(std::max(1, pty.readable()), 5);
    if (pty.speed() == B19200)
        allBeforeChange = seen.size() + pty.readable() >= queued.size();
    changer.join();
    seen += pty.read(int(queued.size() - seen.size()));
    ::close(hold);
    QVERIFY(changed);
    QCOMPARE(pty.speed(), speed_t(B19200));
    QCOMPARE(port.baud(), 19200);
    QVERIFY2(allBeforeChange, "the speed changed while queued bytes had not left");
    QVERIFY(seen == queued);
}

void TestComPort::baudChangeSettlesAtTheOldSpeed_data()
{
    QTest::addColumn<int>("oldBaud");
    QTest::addColumn<int>("newBaud");
    QTest::newRow("300 to 1200") << 300 << 1200;
    QTest::newRow("600 to 300") << 600 << 300;
}

// Through an emulated cable that carries each byte at the pace of the speed
// set on the port: the byte queued before a speed change goes onto the wire
// at once (the cable takes it, so the queue drains at once), and the first
// byte after the change follows it 18 character times of the old speed later.
void TestComPort::baudChangeSettlesAtTheOldSpeed()
{
    QFETCH(int, oldBaud);
    QFETCH(int, newBaud);
    Cable cable({"--follow"});
    QVERIFY(cable.ok());
    const int peer = cable.peer();
    TApdComPort port;
    port.setDevicePath(cable.programEnd());
    port.setBaud(oldBaud);
    port.setOpen(true);

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrivals;
    std::thread watch([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        char c;
        while (arrivals.size() < 2 && Clock::now() < deadline) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::read(peer, &c, 1) == 1)
                arrivals.push_back(Clock::now());
        }
    });
    port.putString("A");
    port.setBaud(newBaud);
    port.putString("B");
    watch.join();
    QCOMPARE(arrivals.size(), size_t(2));

    // Each byte went onto the wire one of its character times before it
    // arrived. The range allows for the first arrival being seen late on a
    // loaded machine; no settle, or one counted at the new speed, falls far
    // outside it (the rows change the speed up and down).
    const double oldChar = 10.0 / oldBaud;
    const double newChar = 10.0 / newBaud;
    const double apart = std::chrono::duration<double>(arrivals[1] - arrivals[0]).count() - newChar + oldChar;
    const QByteArray measured = QByteArray::number(apart / oldChar, 'f', 1) + " character times";
    QVERIFY2(apart >= 12 * oldChar, measured.constData());
    QVERIFY2(apart <= 18 * oldChar + 0.2, measured.constData());
}

// A device that refuses a speed: the change is reported with the speed, and
// the port keeps the one it had. A pseudo-terminal refuses every setting once
// its far end has gone; the port does not notice that here, because its
// device object stops watching the device while its buffers are full.
void TestComPort::refusedLineSpeedIsReported()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    QCOMPARE(::fcntl(pty.master(), F_SETFL, O_NONBLOCK), 0);
    // Nobody reads: bytes go in until the ring, the device object's buffer
    // and the device are full. Between attempts, round trips through the
    // port's I/O thread let its device object read what it still can.
    const QByteArray chunk(1024, 'x');
    int quietRounds = 0;
    QDeadlineTimer deadline(20000);
    while (quietRounds < 3 && !deadline.hasExpired()) {
        port.flushOutBuffer();
        port.flushOutBuffer();
        bool wrote = false;
        while (::write(pty.master(), chunk.constData(), size_t(chunk.size())) > 0)
            wrote = true;
        const bool full = !wrote && port.inBuffUsed() == TApdComPort::kRingSize;
        quietRounds = full ? quietRounds + 1 : 0;
    }
    QCOMPARE(quietRounds, 3);
    pty.closeMaster();

    int code = 0;
    QString text;
    try {
        port.setBaud(19200);
    } catch (const EAPDException &e) {
        code = e.code();
        text = e.text();
    }
    QCOMPARE(code, -2);
    QVERIFY2(text.contains(QLatin1String("19200")), qPrintable(text));
    QCOMPARE(port.baud(), 9600);
}

void TestComPort::handlersShareBytesAndMostEagerConsumes()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder three(port, 3), one(port, 1), none(port, 0);
    port.registerHandler(&three);
    port.registerHandler(&one);
    port.registerHandler(&none);
    const QByteArray stream = pattern(300, 4);
    QVERIFY(pty.writeAll(stream));
    // The eager reader takes 3 per delivery, so it sees the whole stream;
    // the others see the same first bytes of each delivery.
    QTRY_COMPARE(three.data().size(), stream.size());
    QVERIFY(three.data() == stream);
    const QList<QByteArray> eager = three.deliveries();
    const QList<QByteArray> modest = one.deliveries();
    QCOMPARE(modest.size(), eager.size());
    for (int i = 0; i < eager.size(); ++i) {
        QVERIFY(!eager[i].isEmpty());
        QCOMPARE(modest[i], eager[i].left(1));
    }
    QVERIFY(none.data().isEmpty());
    QCOMPARE(none.deliveries().size(), eager.size());
    QTRY_COMPARE(port.inBuffUsed(), 0);
}

// Received bytes go to the matcher set, the terminal pane, the transmitter,
// the lamp controller and then the observers, whatever order they registered
// in; one that leaves and comes back takes its place again.
void TestComPort::handlersServedInRoleOrder()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    std::mutex mx;
    QStringList calls;
    auto taken = [&] {
        std::lock_guard lock(mx);
        return std::exchange(calls, {});
    };
    const std::pair<QString, ConsumerRole> seats[] = {
        {"probe", ConsumerRole::Observer},   {"lamps", ConsumerRole::Lamps},
        {"transmitter", ConsumerRole::Transmitter}, {"terminal", ConsumerRole::Terminal},
        {"matchers", ConsumerRole::Matchers}, {"tap", ConsumerRole::Observer},
    };
    std::vector<std::unique_ptr<Recorder>> handlers;
    for (const auto &[name, role] : seats) {
        handlers.push_back(std::make_unique<Recorder>(port));
        handlers.back()->hook = [&, name](PortEvent kind, int) {
            std::lock_guard lock(mx);
            if (kind == PortEvent::Data)
                calls << name;
        };
        port.registerHandler(handlers.back().get(), role);
    }
    const QStringList order{"matchers", "terminal", "transmitter", "lamps", "probe", "tap"};
    QVERIFY(pty.writeAll("a"));
    QStringList seen;
    QTRY_COMPARE((seen += taken()).size(), order.size());
    QCOMPARE(seen, order);

    Recorder *terminal = handlers[3].get();
    port.deregisterHandler(terminal);
    port.registerHandler(terminal, ConsumerRole::Terminal);
    QVERIFY(pty.writeAll("b"));
    seen.clear();
    QTRY_COMPARE((seen += taken()).size(), order.size());
    QCOMPARE(seen, order);
}

void TestComPort::readingOutsideDeliveryConsumes()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    QVERIFY(pty.writeAll("abc"));
    QTRY_COMPARE(port.inBuffUsed(), 3);
    QVERIFY(port.charReady());
    QCOMPARE(port.getChar(), 'a');
    QCOMPARE(port.inBuffUsed(), 2);
    char rest[8];
    QCOMPARE(port.getBlock(rest, 8), 2);
    QCOMPARE(QByteArray(rest, 2), QByteArray("bc"));
    QVERIFY(!port.charReady());
    QCOMPARE(codeOf([&] { port.getChar(); }), -2);
}

void TestComPort::handlerMayDeregisterItself()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder quitter(port, 0), stayer(port);
    quitter.hook = [&](PortEvent, int) { port.deregisterHandler(&quitter); };
    port.registerHandler(&quitter);
    port.registerHandler(&stayer);
    QVERIFY(pty.writeAll("first"));
    QTRY_COMPARE(stayer.data(), QByteArray("first"));
    QVERIFY(pty.writeAll("second"));
    QTRY_COMPARE(stayer.data(), QByteArray("firstsecond"));
    QCOMPARE(quitter.deliveries().size(), 1);
}

void TestComPort::timersFireAfterMoreThanTheirTicks_data()
{
    QTest::addColumn<int>("ticks");
    QTest::newRow("0 ticks") << 0;
    QTest::newRow("1 tick") << 1;
    QTest::newRow("4 ticks") << 4;
}

void TestComPort::timersFireAfterMoreThanTheirTicks()
{
    QFETCH(int, ticks);
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder rec(port);
    port.registerHandler(&rec);
    const int timer = port.addTimerTrigger();
    const int later = port.addTimerTrigger();
    QVERIFY(timer > 0 && later > 0 && timer != later);
    QVERIFY(port.timerTicksRemaining(-timer) < 0);
    QCOMPARE(port.timerTicksRemaining(timer), 0);

    const quint32 armed = TickCount();
    port.setTimerTrigger(timer, ticks, true);
    QVERIFY(port.timerTicksRemaining(timer) <= ticks);
    QTRY_COMPARE(rec.events(timer).size(), 1);
    const Recorder::Event fired = rec.events(timer).first();
    QCOMPARE(fired.kind, PortEvent::Timer);
    QVERIFY2(fired.tick - armed > quint32(ticks), qPrintable(QString::number(fired.tick - armed)));
    QCOMPARE(port.timerTicksRemaining(timer), 0);
    // One-shot: it stays quiet while a longer timer runs out.
    port.setTimerTrigger(later, ticks + 2, true);
    QTRY_COMPARE(rec.events(later).size(), 1);
    QCOMPARE(rec.events(timer).size(), 1);
}

void TestComPort::statusTriggersWaitForTheirCondition()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder rec(port);
    port.registerHandler(&rec);
    const int sent = port.addStatusTrigger(StatusKind::OutSent);
    const int drained = port.addStatusTrigger(StatusKind::OutUsed);
    const int roomy = port.addStatusTrigger(StatusKind::OutFree);
    const int cts = port.addStatusTrigger(StatusKind::ModemChange);
    const int timer = port.addTimerTrigger();

    const int hold = ::open(QFile::encodeName(pty.slave()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(hold >= 0);
    QCOMPARE(::tcflow(hold, TCOOFF), 0);
    port.setStatusTrigger(sent, 0, true);
    port.setStatusTrigger(cts, mlCTS, true);
    port.setTimerTrigger(timer, 2, true);
    QTRY_COMPARE(rec.events(timer).size(), 1);
    QVERIFY(rec.events(sent).isEmpty()); // nothing was sent yet

    port.putString(pattern(3000, 5));
    QTRY_COMPARE(rec.events(sent).size(), 1);
    port.setStatusTrigger(drained, 0, true);
    port.setStatusTrigger(roomy, TApdComPort::kOutSize, true);
    port.setTimerTrigger(timer, 2, true);
    QTRY_COMPARE(rec.events(timer).size(), 2);
    QVERIFY(rec.events(drained).isEmpty()); // held: not drained
    QVERIFY(rec.events(roomy).isEmpty());

    QCOMPARE(::tcflow(hold, TCOON), 0);
    QCOMPARE(pty.read(3000).size(), 3000);
    QTRY_COMPARE(rec.events(drained).size(), 1);
    QTRY_COMPARE(rec.events(roomy).size(), 1);
    QCOMPARE(port.outBuffUsed(), 0);
    QVERIFY(rec.events(cts).isEmpty()); // a pty has no lines to change
    ::close(hold);
}

void TestComPort::triggerSlotsRunOut()
{
    TApdComPort port;
    QList<int> handles;
    for (int i = 0; i < TApdComPort::kMaxTriggers; ++i)
        handles.append(i % 2 ? port.addTimerTrigger() : port.addStatusTrigger(StatusKind::OutFree));
    QVERIFY(std::all_of(handles.begin(), handles.end(), [](int h) { return h > 0; }));
    QVERIFY(port.addTimerTrigger() < 0);
    port.removeTrigger(handles.first());
    QVERIFY(port.addTimerTrigger() > 0);
}

void TestComPort::runOnUiServedInsideNestedWait()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder rec(port);
    std::atomic<bool> inDelay{false};
    std::atomic<bool> ran{false}, ranInsideDelay{false}, returned{false};
    QThread *ranOn = nullptr;
    rec.hook = [&](PortEvent kind, int) {
        if (kind != PortEvent::Data)
            return;
        returned = port.runOnUi(
            [&] {
                ranOn = QThread::currentThread();
                ranInsideDelay = bool(inDelay);
                ran = true;
            },
            -1);
    };
    port.registerHandler(&rec);
    QVERIFY(pty.writeAll("x"));
    inDelay = true;
    for (int i = 0; i < 200 && !ran; ++i)
        DelayTicks(2, true);
    inDelay = false;
    QVERIFY(ran);
    QVERIFY(ranInsideDelay);
    QCOMPARE(ranOn, QThread::currentThread());
    QTRY_VERIFY(returned);
}

void TestComPort::closeInsideHandler_data()
{
    QTest::addColumn<bool>("viaHandOver");
    QTest::newRow("on the dispatch thread") << false;
    QTest::newRow("inside a hand-over to the UI thread") << true;
}

void TestComPort::closeInsideHandler()
{
    QFETCH(bool, viaHandOver);
    Pty pty;
    QVERIFY(pty.ok());
    UserLog users; // outlives the port, whose close still tells it
    TApdComPort port;
    port.addPortUser(&users);
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder closer(port, 0);
    std::atomic<bool> handlerReturned{false};
    closer.hook = [&](PortEvent kind, int) {
        if (kind != PortEvent::Data)
            return;
        if (viaHandOver)
            port.runOnUi([&] { port.setOpen(false); }, -1);
        else
            port.setOpen(false);
        handlerReturned = true;
    };
    port.registerHandler(&closer);
    QVERIFY(pty.writeAll("close"));
    QTRY_VERIFY(handlerReturned);
    QVERIFY(!port.isOpen());
    QCOMPARE(users.calls, (QList<bool>{true, false}));

    // The port reopens and works; the old dispatch thread is gone for good.
    port.deregisterHandler(&closer);
    Recorder reader(port);
    port.registerHandler(&reader);
    port.setOpen(true);
    QVERIFY(pty.writeAll("again"));
    QTRY_COMPARE(reader.data(), QByteArray("again"));
    QCOMPARE(closer.deliveries().size(), 1);
    port.setOpen(false);
}

void TestComPort::closeCancelsHandOverNotStarted()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder rec(port);
    std::atomic<bool> asking{false}, ran{false}, result{true};
    rec.hook = [&](PortEvent kind, int) {
        if (kind != PortEvent::Data)
            return;
        asking = true;
        result = port.runOnUi([&] { ran = true; }, -1);
    };
    port.registerHandler(&rec);
    QVERIFY(pty.writeAll("x"));
    // Wait without handling events, so the hand-over cannot start.
    QDeadlineTimer deadline(10000);
    while (!asking && !deadline.hasExpired())
        std::this_thread::yield();
    QVERIFY(asking);
    port.setOpen(false); // must not wait for the hand-over
    QVERIFY(!port.isOpen());
    QVERIFY(!result);
    QTest::qWait(0);
    QVERIFY(!ran);
}

void TestComPort::vanishedDeviceClosesPort()
{
    Pty pty;
    QVERIFY(pty.ok());
    UserLog users; // outlives the port, whose close still tells it
    TApdComPort port;
    port.addPortUser(&users);
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    Recorder rec(port);
    port.registerHandler(&rec);
    QVERIFY(pty.writeAll("hi"));
    QTRY_COMPARE(rec.data(), QByteArray("hi"));

    QSignalSpy lost(&port, &TApdComPort::deviceLost);
    pty.closeMaster();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
    QVERIFY(lost.first().first().toString().contains(pty.slave()));
    QVERIFY(!port.isOpen());
    QCOMPARE(users.calls, (QList<bool>{true, false}));
    QCOMPARE(codeOf([&] { port.putString("x"); }), -2007);
    QCOMPARE(lost.size(), 1);
}

// The device goes away, and before the loss is handled on this thread the
// program closes the port and opens it on another device: the late notice of
// the old session leaves the new one open. Until the close, writes to the
// lost device are refused.
void TestComPort::lossOfAnEarlierSessionLeavesThePortOpen()
{
    Pty gone, next;
    QVERIFY(gone.ok() && next.ok());
    TApdComPort port;
    QSignalSpy lost(&port, &TApdComPort::deviceLost);
    port.setDevicePath(gone.slave());
    port.setOpen(true);
    gone.closeMaster();
    // Events are not handled here, so nothing closes the port meanwhile.
    QDeadlineTimer deadline(10000);
    int code = 0;
    while ((code = codeOf([&] { port.putString("x"); })) != -2007 && !deadline.hasExpired())
        std::this_thread::yield();
    QCOMPARE(code, -2007);
    QVERIFY(port.isOpen());

    port.setOpen(false); // the old session's notice is queued by now
    port.setDevicePath(next.slave());
    port.setOpen(true);
    QCoreApplication::sendPostedEvents();
    QVERIFY(port.isOpen());
    QCOMPARE(lost.size(), 0);
    port.putString("next");
    QCOMPARE(next.read(4), QByteArray("next"));
}

// A flush can empty the input between the device signalling data and the
// read that follows; the read then finds nothing, which is no lost device.
void TestComPort::inputFlushedUnderAFloodIsNoLostDevice()
{
    Pty pty;
    QVERIFY(pty.ok());
    TApdComPort port;
    port.setDevicePath(pty.slave());
    port.setOpen(true);
    QSignalSpy lost(&port, &TApdComPort::deviceLost);
    std::atomic<bool> flooding = true;
    std::jthread flood([&] {
        // Bytes at about a line's pace: the input often runs dry.
        while (flooding) {
            pty.writeAll("x");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int i = 0; i < 3000 && lost.isEmpty(); ++i) {
        port.flushInBuffer();
        QCoreApplication::processEvents();
    }
    flooding = false;
    flood.join();
    QCOMPARE(lost.size(), 0);
    QVERIFY(port.isOpen());
    // And the port still reads.
    Recorder rec(port);
    port.registerHandler(&rec);
    QVERIFY(pty.writeAll("end"));
    QTRY_VERIFY(rec.data().endsWith("end"));
}

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
