// The virtual instrument driven over its pseudo-terminal by a scripted
// client, as the upgrade program (or a real sender) would drive it.

#include "linkemulator.h"
#include "ptyclient.h"
#include "pty.h"
#include "virtualinstrument.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace vx::sim;
using vx::test::PtyClient;
using vx::test::xmodemBlock;
using vx::test::xmodemChunks;

// These declarations let the enums serve as QTest data columns, so the `_data` rows can carry them
// and QFETCH can read them back.
Q_DECLARE_METATYPE(vx::sim::Family)
Q_DECLARE_METATYPE(vx::sim::ReplyFault)
Q_DECLARE_METATYPE(vx::sim::Phase)

namespace {

// XModem's control bytes: ACK accepts a block or the end of transfer, NAK rejects a block (or asks
// for checksum mode), CAN cancels, EOT ends the upload.
constexpr char ACK = 0x06, NAK = 0x15, CAN = 0x18, EOT = 0x04;

// What each boot loader is required to say, written out independently of
// the instrument's code.
struct Dialect {
    // Field order matters: `dialect()` fills the struct by aggregate initialisation, so moving a
    // field silently shifts every text into the wrong slot.
    QByteArray banner, openCmd, openReply, speedCmd;
    // The rate the unit switches to after `speedCmd`, checked against `unit.lineSpeed()`.
    int fastBaud;
    // `errTail` is what follows a refusal word such as "ERR": the same line end and prompt that
    // the success replies end with.
    QByteArray promptCmd, promptReply, downloadCmd, verifyCmd, verifyOk, flashCmd, flashOk, errTail;
    // Whether the unit repeats each command before its reply; `Session::echoOf` turns this into
    // the expected prefix.
    bool echo;
};

// Any family other than F47300C gets the second set of texts; the F5180C rows use it, and its
// banner reads "5100C".
Dialect dialect(Family family)
{
    if (family == Family::F47300C)
        return {"47300C\r\n", "E1\r", "\r\n>", "R 115200\r", 115200, "\r", "\r\n>",
                "X\r", "Y\r", "OK\r\n\r\n>", "Z\r", "OK\r\n\r\n>", "\r\n>", true};
    return {"5100C\r\n", "k\r", "\r\n", "R 38400\r", 38400, "k\r", "\r\n",
            "XZ\r", "k\r", "OK\r\n", "B\r", "OK : Reboot.\r\n", "\r\n", false};
}

// A deterministic image whose 1024-byte blocks are not copies of one another. `i*7` alone repeats
// every 256 bytes, but `i/251` grows by 4 or 5 across 1024 bytes. For example, byte 0 is 0 and
// byte 1024 is (7168 + 4) & 0xff = 4.
QByteArray image(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// Drives one unit: the client end plus the texts of its family.
class Session {
public:
    // `d` is declared before `client` and so is built first. Opening the client needs only the
    // device path, so the unit must already be started.
    Session(VirtualInstrument &unit, Family family)
        : d(dialect(family))
        , client(unit.devicePath())
    {
    }

    // Sends a command and returns the answer up to `tail` (echo included).
    QByteArray ask(const QByteArray &command, const QByteArray &tail)
    {
        // Every byte goes into `sentAll` before it is written, so `fullUpgradeDialogue` can
        // compare the unit's transcript with the whole session.
        sentAll += command;
        client.write(command);
        // The result holds everything read, echo and any bytes before the reply included. Callers
        // compare it whole, so stray output makes the comparison fail.
        return client.readUntil(tail);
    }
    // Fire-and-forget: the caller reads any answer itself, with the count or tail it expects.
    void send(const QByteArray &bytes)
    {
        sentAll += bytes;
        client.write(bytes);
    }
    // For 47300C, `echoOf("X\r")` is "X\r"; for the family without echo it is empty, so the
    // expected answer is the reply alone.
    QByteArray echoOf(const QByteArray &command) const { return d.echo ? command : QByteArray(); }

    bool switchOn()
    {
        send("***");
        // Equality, not `endsWith`, means that nothing may come before the banner. The noise test
        // reads the banner with `readUntil` directly for that reason.
        return client.readUntil(d.banner) == d.banner;
    }
    bool link()
    {
        // The reply to the open command must be exactly echo plus reply, e.g. "E1\r" + "\r\n>" for
        // 47300C.
        return switchOn() && ask(d.openCmd, d.openReply) == echoOf(d.openCmd) + d.openReply;
    }
    // Starts a download and waits for the receiver's first request.
    bool startDownload(char request = 'C')
    {
        send(d.downloadCmd);
        // Reads the echo length plus one byte: three bytes "X\rC" for 47300C, a single 'C' for
        // 5180C. `request` is NAK when the unit runs in checksum mode.
        return client.read(int(echoOf(d.downloadCmd).size()) + 1) == echoOf(d.downloadCmd) + request;
    }
    // Sends the blocks, each answered; returns the answers, EOT's included.
    QByteArray upload(const QList<QByteArray> &chunks, bool crc = true)
    {
        // One answer byte per block, read before the next block is sent, so the unit answers each
        // block in turn.
        QByteArray answers;
        for (int i = 0; i < chunks.size(); ++i) {
            send(xmodemBlock(i + 1, chunks[i], crc));
            answers += client.read(1);
        }
        send(QByteArray(1, EOT));
        // The last byte is the answer to EOT. A clean upload of n blocks therefore yields n+1
        // ACKs.
        return answers + client.read(1);
    }

    Dialect d;
    PtyClient client;
    QByteArray sentAll;
};

// Only the family is set; every other knob keeps its default.
InstrumentKnobs knobsFor(Family family)
{
    InstrumentKnobs k;
    k.family = family;
    return k;
}

} // namespace

class TestVirtualInstrument : public QObject {
    Q_OBJECT

private slots:
    void blockChecksKnownAnswers();
    void fullUpgradeDialogue_data();
    void fullUpgradeDialogue();
    void refusals_data();
    void refusals();
    void rejectsDamagedBlocks_data();
    void rejectsDamagedBlocks();
    void naksChosenBlocksThenAccepts();
    void acknowledgesDuplicateWithoutStoringIt();
    void cancelsAtChosenBlock();
    void senderCancelEndsDownload();
    void checksumModeStartsWithNak();
    void requestsWaitThenStopWhenNoSenderStarts();
    void noiseAndSlowBannerArriveIntact();
    void silentAfterBanner();
    void resetGoesBackToOff_data();
    void resetGoesBackToOff();
    void vanishesAtChosenPhase_data();
    void vanishesAtChosenPhase();
    void acceptsUploadFromRealSender();
    void worksBehindTheLinkEmulator();
    void programRunsUntilInputCloses();
};

// Standard check values over "123456789": 0x31C3 is the XModem CRC-16, and the digits' bytes
// 49..57 sum to 477, which truncates to 221 in the one-byte checksum.
void TestVirtualInstrument::blockChecksKnownAnswers()
{
    const QByteArray digits("123456789");
    QCOMPARE(XModemReceiver::crc16(digits.constData(), 9), quint16(0x31C3));
    // `477 & 0xff` is kept written out so the sum is visible; the comparison is with 221.
    QCOMPARE(XModemReceiver::checksum(digits.constData(), 9), quint8(477 & 0xff));
}

void TestVirtualInstrument::fullUpgradeDialogue_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<int>("size");
    // 3000 bytes cut into three 1024-byte blocks, so the upload expects four ACKs.
    QTest::newRow("47300C, 3000 bytes") << Family::F47300C << 3000;
    // 2048 bytes fill exactly two blocks; this row checks the case where the last block needs no
    // fill.
    QTest::newRow("47300C, exactly two blocks") << Family::F47300C << 2048;
    QTest::newRow("47300C, empty image") << Family::F47300C << 0;
    QTest::newRow("5180C, 2500 bytes") << Family::F5180C << 2500;
    QTest::newRow("5180C, one byte") << Family::F5180C << 1;
}

