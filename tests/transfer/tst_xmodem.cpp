// The transmitter against scripted receivers on the fake port: what goes on
// the wire, byte for byte, and how each transfer ends.

#include "transferrig.h"

#include "transfer/crc.h"

#include <QtTest>

using namespace vx;
using namespace vx::test;

namespace {

// Script tokens, separated by blanks:
//   >C >G >NAK >ACK >CAN >'text'   the receiver sends these bytes
//   >ACK,ACK       several of the named bytes in one burst
//   =ACK ...       the same bytes arrive but are not offered yet, as when
//                  the port serves a timer first
//   <bN            block N: 1024 bytes from offset (N-1)*1024, CRC
//   <bN/LEN@OFF    block N of LEN bytes from offset OFF
//   ...#           (suffix) with the 8-bit checksum instead of the CRC
//   <eot <can      EOT; the cancel sequence
//   <none          nothing more was sent
//   *ack           acknowledge every block until EOT comes, each block
//                  continuing the file where the previous one ended
//   +N             N ticks pass
//   hold / drain   output stays queued / leaves the queue
//   queued=N       N bytes wait in the output queue
//   out=N          output queue size
//   limit=N        the transfer ends after N ticks without progress
//   refuse         writes to the port fail from now on
//   restart        start the next transfer on the same front
//   ?N             the status is N;  ?running  the transfer still runs
class ScriptRunner {
public:
    explicit ScriptRunner(TransferRig &rig) : m_rig(rig) {}

    void run(const QString &script)
    {
        for (const QString &token : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            step(token);
            if (QTest::currentTestFailed())
                return;
        }
        collect();
        QVERIFY2(m_pending.isEmpty(), qPrintable("unexpected output: " + m_pending.toHex(' ')));
    }

private:
    struct Block {
        int number = 0;
        qsizetype offset = 0;
        int len = 1024;
        bool crc = true;
    };

    void collect() { m_pending += m_rig.port.takeWritten(); }

    void expectBytes(const QByteArray &bytes, const QString &what)
    {
        collect();
        QVERIFY2(m_pending.startsWith(bytes),
                 qPrintable(QStringLiteral("expected %1, got %2").arg(what, QString(m_pending.left(16).toHex(' ')))));
        m_pending.remove(0, bytes.size());
    }

    void expectBlock(const Block &b)
    {
        expectBytes(expectedFrame(m_rig.content, b.number, b.offset, b.len, b.crc),
                    QStringLiteral("block %1 (%2 bytes at %3)").arg(b.number).arg(b.len).arg(b.offset));
        m_last = b;
        m_haveLast = true;
    }

    // EOT may come only once the block holding the end of the file was sent.
    void expectEot()
    {
        const qsizetype size = m_rig.content.size();
        if (size == 0)
            QVERIFY2(!m_haveLast, "a block was sent for an empty file");
        else
            QVERIFY2(m_haveLast && m_last.offset < size && m_last.offset + m_last.len >= size,
                     "EOT before the end of the file was sent, or after a block beyond it");
        expectBytes(QByteArray(1, 0x04), QStringLiteral("EOT"));
    }

    void receiverSends(const QString &what, bool offered)
    {
        static const QMap<QString, QByteArray> named = {
            {"C", "C"}, {"G", "G"}, {"NAK", "\x15"}, {"ACK", "\x06"}, {"CAN", "\x18"}};
        QByteArray bytes;
        if (what.startsWith(QLatin1Char('\''))) {
            bytes = what.mid(1, what.size() - 2).toLatin1();
        } else {
            for (const QString &name : what.split(QLatin1Char(','))) {
                QVERIFY2(named.contains(name), qPrintable("bad token " + what));
                bytes += named.value(name);
            }
        }
        QVERIFY2(!bytes.isEmpty(), qPrintable("bad token " + what));
        if (offered)
            m_rig.port.feed(bytes);
        else
            m_rig.port.arrive(bytes);
    }

