// The transfer front on the fake port: starting, the ways a start fails,
// cancelling, the values a status display reads, and the file search.

#include "transferrig.h"

#include "transfer/fileaccess_p.h"
#include "core/messages.h"

#include <QDir>
#include <QtTest>

using namespace vx;
using namespace vx::test;

namespace {

class RecordingDisplay : public TApdAbstractStatus {
public:
    void UpdateDisplay(bool first, bool last) override { calls.append({first, last}); }
    QList<QPair<bool, bool>> calls;
};

// A display that is a window, destroyed before the front.
class ObjectDisplay : public QObject, public RecordingDisplay {};

// Records how much output had left the port whenever received bytes reach it.
class OutputProbe : public PortHandler {
public:
    explicit OutputProbe(const FakePort &port)
        : m_port(port)
    {
    }
    void portEvent(PortEvent kind, int, int) override
    {
        if (kind == PortEvent::Data)
            sentBefore.append(m_port.written().size());
    }
    QList<qsizetype> sentBefore;

private:
    const FakePort &m_port;
};

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void noProtocolDoesNothing()
    {
        FakePort port;
        TApdProtocol front;
        front.SetComPort(&port);
        int events = 0;
        front.OnProtocolError = front.OnProtocolFinish = [&](int) { ++events; };
        front.SetFileMask(QStringLiteral("/nonexistent/file"));
        front.StartTransmit();
        port.pump();
        QCOMPARE(events, 0);
        QVERIFY(port.written().isEmpty());
    }

    void startWithoutPortThrows()
    {
        TApdProtocol front;
        front.SetProtocolType(ptXmodem1K);
        int events = 0;
        front.OnProtocolError = front.OnProtocolFinish = [&](int) { ++events; };
        try {
            front.StartTransmit();
            QFAIL("no exception");
        } catch (const EAPDException &e) {
            QCOMPARE(e.code(), -1005);
            QCOMPARE(e.text(), QStringLiteral("ComPort component not assigned"));
        }
        QCOMPARE(events, 0);
    }

    // Failures found at the start: the error event (when there is one) comes
    // inside StartTransmit, the finish only later from the event queue.
    void startFailures_data()
    {
        QTest::addColumn<QString>("mask"); // relative to the rig's folder
        QTest::addColumn<bool>("portOpen");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("errorEvent");
        QTest::addColumn<bool>("handlerNamesNoFile"); // the owner's next-file handler answers instead of the mask
        QTest::newRow("port closed") << "image.bin" << false << int(ptXmodem1K) << -103 << false << false;
        QTest::newRow("missing file") << "missing.bin" << true << int(ptXmodem1K) << -2 << true << false;
        QTest::newRow("missing directory") << "nodir/image.bin" << true << int(ptXmodem1K) << -6004 << true << false;
        QTest::newRow("no file matches") << "*.chk" << true << int(ptXmodem1K) << -6003 << true << false;
        QTest::newRow("empty mask") << "" << true << int(ptXmodem1K) << -6002 << true << false;
        QTest::newRow("directory named as the file") << "sub" << true << int(ptXmodem1K) << -2 << true << false;
        QTest::newRow("protocol not built in") << "image.bin" << true << int(ptZmodem) << -6015 << true << false;
        QTest::newRow("next-file handler names no file") << "image.bin" << true << int(ptXmodem1K) << -6003 << true << true;
    }