void TestVirtualInstrument::fullUpgradeDialogue()
{
    QFETCH(Family, family);
    QFETCH(int, size);
    const QByteArray firmware = image(size);
    VirtualInstrument unit(knobsFor(family));
    unit.setExpectedImage(firmware);
    unit.start();
    Session s(unit, family);
    const Dialect &d = s.d;

    // Two beacons are not enough to switch it on.
    s.send("**");
    // QTRY because the unit records received bytes on its own thread; a plain compare could run
    // before the "**" arrive.
    QTRY_COMPARE(unit.received(), QByteArray("**"));
    QCOMPARE(unit.state(), InstrumentState::Off);
    QVERIFY(unit.sent().isEmpty());
    s.send("*");
    QCOMPARE(s.client.readUntil(d.banner), d.banner);

    QCOMPARE(s.ask(d.openCmd, d.openReply), s.echoOf(d.openCmd) + d.openReply);
    s.send(d.speedCmd);
    // Only the echo is read: the speed command has no textual reply here, and the new rate is read
    // from the unit instead.
    QCOMPARE(s.client.read(int(s.echoOf(d.speedCmd).size())), s.echoOf(d.speedCmd));
    // The speed change is applied by the unit asynchronously, hence the retrying compare.
    QTRY_COMPARE(unit.lineSpeed(), d.fastBaud);
    QCOMPARE(s.ask(d.promptCmd, d.promptReply), s.echoOf(d.promptCmd) + d.promptReply);

    QVERIFY(s.startDownload());
    const QList<QByteArray> chunks = xmodemChunks(firmware);
    // The image the unit stores is the joined blocks, fill included, not `firmware` itself; the
    // next compare relies on that.
    QCOMPARE(s.upload(chunks), QByteArray(chunks.size() + 1, ACK));
    QTRY_COMPARE(unit.downloads(), 1);
    QCOMPARE(unit.image(), chunks.join());

    QCOMPARE(s.ask(d.verifyCmd, d.verifyOk), s.echoOf(d.verifyCmd) + d.verifyOk);
    QCOMPARE(s.ask(d.flashCmd, d.flashOk), s.echoOf(d.flashCmd) + d.flashOk);
    // `lastVerify` and `lastFlash` are optionals: holding true means the step ran and passed,
    // while empty would mean it never ran.
    QCOMPARE(unit.lastVerify(), std::optional<bool>(true));
    QCOMPARE(unit.lastFlash(), std::optional<bool>(true));

    // The transcript holds every byte the client sent, blocks included.
    QTRY_COMPARE(unit.received(), s.sentAll);
    // Only full command lines are listed: beacons and XModem bytes appear in `received()` but not
    // here.
    const QList<QByteArray> commands {d.openCmd, d.speedCmd, d.promptCmd, d.downloadCmd, d.verifyCmd, d.flashCmd};
    QCOMPARE(unit.commands(), commands);
}