    void acknowledgeRest()
    {
        for (int guard = 0; guard < 100000; ++guard) {
            m_rig.port.feed("\x06");
            collect();
            if (m_pending.startsWith('\x04'))
                return;
            Block next = m_last;
            ++next.number;
            next.offset += next.len;
            expectBlock(next);
            if (QTest::currentTestFailed())
                return;
        }
        QFAIL("no EOT");
    }

    void step(const QString &token)
    {
        static const QRegularExpression blockToken(QStringLiteral("^<b(\\d+)(?:/(\\d+)@(\\d+))?(#?)$"));
        if (token.startsWith(QLatin1Char('>')) || token.startsWith(QLatin1Char('='))) {
            receiverSends(token.mid(1), token.startsWith(QLatin1Char('>')));
        } else if (const auto m = blockToken.match(token); m.hasMatch()) {
            Block b;
            b.number = m.captured(1).toInt();
            b.len = m.captured(2).isEmpty() ? 1024 : m.captured(2).toInt();
            b.offset = m.captured(3).isEmpty() ? qsizetype(b.number - 1) * 1024 : m.captured(3).toLongLong();
            b.crc = m.captured(4).isEmpty();
            expectBlock(b);
        } else if (token == QLatin1String("<eot")) {
            expectEot();
        } else if (token == QLatin1String("<can")) {
            expectBytes(kCancelSequence, QStringLiteral("the cancel sequence"));
        } else if (token == QLatin1String("<none")) {
            collect();
            QVERIFY2(m_pending.isEmpty(), qPrintable("unexpected output: " + m_pending.left(16).toHex(' ')));
        } else if (token == QLatin1String("*ack")) {
            acknowledgeRest();
        } else if (token.startsWith(QLatin1Char('+'))) {
            m_rig.port.advance(token.mid(1).toInt());
        } else if (token == QLatin1String("hold")) {
            m_rig.port.setAutoDrain(false);
        } else if (token == QLatin1String("drain")) {
            m_rig.port.drainOutput();
            m_rig.port.pump();
        } else if (token.startsWith(QLatin1String("out="))) {
            m_rig.port.setOutSize(token.mid(4).toInt());
        } else if (token.startsWith(QLatin1String("queued="))) {
            QCOMPARE(m_rig.port.outBuffUsed(), token.mid(7).toInt());
        } else if (token.startsWith(QLatin1String("limit="))) {
            m_rig.front.SetProgressTimeout(token.mid(6).toUInt());
        } else if (token == QLatin1String("refuse")) {
            m_rig.port.setWriteError(-2007);
        } else if (token == QLatin1String("restart")) {
            m_haveLast = false;
            m_rig.start();
        } else if (token == QLatin1String("?running")) {
            QVERIFY(m_rig.front.InProgress());
        } else if (token.startsWith(QLatin1Char('?'))) {
            QCOMPARE(m_rig.front.ProtocolStatus(), token.mid(1).toInt());
        } else {
            QFAIL(qPrintable("bad token " + token));
        }
    }

    TransferRig &m_rig;
    QByteArray m_pending;
    Block m_last;
    bool m_haveLast = false;
};

QString repeated(const QString &s, int n) { return s.repeated(n); }

} // namespace

class TestXmodem : public QObject {
    Q_OBJECT
private slots:
    void crc()
    {
        QCOMPARE(blockCrc("123456789", 9), quint16(0x31C3));
        const QByteArray data = patternContent(1024);
        QCOMPARE(blockCrc(data.constData(), 1024), bitwiseCrc16(data));
        QCOMPARE(blockChecksum("\x80\x80\x01", 3), quint8(0x01));
    }

    void receiverScripts_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<int>>("finishes");
        QTest::addColumn<QList<int>>("errors");
        const QList<int> ok{0};
        const QString sixNaksOnBlock5 = ">C <b1 >ACK <b2 >ACK <b3 >ACK <b4 >ACK <b5" + repeated(" >NAK <b5", 5) + " >NAK";

