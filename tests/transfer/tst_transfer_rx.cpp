// End to end: the transfer front on the serial port service sends files over
// an emulated cable of pseudo-terminals to lrzsz's rx or python3-xmodem,
// independent XModem receivers; the files must arrive unchanged apart from
// the fill of the last block. With line noise or faults made by hand every
// run must either deliver the file unchanged or end with a failure code.

#include "linkemulator.h"
#include "transferrig.h"

#include "link/comport.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <memory>
#include <utility>

using namespace vx;
using namespace vx::test;

namespace {

constexpr int kFinishAfterRxMs = 5000;

struct Outcome {
    QList<int> finishes;
    QList<int> errors;
    int rxExit = -1;
    bool cancelledByTest = false; // the transmitter was left waiting
    QByteArray received;
    quint64 sentToPeer = 0; // bytes the cable delivered to rx
};

// True when `received` is `sent` followed by less than a block of fill.
bool arrivedIntact(const QByteArray &sent, const QByteArray &received)
{
    if (!received.startsWith(sent))
        return false;
    const QByteArray tail = received.mid(sent.size());
    return tail.size() < 1024 && tail.count(char(0x1A)) == tail.size();
}

enum class Receiver { Rx, PythonXmodem };

// Starts the receiver on the peer's end of the cable, writing into
// received.bin in its folder.
void startReceiver(QProcess &process, Receiver receiver, const QString &peer, int timeoutTenths)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (receiver == Receiver::PythonXmodem) {
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(VX_PYXMODEM_RX), peer, QStringLiteral("received.bin")});
        return;
    }
    // rx takes relative output names only: it runs in its folder.
    process.setStandardInputFile(peer);
    process.setStandardOutputFile(peer);
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VX_DRAIN_SHIM));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("rx"), {QStringLiteral("-c"), QStringLiteral("-X"), QStringLiteral("-q"),
                                         QStringLiteral("-t"), QString::number(timeoutTenths),
                                         QStringLiteral("received.bin")});
}

class RxTransfer {
public:
    explicit RxTransfer(const sim::LinkOptions &options, Receiver receiver = Receiver::Rx)
        : m_link(options)
        , m_receiver(receiver)
    {
    }

    // Closes the port under the transfer once that many bytes went through.
    void closePortAfter(qint32 bytes) { m_closeAfterBytes = bytes; }
    // Puts bytes on the cable towards the transmitter, beside rx's own
    // answers, once the transmitter sends that block.
    void injectAtBlock(qint32 block, const QByteArray &bytes)
    {
        m_injectAtBlock = block;
        m_inject = bytes;
    }