void TestVirtualInstrument::refusals_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<QByteArray>("uploaded");   // data blocks sent, fill included
    QTest::addColumn<ReplyFault>("verifyFault");
    QTest::addColumn<ReplyFault>("flashFault");
    QTest::addColumn<QByteArray>("verifyAnswer");  // before the family's line end
    QTest::addColumn<QByteArray>("flashAnswer");

    // 1500 bytes fill two blocks, so `good` is 2048 bytes with 548 bytes of 0x1A fill at the end.
    const QByteArray good = xmodemChunks(image(1500)).join();
    QByteArray oneByteOff = good;
    oneByteOff[700] = char(oneByteOff[700] ^ 0x01);
    // Same length as `good` but filled with zeros instead of 0x1A, so every block is well formed
    // yet the image differs from what the unit expects.
    QByteArray zeroFill = image(1500) + QByteArray(548, '\0');
    // Three whole blocks: the data blocks plus one block that is all fill.
    const QByteArray extraBlock = good + QByteArray(1024, '\x1a');
    const QByteArray shortImage = good.left(1024);
    // Rows below differ in which step fails. A bad image fails both verify and flash; a fault knob
    // changes just one reply word.
    const auto none = ReplyFault::None;

    QTest::newRow("47300C, one byte changed") << Family::F47300C << oneByteOff << none << none << QByteArray("ERR") << QByteArray("ERR");
    QTest::newRow("47300C, filled with zeros") << Family::F47300C << zeroFill << none << none << QByteArray("ERR") << QByteArray("ERR");
    QTest::newRow("47300C, a block of fill too many") << Family::F47300C << extraBlock << none << none << QByteArray("ERR") << QByteArray("ERR");
    QTest::newRow("47300C, image cut short") << Family::F47300C << shortImage << none << none << QByteArray("ERR") << QByteArray("ERR");
    QTest::newRow("47300C, verify says err") << Family::F47300C << good << ReplyFault::ErrLowercase << none << QByteArray("err") << QByteArray("ERR");
    QTest::newRow("47300C, flash says ERR") << Family::F47300C << good << none << ReplyFault::Err << QByteArray("OK\r\n") << QByteArray("ERR");
    QTest::newRow("5180C, one byte changed") << Family::F5180C << oneByteOff << none << none << QByteArray("ERR") << QByteArray("ERR");
    QTest::newRow("5180C, verify says ERR") << Family::F5180C << good << ReplyFault::Err << none << QByteArray("ERR") << QByteArray("ERR");
    QTest::newRow("5180C, flash says err") << Family::F5180C << good << none << ReplyFault::ErrLowercase << QByteArray("OK") << QByteArray("err");
}