        // Files of various sizes; EOT comes right after the block that holds
        // the end of the file.
        QTest::newRow("empty file: EOT right after the handshake") << 0 << ">C <eot >ACK" << ok << QList<int>{};
        QTest::newRow("one byte: one full filled block") << 1 << ">C <b1 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("2048 bytes: two blocks") << 2048 << ">C <b1 >ACK <b2 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("8192 bytes: eight blocks") << 8192 << ">C <b1 *ack <eot >ACK" << ok << QList<int>{};
        QTest::newRow("16384 bytes: sixteen blocks") << 16384 << ">C <b1 *ack <eot >ACK" << ok << QList<int>{};
        QTest::newRow("block 256 numbered 00 FF") << 257 * 1024 + 7 << ">C <b1 *ack <eot >ACK" << ok << QList<int>{};
        QTest::newRow("NAK handshake: 1024-byte blocks, checksum")
            << 2500 << ">NAK <b1# *ack <eot >ACK" << ok << QList<int>{};

        // Handshake.
        QTest::newRow("second C is a block error") << 1500 << ">C <b1 >C ?4712 <b1 >ACK <b2 >ACK <eot >ACK" << ok
                                                   << QList<int>{};
        QTest::newRow("two C in one burst: the second came before block 1 and answers nothing")
            << 1500 << ">'CC' <b1 <none >ACK <b2 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("nine bytes of text, then C") << 1500 << ">'012345678C' <b1 >ACK <b2 >ACK <eot >ACK" << ok
                                                    << QList<int>{};
        QTest::newRow("ten bytes of text before C") << 1500 << ">'0123456789C' <none" << QList<int>{-6006}
                                                    << QList<int>{-6006};
        QTest::newRow("silent receiver: ten handshake waits")
            << 100 << "+10929 ?running <none +1 <none" << QList<int>{-6006} << QList<int>{-6006};

        // Replies to blocks.
        QTest::newRow("silence after a block: resent every 91 ticks")
            << 1500 << ">C <b1 +91 <none +1 <b1 +91 <none +1 <b1 >ACK <b2 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("reply wait starts after the drain")
            << 1500 << "hold >C <none +200 drain <b1 +91 <none +1 drain <b1 >ACK drain <b2 >ACK drain <eot >ACK" << ok
            << QList<int>{};
        QTest::newRow("six NAKs on block 5: 128-byte blocks from then on")
            << 6000 << sixNaksOnBlock5 + " <b5/128@4096 *ack <eot >ACK restart >C <b1/128@0 *ack <eot >ACK"
            << QList<int>{0, 0} << QList<int>{};
        QTest::newRow("fall-back on the last block still sends the whole file")
            << 4500 << sixNaksOnBlock5 + " <b5/128@4096 *ack <eot >ACK" << ok << QList<int>{};
        QTest::newRow("sixth error on a 128-byte block")
            << 3000 << ">C <b1" + repeated(" >NAK <b1", 5) + " >NAK <b1/128@0" + repeated(" >NAK <b1/128@0", 5) + " >NAK <can"
            << QList<int>{-6008} << QList<int>{-6008};
        QTest::newRow("no room in the output buffer")
            << 100 << "out=1000 >C <none +1092 ?running +1 <none" << QList<int>{-6006} << QList<int>{-6006};
        QTest::newRow("block write refused") << 100 << "refuse >C <none" << QList<int>{-2007} << QList<int>{-2007};
        QTest::newRow("block write refused: what waited is dropped")
            << 100 << "limit=5000 hold >C refuse +1184 ?running queued=1029 +1 queued=0 <none" << QList<int>{-2007}
            << QList<int>{-2007};