    // Sends `content` and waits until both ends are done. A transmitter that
    // still waits for a receiver that has gone is cancelled, so every run
    // ends with a finish code.
    Outcome run(const QByteArray &content, int rxTimeoutTenths, quint32 blockWait = 91)
    {
        Outcome out;
        TApdComPort port; // outlives the front that uses it
        TransferRig rig;
        const QString image = rig.dir.filePath(QStringLiteral("image.bin"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return out;
        file.close();
        rig.front.SetFileMask(image);
        rig.front.SetXYmodemBlockWait(blockWait);

        m_link.start();
        port.setDevicePath(QString::fromStdString(m_link.programPath()));
        port.setBaud(115200);
        port.setOpen(true);
        rig.front.SetComPort(&port);
        rig.front.StartTransmit();

        QTemporaryDir rxDir;
        QProcess rx;
        rx.setWorkingDirectory(rxDir.path());
        const QString peer = QString::fromStdString(m_link.peerPath());
        startReceiver(rx, m_receiver, peer, rxTimeoutTenths);
        if (rx.waitForStarted(10000)) {
            QDeadlineTimer limit(600000);
            while (rx.state() != QProcess::NotRunning && !limit.hasExpired()) {
                QTest::qWait(20);
                if (m_closeAfterBytes > 0 && rig.front.BytesTransferred() >= m_closeAfterBytes && port.isOpen()) {
                    port.setOpen(false);
                    rx.kill();
                }
                if (!m_inject.isEmpty() && rig.front.BlockNumber() >= m_injectAtBlock)
                    injectTowardsTransmitter(peer);
            }
            out.rxExit = rx.exitStatus() == QProcess::NormalExit ? rx.exitCode() : -1;
        }
        QDeadlineTimer grace(kFinishAfterRxMs);
        while (rig.finishes.isEmpty() && !grace.hasExpired())
            QTest::qWait(20);
        if (rig.finishes.isEmpty()) {
            out.cancelledByTest = true;
            rig.front.CancelProtocol();
            QTest::qWait(100);
        }
        port.setOpen(false);
        QTest::qWait(50);
        m_link.stop();
        out.sentToPeer = m_link.stats(sim::Direction::ProgramToPeer).delivered;

        out.finishes = rig.finishes;
        out.errors = rig.errors;
        QFile got(QDir(rxDir.path()).filePath(QStringLiteral("received.bin")));
        if (got.open(QIODevice::ReadOnly))
            out.received = got.readAll();
        return out;
    }

private:
    // What rx's side of the cable writes travels to the transmitter.
    void injectTowardsTransmitter(const QString &peer)
    {
        QFile side(peer);
        if (side.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            side.write(m_inject);
        m_inject.clear();
    }

    sim::LinkEmulator m_link;
    Receiver m_receiver;
    qint32 m_closeAfterBytes = 0;
    qint32 m_injectAtBlock = 0;
    QByteArray m_inject;
};

} // namespace

class TestTransferRx : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("rx")).isEmpty())
            QSKIP("lrzsz rx is not installed");
    }

    void filesArriveUnchanged_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {0, 1, 1024, 1500, 2048, 8192, 16384, 1 << 20})
            QTest::addRow("%d bytes", size) << size;
    }

    void filesArriveUnchanged()
    {
        QFETCH(int, size);
        const QByteArray content = patternContent(size);
        const Outcome out = RxTransfer(sim::LinkOptions{}).run(content, 100);
        QCOMPARE(out.rxExit, 0);
        QVERIFY2(arrivedIntact(content, out.received),
                 qPrintable(QStringLiteral("received %1 bytes").arg(out.received.size())));
        QVERIFY(!out.cancelledByTest);
        QCOMPARE(out.finishes, QList<int>{0});
        QVERIFY(out.errors.isEmpty());
    }

    void portClosedUnderTheTransfer()
    {
        sim::LinkOptions options;
        options.baud = 115200; // paced, so the transfer is still running
        RxTransfer transfer(options);
        transfer.closePortAfter(8 * 1024);
        const Outcome out = transfer.run(patternContent(64 * 1024), 100);
        QVERIFY(!out.cancelledByTest);
        QCOMPARE(out.finishes, QList<int>{-6005});
        QVERIFY(out.errors.isEmpty());
    }

    // A byte of line noise while a block waits for its answer sends no second
    // copy: rx would acknowledge both, and every later answer would belong
    // to the block before the one it is taken for.
    void strayByteSendsNoExtraCopy()
    {
        sim::LinkOptions options;
        options.baud = 115200; // paced, so the byte comes while blocks are on the way
        RxTransfer transfer(options);
        transfer.injectAtBlock(4, "x");
        const QByteArray content = patternContent(16 * 1024);
        const Outcome out = transfer.run(content, 100);
        QCOMPARE(out.rxExit, 0);
        QVERIFY(arrivedIntact(content, out.received));
        QCOMPARE(out.finishes, QList<int>{0});
        QVERIFY(out.errors.isEmpty());
        QCOMPARE(out.sentToPeer, quint64(16 * 1029 + 1)); // each block once, one EOT
    }

    // Faults made by hand on the cable, as a relay makes them, against both
    // receivers: the file arrives whole and the transfer says so, or the
    // transfer ends by itself with a failure.
    void handMadeFaults_data()
    {
        QTest::addColumn<int>("receiver");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("finish");
        for (const auto &[receiver, name] : {std::pair{Receiver::Rx, "rx"}, {Receiver::PythonXmodem, "python3-xmodem"}}) {
            QTest::addRow("%s: answer to block 2 held past the reply wait, a later block damaged once", name)
                << int(receiver) << "held" << 0;
            QTest::addRow("%s: a stray byte just before the ACK of EOT", name) << int(receiver) << "stray" << 0;
        }
        QTest::newRow("rx: the ACK of block 2 lost") << int(Receiver::Rx) << "lost" << 0;
        // It answers every repeat of a block it holds with NAK: the block's
        // copies are bounded, never shortened, and the transfer fails.
        QTest::newRow("python3-xmodem: the ACK of block 2 lost") << int(Receiver::PythonXmodem) << "lost" << -6008;
    }

    void handMadeFaults()
    {
        QFETCH(int, receiver);
        QFETCH(QString, fault);
        QFETCH(int, finish);
        if (Receiver(receiver) == Receiver::PythonXmodem
            && QProcess::execute(QStringLiteral("/usr/bin/python3"), {"-c", "import xmodem"}) != 0)
            QSKIP("python3-xmodem is not installed");
        constexpr int kBlocks = 5;
        constexpr std::uint64_t kFrame = 1029;
        sim::LinkOptions options;
        options.baud = 115200;
        auto eotSent = std::make_shared<std::atomic<bool>>(false);
        auto strayGiven = std::make_shared<std::atomic<bool>>(false);
        if (fault == "held" || fault == "lost") {
            // Held, the receiver answers both copies of block 2 and the two
            // answers come together.
            const bool lost = fault == "lost";
            options.fault = [lost](sim::Direction direction, std::uint64_t index, char byte) {
                if (direction == sim::Direction::PeerToProgram && index == 2)
                    return lost ? sim::ByteFault{}
                                : sim::ByteFault{std::string(1, byte), std::chrono::milliseconds(6000)};
                if (direction == sim::Direction::ProgramToPeer && index == kBlocks * kFrame + 100)
                    return sim::ByteFault{std::string(1, char(~byte))};
                return sim::ByteFault{std::string(1, byte)};
            };
        } else {
            options.fault = [eotSent, strayGiven](sim::Direction direction, std::uint64_t index, char byte) {
                if (direction == sim::Direction::ProgramToPeer && index == kBlocks * kFrame && byte == 0x04)
                    *eotSent = true;
                if (direction == sim::Direction::PeerToProgram && *eotSent && byte == 0x06 && !strayGiven->exchange(true))
                    return sim::ByteFault{std::string("\x11\x06")};
                return sim::ByteFault{std::string(1, byte)};
            };
        }
        const QByteArray content = patternContent(fault == "stray" ? kBlocks * 1024 : 5000);
        const Outcome out = RxTransfer(options, Receiver(receiver)).run(content, 100);
        if (fault == "stray")
            QVERIFY(*strayGiven);
        QCOMPARE(out.finishes, QList<int>{finish});
        QVERIFY(!out.cancelledByTest);
        if (finish != 0) {
            QCOMPARE(out.errors, QList<int>{finish});
            return;
        }
        QCOMPARE(out.rxExit, 0);
        QVERIFY2(arrivedIntact(content, out.received),
                 qPrintable(QStringLiteral("received %1 bytes").arg(out.received.size())));
        QVERIFY(out.errors.isEmpty());
    }

    void noisyLineNeverReportsAWrongFileAsSent_data()
    {
        QTest::addColumn<double>("corrupt");
        QTest::addColumn<double>("drop");
        QTest::addColumn<quint64>("seed");
        for (quint64 seed : {1, 2, 3})
            QTest::addRow("corrupted bytes, seed %llu", seed) << 0.0004 << 0.0 << seed;
        for (quint64 seed : {4, 5})
            QTest::addRow("lost and corrupted bytes, seed %llu", seed) << 0.0002 << 0.0002 << seed;
    }

    void noisyLineNeverReportsAWrongFileAsSent()
    {
        QFETCH(double, corrupt);
        QFETCH(double, drop);
        QFETCH(quint64, seed);
        sim::LinkOptions options;
        options.corrupt = corrupt;
        options.drop = drop;
        options.seed = seed;
        const QByteArray content = patternContent(12 * 1024 + 100);
        QElapsedTimer clock;
        clock.start();
        // rx answers a damaged block only after 1 s of silence, and again
        // after every further second. The transmitter's reply wait of 27 ticks
        // (about 1.5 s) falls between those answers: a wait that ran out with
        // them would send a block twice while its answer is on the way, and
        // the second answer would then be taken for the next block's. No
        // XModem sender can tell such an answer from a fresh one.
        const Outcome out = RxTransfer(options).run(content, 10, 27);
        QCOMPARE(out.finishes.size(), 1);
        const int code = out.finishes.first();
        qInfo("finish %d, rx exit %d, %lld bytes received, %lld ms", code, out.rxExit,
              qlonglong(out.received.size()), qlonglong(clock.elapsed()));
        if (code == 0)
            QVERIFY2(arrivedIntact(content, out.received), "success reported for a damaged file");
        else
            QVERIFY(code < 0);
    }
};

QTEST_GUILESS_MAIN(TestTransferRx)
#include "tst_transfer_rx.moc"