void TestVirtualInstrument::refusals()
{
    QFETCH(Family, family);
    QFETCH(QByteArray, uploaded);
    QFETCH(ReplyFault, verifyFault);
    QFETCH(ReplyFault, flashFault);
    QFETCH(QByteArray, verifyAnswer);
    QFETCH(QByteArray, flashAnswer);
    InstrumentKnobs knobs = knobsFor(family);
    knobs.verifyFault = verifyFault;
    knobs.flashFault = flashFault;
    VirtualInstrument unit(knobs);
    unit.setExpectedImage(image(1500));
    unit.start();
    Session s(unit, family);
    QVERIFY(s.link());
    QVERIFY(s.startDownload());
    // Every `uploaded` is a whole number of 1024-byte blocks, so the ACK count is blocks plus EOT:
    // 2048 bytes give 3, `extraBlock` 4, `shortImage` 2.
    QCOMPARE(s.upload(xmodemChunks(uploaded)), QByteArray(int(uploaded.size() / 1024) + 1, ACK));

    // The expected reply is built from the row's word plus the family's tail, e.g. "ERR" + "\r\n>"
    // for 47300C.
    const QByteArray verifyReply = verifyAnswer + s.d.errTail;
    QCOMPARE(s.ask(s.d.verifyCmd, verifyReply), s.echoOf(s.d.verifyCmd) + verifyReply);
    const QByteArray flashReply = flashAnswer + s.d.errTail;
    QCOMPARE(s.ask(s.d.flashCmd, flashReply), s.echoOf(s.d.flashCmd) + flashReply);
    // Every row refuses the flash, either from the image check or from the fault knob.
    QCOMPARE(unit.lastFlash(), std::optional<bool>(false));
    QCOMPARE(unit.state(), InstrumentState::Command);  // a refused flash does not reboot
}

// Local to the damaged-block test, and declared as a metatype so it can be a data column.
enum class Damage { Crc, Complement, Truncated, WrongNumberByte };
Q_DECLARE_METATYPE(Damage)

void TestVirtualInstrument::rejectsDamagedBlocks_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::newRow("CRC wrong") << Damage::Crc;
    QTest::newRow("complement wrong") << Damage::Complement;
    QTest::newRow("block cut short") << Damage::Truncated;
    QTest::newRow("number byte changed") << Damage::WrongNumberByte;
}

void TestVirtualInstrument::rejectsDamagedBlocks()
{
    QFETCH(Damage, damage);
    VirtualInstrument unit(knobsFor(Family::F47300C));
    unit.setExpectedImage(image(2000));
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    QVERIFY(s.startDownload());
    const QList<QByteArray> chunks = xmodemChunks(image(2000));
    // Block 1 goes through cleanly first, so the damaged block has number 2 and the test shows
    // that a rejection leaves the earlier block stored.
    s.send(xmodemBlock(1, chunks[0]));
    QCOMPARE(s.client.read(1), QByteArray(1, ACK));

    QByteArray bad = xmodemBlock(2, chunks[1]);
    switch (damage) {
    // The last byte of a CRC block is the CRC's low byte; flipping one bit makes the check fail.
    case Damage::Crc: bad[bad.size() - 1] = char(bad.back() ^ 0x40); break;
    // Byte 2 holds the complement of the block number, byte 1 the number itself.
    case Damage::Complement: bad[2] = char(bad[2] ^ 0x01); break;
    case Damage::Truncated: bad.chop(100); break;  // answered after the byte gap runs out
    case Damage::WrongNumberByte: bad[1] = char(bad[1] ^ 0x10); break;
    }
    s.send(bad);
    // Whatever the damage, the answer is a single NAK, and the good copy of block 2 is then
    // accepted.
    QCOMPARE(s.client.read(1), QByteArray(1, NAK));
    s.send(xmodemBlock(2, chunks[1]));
    QCOMPARE(s.client.read(1), QByteArray(1, ACK));
    s.send(QByteArray(1, EOT));
    QCOMPARE(s.client.read(1), QByteArray(1, ACK));
    QTRY_COMPARE(unit.downloads(), 1);
    QCOMPARE(unit.image(), chunks.join());
    // Exactly one rejection: the resent good block is not counted.
    QCOMPARE(unit.blocksRejected(), 1);
    // Verify succeeds because the stored image matches the expected one despite the rejection.
    QCOMPARE(s.ask("Y\r", "OK\r\n\r\n>"), QByteArray("Y\rOK\r\n\r\n>"));
}