        // Bytes that answer no block: they count as errors but do not send
        // the block again, and a reply that came too late is dropped before
        // the block goes out again, so every answer stays with its block.
        QTest::newRow("stray byte before the ACK: no second copy")
            << 2500 << ">C <b1 >'x' ?4712 <none >ACK <b2 >ACK <b3 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("three stray bytes in a burst: no extra copies")
            << 2500 << ">C <b1 >ACK <b2 >'xyz' <none >ACK <b3 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("late ACK, then the resend's ACK: still in step")
            << 2500 << ">C <b1 +91 =ACK +1 <b1 <none >ACK <b2 >ACK <b3 >ACK <eot >ACK" << ok << QList<int>{};
        // On a line, answers take the copy's time on it; the first copy's
        // answer came, then the second copy's comes while block 3 is still
        // on the line: it cannot answer block 3.
        QTest::newRow("the unanswered copy's answer while the next block is on the line is dropped")
            << 2500 << ">C <b1 +2 >ACK <b2 +91 <none +1 <b2 +2 >ACK <b3 >NAK <none +2 >ACK <eot >ACK" << ok
            << QList<int>{};
        QTest::newRow("C after a later block is a stray byte")
            << 2500 << ">C <b1 >ACK <b2 >C ?4712 <none >ACK <b3 >ACK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("answers to both copies in one burst: the second is dropped before the next block")
            << 4500 << ">C <b1 >ACK <b2 +91 <none +1 <b2 >ACK,ACK <b3 <none >ACK <b4 >ACK <b5 >ACK <eot >ACK" << ok
            << QList<int>{};
        QTest::newRow("a reply while the copy is still going out is ignored")
            << 1500 << "hold >C >ACK drain <b1 <none >ACK drain <b2 >ACK drain <eot >ACK" << ok << QList<int>{};
        QTest::newRow("C crossing block 1: the first copy's ACK comes while the repeat goes out")
            << 1500 << "hold >C drain <b1 >C >ACK drain <b1 <none >ACK drain <b2 >ACK drain <eot >ACK" << ok
            << QList<int>{};
        QTest::newRow("ACK garbled into NAK: the repeat's ACK keeps every answer with its block")
            << 2500 << ">C <b1 >NAK <b1 >ACK <b2 >ACK <b3 >ACK <eot >ACK" << ok << QList<int>{};

        // A block whose copy went unanswered, or was answered by a stray
        // byte, may be held by the receiver already: shortening it would
        // hand the receiver part of it twice. It keeps its length, and the
        // fall-back begins with the next block.
        QTest::newRow("stray bytes count toward the fall-back, which waits for the next block")
            << 1500 << ">C <b1 >'xxxxxx' <none +91 <none +1 <b1 >ACK <b2/128@1024 *ack <eot >ACK" << ok
            << QList<int>{};
        QTest::newRow("six NAKs after an unanswered copy: the block keeps its length")
            << 2500
            << ">C <b1 >ACK <b2 +91 <none +1 <b2" + repeated(" >NAK <b2", 6) + " >ACK <b3/128@2048 *ack <eot >ACK"
            << ok << QList<int>{};
        QTest::newRow("stray bytes up to the limit, then a NAK: the repeat keeps its length")
            << 2500 << ">C <b1 >'xxxxx' <none >NAK <b1 >ACK <b2/128@1024 *ack <eot >ACK" << ok << QList<int>{};
        QTest::newRow("C answering block 1: the block keeps its length")
            << 2500 << ">C <b1 >C <b1" + repeated(" >NAK <b1", 5) + " >ACK <b2/128@1024 *ack <eot >ACK" << ok
            << QList<int>{};
        // Such a block still has a bound: after its second round of copies
        // the transfer ends as it would after a 128-byte block's.
        QTest::newRow("a held block whose copies all fail: twelve copies, then too many errors")
            << 5000 << ">C <b1 >ACK <b2 >'x' <none +91 <none +1 <b2" + repeated(" >NAK <b2", 10) + " >NAK <can"
            << QList<int>{-6008} << QList<int>{-6008};
        QTest::newRow("a receiver that NAKs repeated blocks: twelve copies after a lost ACK")
            << 2500 << ">C <b1 >ACK <b2 +91 <none +1 <b2" + repeated(" >NAK <b2", 11) + " >NAK <can"
            << QList<int>{-6008} << QList<int>{-6008};

        // A receiver that takes nothing for 60 s is given up.
        QTest::newRow("receiver silent mid-transfer: given up after 60 s")
            << 3000 << ">C <b1 >ACK <b2 +1103" + repeated(" <b2", 11) + " ?running +1 <can" << QList<int>{-6006}
            << QList<int>{-6006};
        QTest::newRow("EOT never answered: given up 60 s after the last block")
            << 10 << ">C <b1 >ACK <eot +1092 ?running <none +1 <can" << QList<int>{-6006} << QList<int>{-6006};
        QTest::newRow("the limit counts from the last acknowledged block")
            << 1500 << "limit=200 >C <b1 +184 <b1 <b1 >ACK <b2 +184 <b2 <b2 >ACK <eot >ACK" << ok << QList<int>{};

