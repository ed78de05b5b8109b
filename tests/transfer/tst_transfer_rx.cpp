// End to end: the transfer front on the serial port service sends files over
// an emulated cable of pseudo-terminals to lrzsz's rx, an independent XModem
// receiver; the files must arrive unchanged apart from the fill of the last
// block. With line noise every run must either deliver the file unchanged
// or end with a failure code.

#include "linkemulator.h"
#include "transferrig.h"

#include "link/comport.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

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

class RxTransfer {
public:
    explicit RxTransfer(const sim::LinkOptions &options) : m_link(options) {}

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

        // rx takes relative output names only: run it in its folder.
        QTemporaryDir rxDir;
        QProcess rx;
        rx.setWorkingDirectory(rxDir.path());
        const QString peer = QString::fromStdString(m_link.peerPath());
        rx.setStandardInputFile(peer);
        rx.setStandardOutputFile(peer);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VX_DRAIN_SHIM));
        rx.setProcessEnvironment(env);
        rx.start(QStringLiteral("rx"), {QStringLiteral("-c"), QStringLiteral("-X"), QStringLiteral("-q"),
                                        QStringLiteral("-t"), QString::number(rxTimeoutTenths),
                                        QStringLiteral("received.bin")});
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