void TestVirtualInstrument::naksChosenBlocksThenAccepts()
{
    InstrumentKnobs knobs = knobsFor(Family::F47300C);
    // The expected answers below show block 2 refused on its first two arrivals and accepted on
    // the third.
    knobs.xmodem.nakBlocks = {{2, 2}};
    VirtualInstrument unit(knobs);
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    QVERIFY(s.startDownload());
    // 3000 bytes give three blocks; `chunks[number - 1]` maps a block number to its data.
    const QList<QByteArray> chunks = xmodemChunks(image(3000));
    QByteArray answers;
    for (int number : {1, 2, 2, 2, 3}) {
        s.send(xmodemBlock(number, chunks[number - 1]));
        answers += s.client.read(1);
    }
    QCOMPARE(answers, QByteArray() + ACK + NAK + NAK + ACK + ACK);
    s.send(QByteArray(1, EOT));
    QCOMPARE(s.client.read(1), QByteArray(1, ACK));
    QTRY_COMPARE(unit.downloads(), 1);
    QCOMPARE(unit.image(), chunks.join());
    // Both NAKed copies count as rejections; the accepted third copy does not.
    QCOMPARE(unit.blocksRejected(), 2);

    // The knob applied to that download only.
    QVERIFY(s.startDownload());
    QCOMPARE(s.upload(chunks), QByteArray(chunks.size() + 1, ACK));
}

void TestVirtualInstrument::acknowledgesDuplicateWithoutStoringIt()
{
    VirtualInstrument unit(knobsFor(Family::F5180C));
    unit.setExpectedImage(image(2048));
    unit.start();
    Session s(unit, Family::F5180C);
    QVERIFY(s.link());
    QVERIFY(s.startDownload());
    const QList<QByteArray> chunks = xmodemChunks(image(2048));
    QByteArray answers;
    // The unit ACKs the repeat but stores nothing. Otherwise the image would be 3072 bytes and the
    // comparison at the end would fail.
    for (int number : {1, 1, 2}) {  // the first ACK "got lost": block 1 again
        s.send(xmodemBlock(number, chunks[number - 1]));
        answers += s.client.read(1);
    }
    s.send(QByteArray(1, EOT));
    answers += s.client.read(1);
    QCOMPARE(answers, QByteArray(4, ACK));
    QTRY_COMPARE(unit.downloads(), 1);
    QCOMPARE(unit.duplicates(), 1);
    QCOMPARE(unit.image(), chunks.join());
    // The 5180C verify command has no echo; the reply is "OK\r\n" because the stored image equals
    // the expected one.
    QCOMPARE(s.ask("k\r", "OK\r\n"), QByteArray("OK\r\n"));
}

void TestVirtualInstrument::cancelsAtChosenBlock()
{
    InstrumentKnobs knobs = knobsFor(Family::F47300C);
    // With the knob set, the unit answers block 2 with three CAN bytes instead of an ACK.
    knobs.xmodem.cancelAtBlock = 2;
    VirtualInstrument unit(knobs);
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    QVERIFY(s.startDownload());
    const QList<QByteArray> chunks = xmodemChunks(image(3000));
    s.send(xmodemBlock(1, chunks[0]));
    QCOMPARE(s.client.read(1), QByteArray(1, ACK));
    s.send(xmodemBlock(2, chunks[1]));
    QCOMPARE(s.client.read(3), QByteArray(3, CAN));
    QTRY_COMPARE(unit.state(), InstrumentState::Command);
    // A cancelled download is not counted, and verify then refuses.
    QCOMPARE(unit.downloads(), 0);
    QCOMPARE(s.ask("Y\r", "ERR\r\n>"), QByteArray("Y\rERR\r\n>"));
}

void TestVirtualInstrument::senderCancelEndsDownload()
{
    VirtualInstrument unit(knobsFor(Family::F47300C));
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    QVERIFY(s.startDownload());
    const QList<QByteArray> chunks = xmodemChunks(image(3000));
    s.send(xmodemBlock(1, chunks[0]));
    QCOMPARE(s.client.read(1), QByteArray(1, ACK));
    // Three CAN bytes followed by three backspaces. The backspaces arrive after the cancel and
    // must not leak into the next command line.
    s.send("\x18\x18\x18\x08\x08\x08");
    QTRY_COMPARE(unit.state(), InstrumentState::Command);
    // The rest of the cancel sequence is no part of the next command.
    QCOMPARE(s.ask("Y\r", "ERR\r\n>"), QByteArray("Y\rERR\r\n>"));
    QCOMPARE(unit.commands().constLast(), QByteArray("Y\r"));
    // Only block 1 had been acknowledged, so the stored image is that block alone.
    QCOMPARE(unit.image(), chunks[0]);
}