        // End of transmission.
        QTest::newRow("EOT answered NAK NAK ACK") << 10 << ">C <b1 >ACK <eot >NAK <eot >NAK <eot >ACK" << ok
                                                 << QList<int>{};
        QTest::newRow("EOT answered by three NAKs") << 10 << ">C <b1 >ACK <eot >NAK <eot >NAK <eot >NAK <can"
                                                    << QList<int>{-6008} << QList<int>{-6008};
        QTest::newRow("EOT unanswered is sent again")
            << 10 << "limit=2000 >C <b1 >ACK <eot +1092 <none +1 <eot +91 <none +1 <eot >ACK" << ok << QList<int>{};
        QTest::newRow("stray byte before the ACK of EOT: no second EOT")
            << 10 << ">C <b1 >ACK <eot >'x' ?4712 <none >ACK" << ok << QList<int>{};
        QTest::newRow("stray byte, then NAK: EOT again")
            << 10 << ">C <b1 >ACK <eot >'x' <none >NAK <eot >ACK" << ok << QList<int>{};
        QTest::newRow("stray byte, then silence: EOT again after the reply wait")
            << 10 << ">C <b1 >ACK <eot +500 >'x' <none +91 <none +1 <eot >ACK" << ok << QList<int>{};
        QTest::newRow("sixth unexpected reply to EOT")
            << 10 << ">C <b1 >ACK <eot" + repeated(" >'x' <none", 6) << QList<int>{-6008} << QList<int>{-6008};

        // A single CAN cancels in every phase, without an error event.
        QTest::newRow("CAN during the handshake") << 10 << ">CAN <none" << QList<int>{-6005} << QList<int>{};
        QTest::newRow("CAN after a block") << 2000 << ">C <b1 >CAN <none" << QList<int>{-6005} << QList<int>{};
        QTest::newRow("CAN while a block goes out") << 2000 << "hold >C >CAN drain <none" << QList<int>{-6005}
                                                   << QList<int>{};
        QTest::newRow("ACK and CAN in one burst: no next block") << 2000 << ">C <b1 >ACK,CAN <none"
                                                                << QList<int>{-6005} << QList<int>{};
        QTest::newRow("ACK and CAN in one burst: no EOT") << 10 << ">C <b1 >ACK,CAN <none" << QList<int>{-6005}
                                                         << QList<int>{};
        QTest::newRow("CAN after EOT") << 10 << ">C <b1 >ACK <eot >CAN <none" << QList<int>{-6005} << QList<int>{};
        QTest::newRow("CAN while streaming") << 8192 << "hold >G >CAN drain <b1 <b2 <b3 <none" << QList<int>{-6005}
                                             << QList<int>{};

