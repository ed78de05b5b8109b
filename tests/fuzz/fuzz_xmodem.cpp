// Fuzzes the XModem transmitter through the transfer front on the scripted
// port: a small file is sent to a receiver whose replies, silences, output
// drains, queue sizes, port closes and cancels come from the input. Everything
// the transmitter writes is parsed and checked frame by frame against the
// file, with a CRC computed independently of the code under test.

#include "fuzzcheck.h"
#include "transfer/transferrig.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

using namespace vx;
using namespace vx::test;

using vx::fuzz::require;
using vx::fuzz::trace;

namespace {
constexpr char kEot = 0x04;
constexpr char kAck = 0x06;

// Reads the transmitter's output as it appears and checks every frame.
class WireCheck {
public:
    explicit WireCheck(const TransferRig &rig)
        : rig(rig)
    {
    }

    void take(const QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            trace("  sent %d bytes: %s\n", int(bytes.size()), bytes.left(8).toHex(' ').constData());
        wire += bytes;
        while (pos < wire.size() && parseOne()) {
        }
    }

    // Whole frames only: nothing may be left half written.
    void finish() const { require(pos == wire.size(), "output ends inside a frame"); }

    qsizetype written() const { return wire.size(); }
    bool eotSent() const { return eots > 0; }
    bool wholeFileSent() const
    {
        const qsizetype size = rig.content.size();
        return size == 0 ? blocks == 0 : blocks > 0 && lastOff + lastLen >= size;
    }

private:
    bool parseOne()
    {
        const char c = wire[pos];
        if (c == kEot) {
            require(wholeFileSent(), "EOT before the end of the file was sent");
            ++eots;
            ++pos;
            return true;
        }
        if (c == kCancelSequence[0]) {
            if (wire.size() - pos < kCancelSequence.size())
                return false;
            require(wire.mid(pos, kCancelSequence.size()) == kCancelSequence, "broken cancel sequence");
            pos += kCancelSequence.size();
            return true;
        }
        require(c == 0x01 || c == 0x02, "stray byte on the wire");
        const int len = c == 0x02 ? 1024 : 128;
        const bool crc = rig.front.BlockCheckMethod() == bcmCrc16;
        const qsizetype frameSize = 3 + len + (crc ? 2 : 1);
        if (wire.size() - pos < frameSize)
            return false;
        const auto number = quint8(wire[pos + 1]);
        require(quint8(wire[pos + 2]) == quint8(255 - number), "block number complement wrong");

        qsizetype off = 0;
        if (blocks == 0) {
            require(number == 1, "first block is not block 1");
        } else if (number == quint8(lastNum + 1)) {
            off = lastOff + lastLen;
        } else {
            require(number == lastNum, "block out of sequence");
            off = lastOff; // sent again, possibly shorter after a fall-back
        }
        require(off < rig.content.size(), "block beyond the end of the file");
        require(eots == 0, "block after EOT");
        const QByteArray frame = wire.mid(pos, frameSize);
        require(frame == expectedFrame(rig.content, number, off, len, crc), "block data or check wrong");

        ++blocks;
        lastNum = number;
        lastOff = off;
        lastLen = len;
        pos += frameSize;
        return true;
    }

    const TransferRig &rig;
    QByteArray wire;
    qsizetype pos = 0;
    int blocks = 0;
    int eots = 0;
    quint8 lastNum = 0;
    qsizetype lastOff = 0;
    qsizetype lastLen = 0;
};

char receiverByte(FuzzedDataProvider &in)
{
    static const char replies[] = {kAck, kAck, 0x15, 'C', 'G', 0x18, kEot};
    const int pick = in.ConsumeIntegralInRange(0, int(sizeof replies));
    return pick < int(sizeof replies) ? replies[pick] : char(in.ConsumeIntegral<quint8>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const TProtocolType types[] = {ptXmodem, ptXmodemCRC, ptXmodem1K, ptXmodem1KG};
    static const int outSizes[] = {4096, 2048, 1100, 1000};

    TransferRig rig;
    rig.makeFile(in.ConsumeIntegralInRange(0, 5000));
    rig.front.SetProtocolType(in.PickValueInArray(types));
    WireCheck check(rig);
    qsizetype writtenAtFinish = -1;
    rig.front.OnProtocolFinish = [&](int code) {
        rig.finishes.append(code);
        // Queued bytes count as sent: they were handed over before the finish.
        writtenAtFinish = check.written() + rig.port.written().size() + rig.port.outBuffUsed();
    };
    // Success is checked against the wire only while nothing is held in the
    // output queue: a held EOT may be answered before it leaves, and a port
    // closed later drops it.
    bool causal = true;
    bool ackAfterEot = false;

    trace("file %d bytes, type %d\n", int(rig.content.size()), rig.front.ProtocolType());
    rig.front.StartTransmit();
    while (in.remaining_bytes() > 0) {
        check.take(rig.port.takeWritten());
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1: {
            QByteArray bytes;
            for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n)
                bytes += receiverByte(in);
            if (!rig.port.isOpen())
                break;
            trace("feed %s\n", bytes.toHex(' ').constData());
            if (check.eotSent() && bytes.contains(kAck))
                ackAfterEot = true;
            rig.port.feed(bytes);
            break;
        }
        case 2: {
            const int ticks = in.ConsumeIntegralInRange(0, 1200);
            trace("advance %d\n", ticks);
            rig.port.advance(ticks);
            break;
        }
        case 3:
            trace("hold\n");
            causal = false;
            rig.port.setAutoDrain(false);
            break;
        case 4: {
            const bool autoDrain = in.ConsumeBool();
            trace("drain, auto %d\n", autoDrain);
            rig.port.drainOutput();
            rig.port.setAutoDrain(autoDrain);
            causal = causal && autoDrain;
            rig.port.pump();
            break;
        }
        case 5:
            trace("cancel\n");
            rig.front.CancelProtocol();
            break;
        case 6: {
            const int outSize = in.PickValueInArray(outSizes);
            trace("out=%d\n", outSize);
            rig.port.setOutSize(outSize);
            break;
        }
        case 7:
            trace("port %s\n", rig.port.isOpen() ? "close" : "open");
            rig.port.setOpen(!rig.port.isOpen());
            break;
        }
        require(rig.finishes.size() <= 1, "a transfer finished twice");
    }

    // A transfer still running is cancelled; either way it ends exactly once.
    if (rig.front.InProgress())
        rig.front.CancelProtocol();
    rig.port.drainOutput();
    rig.port.pump();
    check.take(rig.port.takeWritten());
    check.finish();
    require(!rig.front.InProgress(), "transfer still running after its cancel");
    require(rig.finishes.size() == 1, "transfer did not finish exactly once");
    // A port closed after the finish may have dropped queued bytes.
    require(check.written() <= writtenAtFinish, "bytes sent after the transfer finished");
    if (rig.finishes.first() == 0) {
        require(rig.errors.isEmpty(), "success with an error event");
        if (causal) {
            require(check.wholeFileSent() && check.eotSent(), "success before the whole file and EOT were sent");
            require(ackAfterEot, "success without an acknowledged EOT");
        }
    }
    return 0;
}