void TestVirtualInstrument::checksumModeStartsWithNak()
{
    InstrumentKnobs knobs = knobsFor(Family::F47300C);
    // In checksum mode the receiver requests with NAK instead of 'C', and the blocks carry a
    // one-byte checksum, hence `crc = false` in the upload.
    knobs.xmodem.checksumMode = true;
    VirtualInstrument unit(knobs);
    unit.setExpectedImage(image(1100));
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    QVERIFY(s.startDownload(NAK));
    const QList<QByteArray> chunks = xmodemChunks(image(1100));
    // 1100 bytes give two blocks, so three ACKs.
    QCOMPARE(s.upload(chunks, false), QByteArray(chunks.size() + 1, ACK));
    QCOMPARE(s.ask("Y\r", "OK\r\n\r\n>"), QByteArray("Y\rOK\r\n\r\n>"));
}

void TestVirtualInstrument::requestsWaitThenStopWhenNoSenderStarts()
{
    InstrumentKnobs knobs = knobsFor(Family::F47300C);
    // The expected timing: the first 'C' comes after the 300 ms start delay, then requests follow
    // at 50 ms intervals until four have been sent.
    knobs.xmodem.requestInterval = std::chrono::milliseconds(50);
    knobs.xmodem.requestCount = 4;
    knobs.xmodem.startDelay = std::chrono::milliseconds(300);
    VirtualInstrument unit(knobs);
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    QElapsedTimer clock;
    clock.start();
    s.send("X\r");
    // Echo plus the first of the four requests.
    QCOMPARE(s.client.read(3), QByteArray("X\rC"));
    QVERIFY2(clock.elapsed() >= 290, QByteArray::number(clock.elapsed()));  // the start delay, a lower bound
    // The remaining three requests. After the last one the unit gives up and returns to the
    // command state.
    QCOMPARE(s.client.read(3), QByteArray("CCC"));
    QTRY_COMPARE(unit.state(), InstrumentState::Command);
    QCOMPARE(unit.sent().count('C'), 5);  // the banner's one and the four requests
    // No download took place, so verify refuses.
    QCOMPARE(s.ask("Y\r", "ERR\r\n>"), QByteArray("Y\rERR\r\n>"));
}

void TestVirtualInstrument::noiseAndSlowBannerArriveIntact()
{
    InstrumentKnobs knobs = knobsFor(Family::F5180C);
    // A byte string is built with an explicit length of 4 so that the leading zero byte is kept.
    knobs.noiseBeforeBanner = QByteArray("\x00\xff~#", 4);
    knobs.bannerByteGap = std::chrono::milliseconds(30);
    // One beacon is enough here; the default needs three.
    knobs.beaconsToSwitchOn = 1;
    VirtualInstrument unit(knobs);
    unit.start();
    Session s(unit, Family::F5180C);
    s.send("*");
    // The noise must arrive byte for byte before the banner, and `bannerByteGap` must not lose or
    // reorder anything.
    QCOMPARE(s.client.readUntil("5100C\r\n"), knobs.noiseBeforeBanner + "5100C\r\n");
    // No echo in this family: the open command's reply is just "\r\n".
    QCOMPARE(s.ask("k\r", "\r\n"), QByteArray("\r\n"));
}

void TestVirtualInstrument::silentAfterBanner()
{
    InstrumentKnobs knobs = knobsFor(Family::F47300C);
    knobs.silentAfterBanner = true;
    VirtualInstrument unit(knobs);
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.switchOn());
    s.send("E1\r");
    // The unit keeps receiving, but `sent()` shows that it sent nothing after the banner.
    QTRY_COMPARE(unit.received(), QByteArray("***E1\r"));
    QCOMPARE(unit.sent(), QByteArray("47300C\r\n"));
}

void TestVirtualInstrument::resetGoesBackToOff_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<bool>("verifyFirst");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("47300C reset") << Family::F47300C << false << QByteArray("H\r") << QByteArray("H\r\r\nRESET\r\n");
    QTest::newRow("5180C reboot after flash") << Family::F5180C << true << QByteArray("B\r") << QByteArray("OK : Reboot.\r\n");
}