        // Streaming.
        QTest::newRow("G: blocks without waiting") << 3000 << ">G <b1 <b2 <b3 <eot >ACK" << ok << QList<int>{};
        QTest::newRow("G: EOT only once the blocks have left")
            << 3000 << "hold >G drain <b1 <b2 <b3 <none drain <eot >ACK" << ok << QList<int>{};
        QTest::newRow("G: EOT after the finish wait when the output does not drain")
            << 3000 << "hold >G +182 queued=3087 +1 queued=3088 drain <b1 <b2 <b3 <eot >ACK" << ok << QList<int>{};
        QTest::newRow("G: a NAK ends the transfer")
            << 8192 << "hold >G =NAK drain <b1 <b2 <b3 <none" << QList<int>{-6005} << QList<int>{};
        QTest::newRow("G: no error is tolerated")
            << 10 << ">G <b1 <eot >'x' <none" << QList<int>{-6008} << QList<int>{-6008};
        QTest::newRow("C after a streamed transfer: acknowledged blocks again")
            << 1500 << ">G <b1 <b2 <eot >ACK restart >C <b1 <none >NAK <b1 >ACK <b2 >ACK <eot >ACK"
            << QList<int>{0, 0} << QList<int>{};
    }

    void receiverScripts()
    {
        QFETCH(int, size);
        QFETCH(QString, script);
        QFETCH(QList<int>, finishes);
        QFETCH(QList<int>, errors);
        TransferRig rig;
        rig.makeFile(size);
        rig.start();
        ScriptRunner(rig).run(script);
        if (QTest::currentTestFailed())
            return;
        rig.port.pump();
        QCOMPARE(rig.finishes, finishes);
        QCOMPARE(rig.errors, errors);
        QVERIFY(!rig.front.InProgress());
    }

    // A cancel the receiver sent is told apart from the owner's own, so the
    // owner can say who ended the transfer; the code is -6005 either way.
    void receiverCancelIsTold_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<int>>("finishes");
        QTest::addColumn<bool>("byReceiver");
        const QList<int> cancelled{-6005};
        QTest::newRow("CAN at the handshake") << ">CAN <none" << cancelled << true;
        QTest::newRow("CAN answering a block") << ">C <b1 >CAN <none" << cancelled << true;
        QTest::newRow("CAN while a block goes out") << "hold >C >CAN drain <none" << cancelled << true;
        QTest::newRow("CAN answering EOT") << ">C <b1 *ack <eot >CAN <none" << cancelled << true;
        QTest::newRow("NAK while streaming") << "hold >G =NAK drain <b1 <b2 <b3 <none" << cancelled << true;
        QTest::newRow("a whole transfer after the receiver's cancel")
            << ">CAN restart >C <b1 *ack <eot >ACK" << QList<int>{-6005, 0} << false;
    }

    void receiverCancelIsTold()
    {
        QFETCH(QString, script);
        QFETCH(QList<int>, finishes);
        QFETCH(bool, byReceiver);
        TransferRig rig;
        rig.makeFile(8192);
        rig.start();
        ScriptRunner(rig).run(script);
        if (QTest::currentTestFailed())
            return;
        rig.port.pump();
        QCOMPARE(rig.finishes, finishes);
        QCOMPARE(rig.front.CancelledByReceiver(), byReceiver);
    }

    // A handshake character that came before the start answers no transfer.
    void inputFromBeforeTheStartIsDropped()
    {
        TransferRig rig;
        rig.makeFile(1500);
        rig.port.arrive("C");
        rig.start();
        rig.port.pump();
        QVERIFY(rig.port.takeWritten().isEmpty());
        rig.port.feed("C");
        QCOMPARE(rig.port.takeWritten(), expectedFrame(rig.content, 1, 0, 1024, true));
    }

    // Reports: first, at the first step, after the file opened, then routine
    // ones at most every 10 ticks, forced ones included, and a last one.
    void statusReportsAreRateLimited()
    {
        TransferRig rig;
        rig.makeFile(4096);
        rig.start();
        QCOMPARE(rig.statuses, (QList<quint16>{StatusFirst, 0, 0}));
        rig.statuses.clear();

        rig.port.advance(10);
        QCOMPARE(rig.statuses.size(), 0);
        rig.port.advance(1);
        QCOMPARE(rig.statuses.size(), 1);

        // Blocks and ACKs within one tick: the forced reports wait.
        rig.port.feed("C");
        rig.port.feed("\x06");
        rig.port.feed("\x06");
        QCOMPARE(rig.statuses.size(), 1);
        rig.port.advance(11);
        QCOMPARE(rig.statuses.size(), 2);

        rig.port.feed("\x06");
        rig.port.feed("\x06");
        QCOMPARE(rig.port.takeWritten().right(1), QByteArray("\x04"));
        rig.port.feed("\x06");
        QCOMPARE(rig.statuses.last(), quint16(StatusLast));
        QCOMPARE(rig.statuses.count(StatusLast), 1);
        QCOMPARE(rig.logs, (QList<quint16>{lfTransmitStart, lfTransmitOk}));
        QCOMPARE(rig.front.ElapsedTicks(), 11);
    }
};

QTEST_GUILESS_MAIN(TestXmodem)
#include "tst_xmodem.moc"
