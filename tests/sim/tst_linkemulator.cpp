// The link emulator relays bytes between its two pseudo-terminals intact,
// damages them at the requested rate, keeps the pace of a real line, and
// can log when each byte arrived.

#include "linepacer.h"
#include "linkemulator.h"
#include "ptyclient.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <thread>

using namespace vx::sim;
using vx::test::PtyClient;

namespace {

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char &c : data)
        c = char(gen.bounded(256));
    return data;
}

// Writes from a thread of its own, so the reader is never blocked by a
// writer waiting for room.
QByteArray transfer(PtyClient &from, PtyClient &to, const QByteArray &data, int expected)
{
    std::thread writer([&] { from.write(data); });
    const QByteArray got = to.read(expected, 60000);
    writer.join();
    return got;
}

} // namespace

class TestLinkEmulator : public QObject {
    Q_OBJECT

private slots:
    void relaysIntactBothWays();
    void survivesProgramReopening();
    void damagesAboutTheRequestedFraction_data();
    void damagesAboutTheRequestedFraction();
    void pacesAtTheLineRate_data();
    void pacesAtTheLineRate();
    void handsOverInSlicesNeverAheadOfTheLine_data();
    void handsOverInSlicesNeverAheadOfTheLine();
    void programRunsUntilTold_data();
    void programRunsUntilTold();
};

void TestLinkEmulator::relaysIntactBothWays()
{
    LinkEmulator link({});
    link.start();
    PtyClient program(link.programPath());
    PtyClient peer(link.peerPath());
    const QByteArray out = randomBytes(100000, 1);
    const QByteArray back = randomBytes(30000, 2);
    QCOMPARE(transfer(program, peer, out, int(out.size())), out);
    QCOMPARE(transfer(peer, program, back, int(back.size())), back);
    QTRY_COMPARE(link.stats(Direction::ProgramToPeer).delivered, quint64(out.size()));
    // The relay counts a byte after writing it: the count may trail the data.
    QTRY_COMPARE(link.stats(Direction::PeerToProgram).delivered, quint64(back.size()));
}

void TestLinkEmulator::survivesProgramReopening()
{
    LinkEmulator link({});
    link.start();
    PtyClient peer(link.peerPath());
    for (const QByteArray &word : {QByteArray("first"), QByteArray("second")}) {
        PtyClient program(link.programPath());  // opened, used, closed each time
        QVERIFY(program.write(word));
        QCOMPARE(peer.read(int(word.size())), word);
        QVERIFY(peer.write(word.toUpper()));
        QCOMPARE(program.read(int(word.size())), word.toUpper());
    }
}

void TestLinkEmulator::damagesAboutTheRequestedFraction_data()
{
    QTest::addColumn<double>("corrupt");
    QTest::addColumn<double>("drop");
    QTest::newRow("5% changed") << 0.05 << 0.0;
    QTest::newRow("5% lost") << 0.0 << 0.05;
    QTest::newRow("2% changed, 2% lost") << 0.02 << 0.02;
}

void TestLinkEmulator::damagesAboutTheRequestedFraction()
{
    QFETCH(double, corrupt);
    QFETCH(double, drop);
    const int size = 20000;
    const QByteArray data = randomBytes(size, 7);

    // Runs one emulator with the seed and returns what came through.
    const auto run = [&](quint64 seed, DirectionStats &stats) -> QByteArray {
        LinkEmulator link({0, false, corrupt, drop, seed});
        link.start();
        PtyClient program(link.programPath());
        PtyClient peer(link.peerPath());
        std::thread writer([&] { program.write(data); });
        // Reads until every byte is accounted for: delivered and read, or lost.
        QByteArray got;
        QDeadlineTimer deadline(60000);
        do {
            got += peer.read(size - int(got.size()), 100);
            stats = link.stats(Direction::ProgramToPeer);
        } while (!(stats.delivered + stats.dropped == quint64(size) && quint64(got.size()) == stats.delivered)
                 && !deadline.hasExpired());
        writer.join();
        return got;
    };
    DirectionStats stats, again, other;
    const QByteArray got = run(11, stats);
    QCOMPARE(quint64(got.size()), quint64(size) - stats.dropped);

    // Both counts land near their expectation (margins of many deviations).
    const auto near = [&](quint64 count, double p) {
        return count >= quint64(p * size * 0.6) && count <= quint64(p * size * 1.4);
    };
    QVERIFY2(near(stats.corrupted, corrupt), QByteArray::number(stats.corrupted));
    QVERIFY2(near(stats.dropped, drop), QByteArray::number(stats.dropped));

    if (drop == 0.0) {  // aligned: every changed byte really differs
        int differing = 0;
        for (int i = 0; i < size; ++i)
            differing += got[i] != data[i];
        QCOMPARE(quint64(differing), stats.corrupted);
    }
    if (corrupt == 0.0) {  // what came is what was sent, minus the lost bytes
        int at = 0;
        for (char c : got) {
            while (at < size && data[at] != c)
                ++at;
            QVERIFY(at++ < size);
        }
    }
    // The seed makes the damage reproducible.
    QCOMPARE(run(11, again), got);
    QVERIFY(run(12, other) != got);
}