void TestVirtualInstrument::resetGoesBackToOff()
{
    QFETCH(Family, family);
    QFETCH(bool, verifyFirst);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, answer);
    VirtualInstrument unit(knobsFor(family));
    unit.start();
    Session s(unit, family);
    QVERIFY(s.link());
    // Tail and answer are both just the echo, since speed commands have no textual reply.
    QCOMPARE(s.ask(s.d.speedCmd, s.echoOf(s.d.speedCmd)), s.echoOf(s.d.speedCmd));
    QTRY_COMPARE(unit.lineSpeed(), s.d.fastBaud);
    if (verifyFirst) {
        QVERIFY(s.startDownload());
        // Ten bytes make one block, so one block ACK plus the EOT ACK.
        QCOMPARE(s.upload(xmodemChunks(image(10))), QByteArray(2, ACK));
        // Only the 5180C row sets `verifyFirst`; that family has no echo, so the answer is
        // `verifyOk` alone.
        QCOMPARE(s.ask(s.d.verifyCmd, s.d.verifyOk), s.d.verifyOk);
    }
    QCOMPARE(s.ask(command, answer), answer);
    QTRY_COMPARE(unit.state(), InstrumentState::Off);
    // Going back to Off also restores the initial rate of 9600.
    QCOMPARE(unit.lineSpeed(), 9600);
    QVERIFY(s.link());  // beacons switch it on again
}

void TestVirtualInstrument::vanishesAtChosenPhase_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::newRow("link wait") << Phase::LinkWait;
    QTest::newRow("negotiation") << Phase::Negotiation;
    QTest::newRow("transfer") << Phase::Transfer;
    QTest::newRow("verify") << Phase::Verify;
    QTest::newRow("flash") << Phase::Flash;
}

void TestVirtualInstrument::vanishesAtChosenPhase()
{
    QFETCH(Phase, phase);
    InstrumentKnobs knobs = knobsFor(Family::F47300C);
    // The unit closes its end when it enters `phase`; the client then sees a hang-up.
    knobs.closeAt = phase;
    VirtualInstrument unit(knobs);
    unit.start();
    Session s(unit, Family::F47300C);
    // Walks the upgrade up to the step that enters the chosen phase.
    if (phase == Phase::LinkWait) {
        s.send("*");
    } else {
        QVERIFY(s.switchOn());
        if (phase == Phase::Negotiation) {
            s.send("E1\r");
        } else {
            QCOMPARE(s.ask("E1\r", "\r\n>"), QByteArray("E1\r\r\n>"));
            QVERIFY(s.startDownload());
            // Exactly one block, so `upload` expects one block ACK and the EOT ACK.
            const QByteArray data(1024, 'a');
            if (phase == Phase::Transfer) {
                s.send(xmodemBlock(1, data));
            } else {
                QCOMPARE(s.upload({data}), QByteArray(2, ACK));
                if (phase == Phase::Verify) {
                    s.send("Y\r");
                } else {
                    QCOMPARE(s.ask("Y\r", "OK\r\n\r\n>"), QByteArray("Y\rOK\r\n\r\n>"));
                    s.send("Z\r");
                }
            }
        }
    }
    QVERIFY(s.client.waitForHangup());
    // The state is read without retry: `waitForHangup` has already returned, so the close has
    // happened.
    QCOMPARE(unit.state(), InstrumentState::Closed);
}