    void startFailures()
    {
        QFETCH(QString, mask);
        QFETCH(bool, portOpen);
        QFETCH(int, type);
        QFETCH(int, code);
        QFETCH(bool, errorEvent);
        QFETCH(bool, handlerNamesNoFile);
        TransferRig rig;
        rig.makeFile(100);
        if (handlerNamesNoFile)
            rig.front.OnProtocolNextFile = [](QString &name) { name.clear(); };
        QVERIFY(QDir(rig.dir.path()).mkdir(QStringLiteral("sub")));
        rig.front.SetFileMask(mask.isEmpty() ? QString() : rig.dir.filePath(mask));
        rig.port.setOpen(portOpen);
        rig.front.SetProtocolType(TProtocolType(type));
        rig.front.StartTransmit();

        QCOMPARE(rig.errors, errorEvent ? QList<int>{code} : QList<int>{});
        QVERIFY(rig.finishes.isEmpty());
        QVERIFY(!rig.front.InProgress());
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{code});
        QCOMPARE(int(rig.front.ProtocolError()), code);
        QVERIFY(rig.port.written().isEmpty());
    }

    void missingFileMessage() { QCOMPARE(ErrorMsg(-2), QStringLiteral("File not found")); }

    // Cancelling and a port that closes both end with -6005 and no error
    // event; only the cancel can still send the cancel sequence.
    void cancelEndsTransfer_data()
    {
        QTest::addColumn<bool>("closePort");
        QTest::newRow("cancel") << false;
        QTest::newRow("port closed") << true;
    }

    void cancelEndsTransfer()
    {
        QFETCH(bool, closePort);
        TransferRig rig;
        rig.makeFile(3000);
        rig.start();
        rig.port.feed("C");
        rig.port.feed("\x06");
        rig.port.takeWritten();
        QVERIFY(rig.front.InProgress());
        if (closePort)
            rig.port.setOpen(false);
        else
            rig.front.CancelProtocol();
        QVERIFY(!rig.front.InProgress());
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{-6005});
        QVERIFY(rig.errors.isEmpty());
        QVERIFY(!rig.front.CancelledByReceiver());
        QCOMPARE(rig.port.takeWritten(), closePort ? QByteArray() : kCancelSequence);

        // Finished is finished: neither a second cancel nor late bytes count.
        rig.front.CancelProtocol();
        rig.port.setOpen(true);
        rig.port.feed("\x06");
        rig.port.advance(200);
        QCOMPARE(rig.finishes, QList<int>{-6005});
        QVERIFY(rig.port.written().isEmpty());
    }

    // A handler that cancels while the transmitter waits for it on the same
    // thread must not lock up; the cancel follows once the step is done.
    void cancelFromInsideAHandler()
    {
        TransferRig rig;
        rig.makeFile(3000);
        bool cancelled = false;
        rig.front.OnProtocolStatus = [&](quint16 options) {
            if (!cancelled && options == 0) { // a report from inside the first step
                cancelled = true;
                rig.front.CancelProtocol();
            }
        };
        rig.start();
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{-6005});
        QVERIFY(rig.errors.isEmpty());
    }

    // The transmitter takes its turn with received bytes after the terminal
    // pane and before the lamp controller, though it joins the port last:
    // the receiver's "C" reaches the pane before the first block is sent and
    // the lamps after.
    void transmitterBetweenPaneAndLamps()
    {
        TransferRig rig;
        rig.makeFile(3000);
        OutputProbe lamps(rig.port);
        OutputProbe pane(rig.port);
        rig.port.registerHandler(&lamps, ConsumerRole::Lamps);
        rig.port.registerHandler(&pane, ConsumerRole::Terminal);
        rig.start();
        rig.port.feed("C");
        QCOMPARE(pane.sentBefore, QList<qsizetype>{0});
        QCOMPARE(lamps.sentBefore, QList<qsizetype>{expectedFrame(rig.content, 1, 0, 1024, true).size()});
    }

    void carrierLoss_data()
    {
        QTest::addColumn<bool>("lostBeforeStart");
        QTest::newRow("lost before the start") << true;
        QTest::newRow("lost during the transfer") << false;
    }

    void carrierLoss()
    {
        QFETCH(bool, lostBeforeStart);
        TransferRig rig;
        rig.makeFile(3000);
        rig.front.SetAbortNoCarrier(true);
        rig.port.setDCD(!lostBeforeStart);
        rig.start();
        if (!lostBeforeStart) {
            rig.port.feed("C");
            QVERIFY(rig.front.InProgress());
            rig.port.setDCD(false);
        }
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{-6014});
        QVERIFY(rig.errors.isEmpty());
    }

    // A block that waits whole in the output buffer is not counted; after
    // the last block the count covers whole blocks.
    void bytesTransferred()
    {
        TransferRig rig;
        rig.makeFile(1500);
        rig.port.setAutoDrain(false);
        rig.start();
        QCOMPARE(rig.front.FileLength(), 1500);
        rig.port.feed("C");
        QCOMPARE(rig.port.outBuffUsed(), 1029);
        QCOMPARE(rig.front.BytesTransferred(), 0);
        rig.port.drainOutput();
        rig.port.pump();
        rig.port.feed("\x06");
        QCOMPARE(rig.port.outBuffUsed(), 1029); // block 2 queued, block 1 acknowledged
        QCOMPARE(rig.front.BytesTransferred(), 0);
        QCOMPARE(rig.front.BytesRemaining(), 1500);
        rig.port.drainOutput(6);
        QCOMPARE(rig.front.BytesTransferred(), 1024);
        rig.port.drainOutput();
        rig.port.pump();
        rig.port.feed("\x06");
        QCOMPARE(rig.front.BytesTransferred(), 2048);
        QCOMPARE(rig.front.BytesRemaining(), 0);
        QCOMPARE(rig.front.BlockNumber(), 3);
    }

    // Bytes of a block that is leaving the output buffer: the block counts
    // once fewer than a block length of it waits.
    void bytesTransferredAtABlockBoundary_data()
    {
        QTest::addColumn<int>("sent"); // bytes of block 2 that have left
        QTest::addColumn<int>("counted");
        QTest::newRow("whole block waits") << 0 << 0;
        QTest::newRow("block length waits") << 5 << 5;
        QTest::newRow("one byte less waits") << 6 << 1024;
    }

    void bytesTransferredAtABlockBoundary()
    {
        QFETCH(int, sent);
        QFETCH(int, counted);
        TransferRig rig;
        rig.makeFile(1500);
        rig.port.setAutoDrain(false);
        rig.start();
        rig.port.feed("C");
        rig.port.drainOutput();
        rig.port.pump();
        rig.port.feed("\x06");
        rig.port.drainOutput(sent);
        QCOMPARE(rig.port.outBuffUsed(), 1029 - sent);
        QCOMPARE(rig.front.BytesTransferred(), counted);
    }

    // The estimate's efficiency takes the line turn-around and the framing
    // bytes of every block into account.
    void estimateCountsTheBlockOverhead_data()
    {
        QTest::addColumn<quint32>("turnDelay");
        QTest::addColumn<quint32>("overhead");
        QTest::addColumn<int>("seconds");
        // 1140400 bytes at 11520 cps; 1024-byte blocks.
        QTest::newRow("no turn, no overhead: 100 %") << 0u << 0u << 98;
        QTest::newRow("no turn, 5 bytes a block: 99 %") << 0u << 5u << 100;
        QTest::newRow("no turn, 100 bytes a block: 91 %") << 0u << 100u << 108;
        QTest::newRow("program settings: 8 %") << 1000u << 5u << 1238;
    }

    void estimateCountsTheBlockOverhead()
    {
        QFETCH(quint32, turnDelay);
        QFETCH(quint32, overhead);
        QFETCH(int, seconds);
        TransferRig rig;
        rig.makeFile(10);
        rig.start();
        rig.front.SetTurnDelay(turnDelay);
        rig.front.SetOverhead(overhead);
        QCOMPARE(rig.front.EstimateTransferSecs(1140400), seconds);
    }

    void estimateTransferSecs()
    {
        TransferRig rig;
        rig.makeFile(10);
        QCOMPARE(rig.front.EstimateTransferSecs(0), 0);
        rig.start(); // takes the line speed: 115200 baud, 10 bits a character
        QCOMPARE(rig.front.ActualBPS(), 115200);
        QCOMPARE(rig.front.EstimateTransferSecs(921 * 60), 60); // 921 effective cps
        QCOMPARE(rig.front.EstimateTransferSecs(920), 0);
        QCOMPARE(rig.front.EstimateTransferSecs(0), 0);
    }

    void statusDisplayFollowsTheTransfer()
    {
        TransferRig rig;
        RecordingDisplay display;
        rig.front.SetStatusDisplay(&display);
        QCOMPARE(display.protocol(), static_cast<TransferValues *>(&rig.front));
        rig.makeFile(10);
        rig.start();
        rig.port.feed("C");
        rig.port.feed("\x06");
        rig.port.feed("\x06");
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{0});
        QVERIFY(display.calls.size() >= 3);
        QCOMPARE(display.calls.first(), qMakePair(true, false));
        QCOMPARE(display.calls.last(), qMakePair(false, true));
        QCOMPARE(display.calls.count(qMakePair(true, false)), 1);
        QCOMPARE(display.calls.count(qMakePair(false, true)), 1);
        QCOMPARE(display.calls.size(), rig.statuses.size());
    }

    void displayDestroyedFirstIsLeftAlone()
    {
        auto rig = std::make_unique<TransferRig>();
        auto display = std::make_unique<ObjectDisplay>();
        rig->front.SetStatusDisplay(display.get());
        display.reset();
        rig->makeFile(10);
        rig->start();
        QCOMPARE(rig->statuses.size(), 3); // reports go on without the display
        rig.reset();                       // and the front's end does not touch it
    }

    // The block check follows the receiver's handshake; setting it on a 1K
    // front changes nothing.
    void blockCheckMethod()
    {
        TransferRig rig;
        rig.front.SetBlockCheckMethod(bcmChecksum);
        QCOMPARE(rig.front.BlockCheckMethod(), int(bcmCrc16));
        QCOMPARE(rig.front.ProtocolType(), int(ptXmodem1K));
        rig.makeFile(10);
        rig.start();
        rig.port.feed("\x15");
        QCOMPARE(rig.front.BlockCheckMethod(), int(bcmChecksum));
        rig.port.feed("\x06");
        rig.port.feed("\x06");
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{0});
        QCOMPARE(rig.front.BlockCheckMethod(), int(bcmChecksum));

        TApdProtocol plain;
        plain.SetProtocolType(ptXmodem);
        plain.SetBlockCheckMethod(bcmCrc16);
        QCOMPARE(plain.ProtocolType(), int(ptXmodemCRC));
        QCOMPARE(plain.BlockLength(), 128);
    }

    // While a transfer runs its block check stays as the start set it.
    void blockCheckFixedWhileATransferRuns()
    {
        TransferRig rig;
        rig.makeFile(10);
        rig.front.SetProtocolType(ptXmodemCRC);
        rig.front.StartTransmit();
        QVERIFY(rig.front.InProgress());
        rig.front.SetBlockCheckMethod(bcmChecksum);
        QCOMPARE(rig.front.ProtocolType(), int(ptXmodemCRC));
        QCOMPARE(rig.front.BlockCheckMethod(), int(bcmCrc16));
        rig.port.feed("C");
        QCOMPARE(rig.port.takeWritten(), expectedFrame(rig.content, 1, 0, 128, true));
        rig.port.feed("\x06");
        rig.port.feed("\x06");
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{0});

        rig.front.SetBlockCheckMethod(bcmChecksum); // between transfers it applies
        QCOMPARE(rig.front.ProtocolType(), int(ptXmodem));
    }

    // The finish of a transfer that arrives after the next one started
    // leaves the next one watching its port.
    void lateFinishLeavesTheNextTransferAlone()
    {
        TransferRig rig;
        rig.makeFile(3000);
        rig.start();
        rig.port.feed("C");
        rig.front.CancelProtocol(); // its finish waits in the event queue
        QVERIFY(rig.finishes.isEmpty());
        rig.start();
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{-6005});
        QVERIFY(rig.front.InProgress());
        rig.port.setOpen(false);
        QVERIFY(!rig.front.InProgress());
        rig.port.pump();
        QCOMPARE(rig.finishes, (QList<int>{-6005, -6005}));
    }

    // The status display reads the block length during the handshake wait:
    // a new transfer shows its full block, not the last one sent before.
    void secondTransferStartsWithTheFullBlockLength()
    {
        TransferRig rig;
        rig.makeFile(1024 + 544);
        rig.start();
        rig.port.feed("C");
        rig.port.feed("\x06");
        QCOMPARE(rig.front.BlockLength(), 544);
        rig.port.feed("\x06");
        rig.port.feed("\x06");
        rig.port.pump();
        QCOMPARE(rig.finishes, QList<int>{0});

        rig.start();
        QVERIFY(rig.front.InProgress());
        QCOMPARE(rig.front.BlockLength(), 1024);
    }

    // A fall-back stays when the type is set again; loading the window's
    // settings applies the type's defaults afresh.
    void protocolTypeDefaults()
    {
        TransferRig rig;
        rig.makeFile(10);
        rig.start();
        rig.port.feed("C");
        for (int i = 0; i < 6; ++i)
            rig.port.feed("\x15");
        QCOMPARE(rig.port.takeWritten().right(128 + 2 + 3).left(1), QByteArray("\x01")); // 128-byte block
        rig.front.CancelProtocol();
        rig.port.pump();
        QCOMPARE(rig.front.BlockLength(), 128);
        rig.front.SetProtocolType(ptXmodem1K);
        QCOMPARE(rig.front.BlockLength(), 128);
        rig.front.LoadSettings([](TApdProtocol &p) { p.SetProtocolType(ptXmodem1K); });
        QCOMPARE(rig.front.BlockLength(), 1024);
        QCOMPARE(rig.front.XYmodemBlockWait(), 91u);
        QCOMPARE(rig.front.Overhead(), 5u);
        QCOMPARE(rig.front.TurnDelay(), 1000u);
    }

    void constructionDefaults()
    {
        TApdProtocol front;
        QCOMPARE(front.ProtocolType(), int(ptNoProtocol));
        QCOMPARE(front.FileMask(), QStringLiteral("*.*"));
        QCOMPARE(front.HandshakeWait(), 182u);
        QCOMPARE(front.HandshakeRetry(), 10u);
        QCOMPARE(front.TransmitTimeout(), 1092u);
        QCOMPARE(front.FinishWait(), 364u);
        QCOMPARE(front.TurnDelay(), 0u);
        QCOMPARE(front.Overhead(), 0u);
        QCOMPARE(front.StatusInterval(), 10u);
        QCOMPARE(front.ProgressTimeout(), 1092u);
        QCOMPARE(front.XYmodemBlockWait(), 91u);
        QVERIFY(front.UpcaseFileNames());
        QVERIFY(!front.AbortNoCarrier());
        QCOMPARE(front.BytesTransferred(), 0);
        front.SetFileMask(QString(300, QLatin1Char('x')));
        QCOMPARE(front.FileMask().size(), 255);
    }

    void directorySearch()
    {
        QTemporaryDir dir;
        for (const char *name : {"a.bin", "b.txt", ".hidden", "noext"}) {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub.dir")));
        const QString prefix = dir.path() + QLatin1Char('/');

        DirectorySearch search;
        QStringList found;
        for (auto o = search.findFirst(prefix + "*.*"); o == DirectorySearch::Found; o = search.findNext())
            found.append(search.name());
        found.sort();
        QCOMPARE(found, (QStringList{prefix + ".hidden", prefix + "a.bin", prefix + "b.txt", prefix + "noext"}));
        QCOMPARE(search.findNext(), DirectorySearch::NoMore);

        QCOMPARE(search.findFirst(prefix + "?.bin"), DirectorySearch::Found);
        QCOMPARE(search.name(), prefix + "a.bin");
        QCOMPARE(search.findNext(), DirectorySearch::NoMore);
        QCOMPARE(search.findFirst(prefix + "b.txt"), DirectorySearch::Found);
        QCOMPARE(search.name(), prefix + "b.txt");
        QCOMPARE(search.findFirst(prefix + "*.chk"), DirectorySearch::NoMatch);
        QCOMPARE(search.findFirst(prefix + "c.txt"), DirectorySearch::NotFound);
        QCOMPARE(search.findFirst(prefix + "nodir/*.*"), DirectorySearch::NoDirectory);
    }

    // On this platform * and ? can be part of a file's name: a mask that
    // names an existing file is that file.
    void wildcardCharactersInAnExistingName_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("found");
        QTest::newRow("fw?.chk beside fw1.chk") << QStringList{"fw1.chk", "fw?.chk"} << "fw?.chk" << "fw?.chk";
        QTest::newRow("*.bin beside a.bin") << QStringList{"a.bin", "*.bin"} << "*.bin" << "*.bin";
        QTest::newRow("no such file: a mask") << QStringList{"fw1.chk"} << "fw?.chk" << "fw1.chk";
    }

    void wildcardCharactersInAnExistingName()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, mask);
        QFETCH(QString, found);
        QTemporaryDir dir;
        for (const QString &name : files) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        DirectorySearch search;
        QCOMPARE(search.findFirst(dir.filePath(mask)), DirectorySearch::Found);
        QCOMPARE(search.name(), dir.filePath(found));
        QCOMPARE(search.findNext(), DirectorySearch::NoMore);
    }

    void fileWithAQuestionMarkIsTheOneSent()
    {
        TransferRig rig;
        rig.makeFile(100);
        const QString chosen = rig.dir.filePath(QStringLiteral("fw?.chk"));
        QVERIFY(QFile::rename(rig.path, chosen));
        rig.makeFile(200);
        QVERIFY(QFile::rename(rig.path, rig.dir.filePath(QStringLiteral("fw1.chk")))); // matches the mask too
        rig.front.SetFileMask(chosen);
        rig.start();
        QCOMPARE(rig.front.FileName(), chosen);
        QCOMPARE(rig.front.FileLength(), 100);
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