void TestLinkEmulator::pacesAtTheLineRate_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("programSpeed");  // what the program sets on its end
    QTest::addColumn<int>("size");
    QTest::newRow("9600 fixed") << 9600 << false << 115200 << 4800;
    QTest::newRow("following the program's 4800") << 115200 << true << 4800 << 600;
}

void TestLinkEmulator::pacesAtTheLineRate()
{
    QFETCH(int, baud);
    QFETCH(bool, follow);
    QFETCH(int, programSpeed);
    QFETCH(int, size);
    LinkEmulator link({baud, follow, 0.0, 0.0, 1, true});
    link.start();
    PtyClient program(link.programPath(), programSpeed);
    PtyClient peer(link.peerPath());
    const int lineSpeed = follow ? programSpeed : baud;
    const QByteArray data = randomBytes(size, 3);
    const qint64 lineMs = qint64(size) * 10 * 1000 / lineSpeed;

    // Lower bound only: ten bit times per byte, less a margin for clock reads.
    for (const bool outbound : {true, false}) {
        QElapsedTimer clock;
        clock.start();
        const QByteArray got = outbound ? transfer(program, peer, data, size) : transfer(peer, program, data, size);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(got, data);
        QVERIFY2(elapsed >= lineMs * 98 / 100, QByteArray::number(elapsed));

        // The wire log holds the same bytes, stamped at the line's pace. The
        // relay logs a write after it returned, so the last bytes may reach
        // the log a moment after they reached the peer.
        const Direction direction = outbound ? Direction::ProgramToPeer : Direction::PeerToProgram;
        QTRY_VERIFY(link.wireLog(direction).size() >= size_t(size));
        const std::vector<WireByte> log = link.wireLog(direction);
        QByteArray logged;
        for (const WireByte &b : log)
            logged += b.byte;
        QCOMPARE(logged, data);
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(log.back().at - log.front().at);
        QVERIFY2(span.count() >= lineMs * 95 / 100, QByteArray::number(qint64(span.count())));
    }
}

void TestLinkEmulator::handsOverInSlicesNeverAheadOfTheLine_data()
{
    QTest::addColumn<int>("bitsPerSecond");
    QTest::addColumn<int>("bytes");
    QTest::newRow("a block at 115200") << 115200 << 1029;
    // Long enough that rounding added byte by byte would show.
    QTest::newRow("an image at 115200") << 115200 << 256 * 1024;
    QTest::newRow("a banner at 9600") << 9600 << 120;
    QTest::newRow("one byte at 9600") << 9600 << 1;
}