void TestVirtualInstrument::acceptsUploadFromRealSender()
{
    // `sx` is the lrzsz XModem sender; without it the test is skipped, not failed.
    const QString sx = QStandardPaths::findExecutable("sx");
    if (sx.isEmpty())
        QSKIP("lrzsz sx is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray firmware = image(5000);
    QFile file(dir.filePath("fw.chk"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(firmware);
    file.close();

    VirtualInstrument unit(knobsFor(Family::F47300C));
    unit.setExpectedImage(firmware);
    unit.start();
    Session s(unit, Family::F47300C);
    QVERIFY(s.link());
    s.send("X\r");
    // Only the echo is read, so the sender finds the request on the line.
    QCOMPARE(s.client.read(2), QByteArray("X\r"));  // the request 'C' is left for the sender

    QProcess sender;
    sender.setWorkingDirectory(dir.path());
    // The sender's stdin and stdout both open the unit's device path, so it talks to the unit
    // directly.
    sender.setStandardInputFile(QString::fromStdString(unit.devicePath()));
    sender.setStandardOutputFile(QString::fromStdString(unit.devicePath()));
    // "-k" asks lrzsz for 1024-byte blocks, matching `xmodemChunks`; "-q" keeps it quiet.
    sender.start(sx, {"-k", "-q", "fw.chk"});
    QVERIFY(sender.waitForFinished(60000));
    QCOMPARE(sender.exitCode(), 0);
    QTRY_COMPARE(unit.downloads(), 1);
    QCOMPARE(unit.image(), xmodemChunks(firmware).join());
    // A request the client read before the sender did may come first.
    QVERIFY(s.ask("Y\r", "OK\r\n\r\n>").endsWith("Y\rOK\r\n\r\n>"));
}

void TestVirtualInstrument::worksBehindTheLinkEmulator()
{
    // The whole dialogue through a line paced at the program's own speed,
    // the unit changing its line speed on its end as a real one does.
    LinkEmulator link({9600, true, 0.0, 0.0, 1});
    link.start();
    VirtualInstrument unit(knobsFor(Family::F47300C));
    const QByteArray firmware = image(4000);
    unit.setExpectedImage(firmware);
    // The unit runs on the emulator's peer end instead of a pseudo-terminal of its own.
    unit.start(link.peerPath());
    PtyClient client(link.programPath());

    client.write("***");
    QCOMPARE(client.readUntil("47300C\r\n"), QByteArray("47300C\r\n"));
    client.write("E1\r");
    QCOMPARE(client.readUntil("\r\n>"), QByteArray("E1\r\r\n>"));
    client.write("R 115200\r");
    // The echo is read before the client changes speed, so it still arrives at 9600.
    QCOMPARE(client.read(9), QByteArray("R 115200\r"));
    // The emulator follows the program's speed, so setting 115200 on the client's end repaces the
    // line.
    setLineSpeed(client.fd(), 115200);
    QTRY_COMPARE(unit.lineSpeed(), 115200);
    const auto unitEndSpeed = [&] {
        // A separate non-blocking descriptor just to query the rate set on the unit's end; it is
        // closed right away.
        const int fd = ::open(link.peerPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        const int speed = lineSpeed(fd);
        ::close(fd);
        return speed;
    };
    // Shows that the unit changed the speed on its own end, not only in its internal state.
    QCOMPARE(unitEndSpeed(), 115200);
    client.write("X\r");
    QCOMPARE(client.read(3), QByteArray("X\rC"));
    const QList<QByteArray> chunks = xmodemChunks(firmware);
    for (int i = 0; i < chunks.size(); ++i) {
        client.write(xmodemBlock(i + 1, chunks[i]));
        QCOMPARE(client.read(1), QByteArray(1, ACK));
    }
    client.write(QByteArray(1, EOT));
    QCOMPARE(client.read(1), QByteArray(1, ACK));
    client.write("Y\r");
    QCOMPARE(client.readUntil("\r\n>"), QByteArray("Y\rOK\r\n\r\n>"));
}

void TestVirtualInstrument::programRunsUntilInputCloses()
{
    QProcess program;
    // The 5180C family switches on with one beacon and answers verify with "err".
    program.start(QStringLiteral(VX_INSTRUMENT_PATH), {"--family", "5180c", "--beacons", "1", "--verify-reply", "err"});
    QVERIFY(program.waitForStarted());
    while (!program.canReadLine())
        QVERIFY(program.waitForReadyRead(10000));
    // The program's first stdout line is the device path.
    const QString path = QString::fromLocal8Bit(program.readLine()).trimmed();
    {
        PtyClient client(path.toStdString());
        client.write("*");
        QCOMPARE(client.readUntil("5100C\r\n"), QByteArray("5100C\r\n"));
        client.write("XZ\r");
        // No echo in this family, so only the request 'C' arrives.
        QCOMPARE(client.read(1), QByteArray("C"));
        // EOT before any block: an empty download, still ACKed and counted.
        client.write(QByteArray(1, EOT));  // an empty image
        QCOMPARE(client.read(1), QByteArray(1, ACK));
        client.write("k\r");
        // "k\r" is this family's verify command; the knob makes it answer "err".
        QCOMPARE(client.readUntil("\r\n"), QByteArray("err\r\n"));
    }
    // Closing standard input is what ends the program; it then writes its summary to standard
    // error.
    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    const QByteArray summary = program.readAllStandardError();
    QVERIFY2(summary.contains("command XZ") && summary.contains("1 download(s)") && summary.contains("verify ERR"),
             summary.constData());
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestVirtualInstrument)
#include "tst_virtualinstrument.moc"