// The schedule the relay follows for a run of bytes read at once: when each
// byte is due and when the relay wakes to hand the due ones over.
void TestLinkEmulator::handsOverInSlicesNeverAheadOfTheLine()
{
    QFETCH(int, bitsPerSecond);
    QFETCH(int, bytes);
    using Clock = LinePacer::Clock;
    using std::chrono::nanoseconds;
    constexpr qint64 kNsPerSecond = 1000000000;
    const auto ns = [](Clock::duration d) { return qint64(std::chrono::duration_cast<nanoseconds>(d).count()); };
    // Off any slice boundary, as a real moment is.
    const Clock::time_point start(nanoseconds(123456789));

    LinePacer line;
    line.wait(start, {});
    std::vector<Clock::time_point> due;
    for (int i = 0; i < bytes; ++i)
        due.push_back(line.next(bitsPerSecond));

    // A UART's gaps: ten bit times between the ends of two bytes, to the nanosecond.
    const qint64 byteNs = 10 * kNsPerSecond / bitsPerSecond;
    for (size_t i = 1; i < due.size(); ++i) {
        const qint64 gap = ns(due[i] - due[i - 1]);
        QVERIFY2(gap == byteNs || gap == byteNs + 1, qPrintable(QString::number(gap)));
    }

    size_t delivered = 0;
    int wakes = 0;
    Clock::time_point previous;
    while (delivered < due.size()) {
        const Clock::time_point at = LinePacer::handOver(due[delivered], due.back());
        // A busy line is served once per slice, not once per byte; only the
        // end of the run may come sooner.
        if (wakes > 0 && at != due.back())
            QVERIFY2(at - previous >= LinePacer::Slice,
                     qPrintable(QString::number(ns(at - previous))));
        while (delivered < due.size() && due[delivered] <= at)
            ++delivered;
        // Never more bytes than the line carries from the start to this moment.
        const qint64 allowed = ns(at - start) * bitsPerSecond / (10 * kNsPerSecond);
        QVERIFY2(qint64(delivered) <= allowed, qPrintable(QStringLiteral("%1 > %2").arg(delivered).arg(allowed)));
        previous = at;
        ++wakes;
    }
    // The last byte is handed over when it has arrived, not a slice later, so
    // the run takes exactly the line's time: the average rate is the line's.
    const qint64 lineNs = (qint64(bytes) * 10 * kNsPerSecond + bitsPerSecond - 1) / bitsPerSecond;
    QCOMPARE(ns(previous - start), lineNs);
    QVERIFY2(wakes <= lineNs / ns(LinePacer::Slice) + 2, qPrintable(QString::number(wakes)));
}

void TestLinkEmulator::programRunsUntilTold_data()
{
    QTest::addColumn<bool>("terminate");  // else standard input closes
    QTest::addColumn<bool>("namedEnds");
    QTest::newRow("input closes") << false << false;
    QTest::newRow("SIGTERM, named ends") << true << true;
}

void TestLinkEmulator::programRunsUntilTold()
{
    QFETCH(bool, terminate);
    QFETCH(bool, namedEnds);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString names[2] = {dir.filePath("program"), dir.filePath("peer")};
    QStringList args {"--baud", "115200", "--seed", "5"};
    if (namedEnds)
        args << "--ends" << names[0] + ',' + names[1];
    QProcess emu;
    emu.start(QStringLiteral(VX_LINKEMU_PATH), args);
    QVERIFY(emu.waitForStarted());
    QString ends[2];
    for (QString &end : ends) {
        while (!emu.canReadLine())
            QVERIFY(emu.waitForReadyRead(10000));
        end = QString::fromLocal8Bit(emu.readLine()).trimmed();
    }
    if (namedEnds) {
        QCOMPARE(QFileInfo(names[0]).symLinkTarget(), ends[0]);
        QCOMPARE(QFileInfo(names[1]).symLinkTarget(), ends[1]);
    }
    {
        PtyClient program(ends[0].toStdString());
        PtyClient peer(ends[1].toStdString());
        QVERIFY(program.write("ping"));
        QCOMPARE(peer.read(4), QByteArray("ping"));
    }
    if (terminate)
        ::kill(pid_t(emu.processId()), SIGTERM);
    else
        emu.closeWriteChannel();
    QVERIFY(emu.waitForFinished(10000));
    QCOMPARE(emu.exitStatus(), QProcess::NormalExit);
    QCOMPARE(emu.exitCode(), 0);
    QVERIFY(emu.readAllStandardError().contains("program->peer: 4 bytes delivered"));
    QVERIFY(!QFileInfo::exists(names[0]) && !QFileInfo(names[0]).isSymLink());
}

QTEST_GUILESS_MAIN(TestLinkEmulator)
#include "tst_linkemulator.moc"
