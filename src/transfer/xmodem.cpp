#include "xmodem.h"

#include "blockreader.h"
#include "crc.h"
#include "core/apdexception.h"
#include "link/portservice.h"
#include "core/ticks.h"

#include <QThread>

#include <algorithm>

namespace vx {
namespace {

constexpr char cSOH = 0x01;
constexpr char cSTX = 0x02;
constexpr char cEOT = 0x04;
constexpr char cACK = 0x06;
constexpr char cNAK = 0x15;
constexpr char cCAN = 0x18;
constexpr char cCrcRequest = 'C';
constexpr char cStreamRequest = 'G';
constexpr char kCancelSequence[] = {0x18, 0x18, 0x18, 0x08, 0x08, 0x08};
// How long a block may take to leave the output buffer before the reply wait
// starts anyway.
constexpr qint32 kDrainWait = 1092;
// Framing bytes reserved with every block: start, number, complement, CRC.
constexpr quint32 kFrameReserve = 5;

bool isXYmodem(TProtocolType type) { return type >= ptXmodem && type <= ptYmodemG; }

void armTimer(const TProtocolData &p, const std::atomic<int> &trigger, quint32 ticks)
{
    p.Port->setTimerTrigger(trigger, qint32(ticks), true);
}

void armStatus(const TProtocolData &p, const std::atomic<int> &trigger, quint32 level)
{
    p.Port->setStatusTrigger(trigger, level, true);
}

bool isTrigger(int handle, const std::atomic<int> &trigger) { return handle != 0 && handle == trigger; }

bool readByte(TProtocolData &p, char &c) { return p.Port->getBlock(&c, 1) == 1; }

// Queues bytes; a failure (the port closed under the transfer) becomes the
// transfer's error.
bool send(TProtocolData &p, const char *data, int size)
{
    try {
        p.Port->putBlock(data, size);
        return true;
    } catch (const EAPDException &e) {
        apProtocolError(p, e.code());
        return false;
    }
}

void setStatus(TProtocolData &p, int status, bool force)
{
    p.ProtocolStatus = status;
    if (force)
        p.ForceStatus = true;
}

// The receiver ended the transfer. The code is the one of a cancel
// request; the owner can still tell who made it.
void receiverCancelled(TProtocolData &p)
{
    p.ReceiverCancelled = true;
    setStatus(p, psCancelRequested, true);
}

// Reads every waiting byte up to a CAN; true when one came.
bool cancelAmongWaiting(TProtocolData &p)
{
    char c = 0;
    while (readByte(p, c)) {
        if (c == cCAN) {
            receiverCancelled(p);
            return true;
        }
    }
    return false;
}

// Drops the input before a block or EOT goes out: what waits came before
// it and cannot answer it. A CAN among it still ends the transfer; true
// then.
bool dropInput(TProtocolData &p)
{
    const bool cancelled = cancelAmongWaiting(p);
    p.Port->flushInBuffer();
    return cancelled;
}

// The ticks that surely pass before `bytes` have crossed the line at
// `baud` (ten bits a character).
quint32 lineTicks(int bytes, qint32 baud)
{
    return baud > 0 ? quint32(qint64(bytes) * 10000 / baud / kMsPerTick) : 0;
}

// True while the copy in hand cannot have reached the receiver whole.
bool copyStillOnTheLine(const TProtocolData &p)
{
    return qint32(p.Port->tickCount() - p.CopyArrivesAt) < 0;
}

// A port's output queue may empty long before the line has carried the
// bytes (an adapter's or a cable's own buffer), so the copy's time on the
// line bounds the wait too: an answer owed to the last block that comes
// before this copy can have reached the receiver is that late answer. It
// is dropped, once (true then); a CAN among it sets `cancelled`.
bool dropLateAnswer(TProtocolData &p, bool &cancelled)
{
    cancelled = false;
    if (!p.LateAnswerOwed || p.LineOutpacesBaud || !copyStillOnTheLine(p))
        return false;
    p.LateAnswerOwed = false;
    cancelled = dropInput(p);
    return true;
}

void countError(TProtocolData &p)
{
    ++p.BlockErrors;
    ++p.TotalErrors;
}

// A routine status report, at most once per StatusInterval.
void reportStatus(TProtocolData &p)
{
    if (p.TimerStarted)
        p.ElapsedTicks = qint32(p.Port->tickCount() - p.TimerStart);
    const qint32 remaining = std::max<qint32>(0, p.Port->timerTicksRemaining(p.StatusTrigger));
    if (remaining > 0)
        return; // stays due
    p.Sink->apMsgStatus(p, 0);
    armTimer(p, p.StatusTrigger, p.StatusInterval);
    p.ForceStatus = false;
}

// One more handshake attempt; false once they are used up.
bool xpPrepHandshake(TProtocolData &p)
{
    ++p.HandshakeAttempt;
    if (p.HandshakeAttempt > p.HandshakeRetry) {
        apProtocolError(p, ecTimeout);
        return false;
    }
    armTimer(p, p.TimeoutTrigger, p.HandshakeWait);
    if (p.HandshakeAttempt > 1) {
        countError(p);
        p.ForceStatus = true;
    }
    return true;
}

// Streaming is chosen by the receiver's 'G' for one transfer only: a later
// receiver that asks with 'C' or NAK acknowledges every block again.
void leaveStreamMode(TProtocolData &p)
{
    if (!p.StreamMode)
        return;
    p.StreamMode = false;
    p.MaxBlockErrors = kDefaultMaxBlockErrors;
}

void xpProcessHandshake(TProtocolData &p, char c)
{
    setStatus(p, psOK, false);
    switch (c) {
    case cNAK:
        p.BlockCheck = bcmChecksum;
        p.CrcMode = false;
        leaveStreamMode(p);
        break;
    case cCrcRequest:
        p.BlockCheck = bcmCrc16;
        p.CrcMode = true;
        leaveStreamMode(p);
        break;
    case cStreamRequest:
        p.BlockCheck = bcmCrc16;
        p.CrcMode = true;
        p.StreamMode = true;
        break;
    case cCAN:
        receiverCancelled(p);
        break;
    default:
        setStatus(p, psProtocolError, true);
        break;
    }
    if (p.ProtocolStatus == psOK)
        p.ProtocolType = xpProtocolType(p);
}

// When the output buffer has room for the whole block, send it; otherwise
// wait for the room.
void freeSpaceCheck(TProtocolData &p)
{
    const quint32 needed = p.BlockLen + kFrameReserve;
    if (quint32(std::max(0, p.Port->outBuffFree())) >= needed) {
        p.State = txSendBlock;
        return;
    }
    armTimer(p, p.TimeoutTrigger, p.TransmitTimeout);
    armStatus(p, p.OutFreeTrigger, needed);
    p.State = txWaitFreeSpace;
}

void fallBack(TProtocolData &p)
{
    p.BlockLen = 128;
    p.BlockStart = cSOH;
    p.BlockErrors = 0;
    p.FallbackBlock = p.BlockNum.load();
    p.FallbackDue = false;
}

// A 1024-byte block that the receiver may hold already keeps its length:
// its first 128 bytes would be taken as a repeat and the next 128 as the
// next block, leaving the receiver with 896 bytes twice. It gets the round
// of copies a 128-byte block would get at its full length instead, and
// 128-byte blocks begin with the next block.
void deferFallBack(TProtocolData &p)
{
    p.BlockErrors = 0;
    p.FallbackDue = true;
}

// Sends Block at the block length in force. Too many errors on a 1024-byte
// block start its second round of copies, at 128 bytes or, when the
// receiver may hold it, deferred; too many in the second round end the
// transfer with the cancel sequence. False when the transfer must end.
bool xpTransmitBlock(TProtocolData &p)
{
    if (quint32(p.BlockErrors) > p.MaxBlockErrors) {
        const bool firstRound = p.OneKMode && p.BlockLen == 1024 && !p.FallbackDue;
        if (!firstRound) {
            xpCancel(p);
            apProtocolError(p, ecTooManyErrors);
            return false;
        }
        if (p.BlockMayBeHeld)
            deferFallBack(p);
        else
            fallBack(p);
    }
    const int len = int(p.BlockLen);
    QByteArray frame;
    frame.reserve(len + int(kFrameReserve));
    frame.append(char(p.BlockStart));
    frame.append(char(p.BlockNum & 0xFF));
    frame.append(char(~p.BlockNum & 0xFF));
    frame.append(p.Block.constData(), len);
    if (p.CrcMode) {
        const quint16 crc = blockCrc(p.Block.constData(), len);
        frame.append(char(crc >> 8));
        frame.append(char(crc & 0xFF));
    } else {
        frame.append(char(blockChecksum(p.Block.constData(), len)));
    }
    p.CopyArrivesAt = p.Port->tickCount() + lineTicks(int(frame.size()), p.Port->baud());
    // One write, so the block is never split by other output.
    if (!send(p, frame.constData(), int(frame.size()))) {
        p.Port->flushOutBuffer();
        return false;
    }
    return true;
}

// The receiver took a step forward: the handshake or a block.
void noteProgress(TProtocolData &p) { p.LastProgress = p.Port->tickCount(); }

// A receiver that has taken nothing for ProgressTimeout ticks is gone: the
// transfer ends with the cancel sequence instead of repeating a block or the
// end for ever. True when it ended.
bool giveUpWhenStalled(TProtocolData &p)
{
    if (!TicksPassed(p.LastProgress, qint32(p.ProgressTimeout), p.Port->tickCount()))
        return false;
    xpCancel(p);
    apProtocolError(p, ecTimeout);
    p.State = txFinished;
    return true;
}

void acknowledgeBlock(TProtocolData &p)
{
    const qint32 len = qint32(p.BlockLen);
    p.BytesTransferred += len;
    p.BytesRemaining = std::max(0, p.BytesRemaining - len);
    ++p.BlockNum;
    p.FileOfs += len;
    noteProgress(p);
}

enum class BlockReply {
    Acknowledged,
    Cancelled,
    Rejected,  // the receiver asks for the block again
    Handshake, // block 1 answered by the receiver's handshake
    Stray,     // no answer to the block: line noise or a late reply
};

// The receiver's answer to a block. A stray byte counts as an error but
// asks for nothing: taken as a request for the block, it would send a copy
// that the receiver acknowledges too, and every later answer would then be
// credited to the block after its own.
BlockReply xpProcessBlockReply(TProtocolData &p)
{
    if (p.StreamMode) {
        acknowledgeBlock(p);
        setStatus(p, psOK, false);
        char c = 0;
        if (p.Port->charReady() && readByte(p, c) && (c == cCAN || c == cNAK)) {
            receiverCancelled(p);
            return BlockReply::Cancelled;
        }
        return BlockReply::Acknowledged;
    }
    char c = 0;
    readByte(p, c);
    switch (c) {
    case cACK:
        acknowledgeBlock(p);
        setStatus(p, psOK, false);
        return BlockReply::Acknowledged;
    case cCAN:
        receiverCancelled(p);
        return BlockReply::Cancelled;
    case cNAK:
        countError(p);
        setStatus(p, psBlockCheckError, true);
        return BlockReply::Rejected;
    default:
        countError(p);
        setStatus(p, psProtocolError, true);
        return c == cCrcRequest && p.BlockNum == 1 ? BlockReply::Handshake : BlockReply::Stray;
    }
}

// Sends the block again, unless the receiver has taken nothing for too long.
void resendBlock(TProtocolData &p)
{
    if (giveUpWhenStalled(p))
        return;
    ++p.BlocksResent;
    freeSpaceCheck(p);
}

// After an acknowledged block: the data phase ends with the block that holds
// the end of the file, unless a fall-back to 128-byte blocks sent only the
// start of it; the rest then follows in 128-byte blocks.
void endOfDataTest(TProtocolData &p)
{
    p.LateAnswerOwed = p.BlockMayBeHeld;
    const bool allSent = p.LastBlock && quint32(p.LastBlockSize) <= p.BlockLen;
    p.State = allSent ? txFirstEndOfTransmit : txGetBlock;
}

// Sends EOT: the first, or a repeat that a NAK or a time-out asked for.
// False when the transfer ends instead: the receiver cancelled, or the
// port refused the byte.
bool sendEot(TProtocolData &p, bool reset)
{
    setStatus(p, psOK, false);
    if (reset) {
        p.BlockErrors = 0;
        p.EotNakCount = 0;
    }
    return !dropInput(p) && send(p, &cEOT, 1);
}

quint32 streamingFinishWait(const TProtocolData &p)
{
    if (p.FinishWait != 0)
        return p.FinishWait;
    const quint32 buffered = quint32(p.Port->inBuffUsed() + p.Port->inBuffFree());
    const quint32 cps = std::max<quint32>(1, p.ActualCps);
    return (buffered / cps * 182 / 10 + p.BlockWait) * 2;
}

void finish(TProtocolData &p)
{
    if (p.ProtocolStatus != psEndFile || p.ProtocolError != 0)
        p.Port->flushInBuffer();
    p.FinishReading(p);
    p.Sink->apMsgLog(p, p.ProtocolStatus == psEndFile ? lfTransmitOk : lfTransmitFail);
    p.Block.clear();
    p.State = txDone;
    apShowLastStatus(p);
    p.Sink->apSignalFinish(p);
}

void actInitial(TProtocolData &p)
{
    p.Block = QByteArray(kMaxBlockLen, kBlockFillChar);
    if (p.UpcaseFileNames)
        p.FileName = p.FileName.toUpper();
    p.Sink->apMsgLog(p, lfTransmitStart);
    setStatus(p, psProtocolHandshake, true);
    p.PrepareReading(p);
    if (p.ProtocolError != 0) {
        p.State = txFinished;
        return;
    }
    p.BlockNum = 1;
    p.HandshakeAttempt = 0;
    p.State = txHandshake;
    if (!xpPrepHandshake(p))
        p.State = txFinished;
}

void actHandshake(TProtocolData &p, int handle)
{
    char c = 0;
    if (handle == 0 && readByte(p, c)) {
        xpProcessHandshake(p, c);
        if (p.ProtocolStatus == psOK) {
            p.TimerStart = p.Port->tickCount();
            p.TimerStarted = true;
            noteProgress(p);
            p.FileOfs = 0;
            p.BlockErrors = 0;
            p.TotalErrors = 0;
            if (p.StreamMode)
                p.MaxBlockErrors = 0;
            p.State = txGetBlock;
            return;
        }
        if (p.ProtocolStatus == psCancelRequested) {
            p.State = txFinished;
            return;
        }
    } else if (!isTrigger(handle, p.TimeoutTrigger)) {
        return;
    }
    if (!xpPrepHandshake(p))
        p.State = txFinished;
}

void actGetBlock(TProtocolData &p)
{
    if (p.FallbackDue && p.BlockLen == 1024)
        fallBack(p);
    p.BlockMayBeHeld = false;
    quint32 count = p.BlockLen;
    p.BlockErrors = 0;
    p.LastBlock = p.ReadProtocolBlock(p, p.Block.data(), count);
    p.LastBlockSize = qint32(count);
    if (p.ProtocolError != 0) {
        xpCancel(p);
        p.State = txFinished;
        return;
    }
    freeSpaceCheck(p);
}

void actWaitFreeSpace(TProtocolData &p, int handle)
{
    if (isTrigger(handle, p.OutFreeTrigger)) {
        p.State = txSendBlock;
    } else if (isTrigger(handle, p.TimeoutTrigger)) {
        apProtocolError(p, ecTimeout);
        p.State = txFinished;
    } else if (handle == 0 && p.StreamMode && cancelAmongWaiting(p)) {
        p.State = txFinished;
    }
}

void actSendBlock(TProtocolData &p)
{
    if (p.LastBlockSize == 0) {
        p.State = txFirstEndOfTransmit;
        return;
    }
    p.ForceStatus = true;
    if (p.ProtocolError != 0) {
        xpCancel(p);
        p.State = txFinished;
        return;
    }
    // A late answer to an earlier copy, credited to this one, would put
    // every later answer one block out of step.
    if (!p.StreamMode && dropInput(p)) {
        p.Port->flushOutBuffer();
        p.State = txFinished;
        return;
    }
    if (!xpTransmitBlock(p)) {
        p.State = txFinished;
        return;
    }
    if (!p.StreamMode) {
        armTimer(p, p.TimeoutTrigger, kDrainWait);
        armStatus(p, p.OutEmptyTrigger, 0);
        p.State = txDraining;
        return;
    }
    if (xpProcessBlockReply(p) == BlockReply::Cancelled) {
        p.Port->flushOutBuffer();
        p.State = txFinished;
    } else if (p.LastBlock) {
        armTimer(p, p.TimeoutTrigger, streamingFinishWait(p));
        armStatus(p, p.OutEmptyTrigger, 0);
        p.State = txEndDrain;
    } else {
        p.State = txGetBlock;
    }
}

// While the copy is still going out the receiver cannot have answered it:
// what comes then is a late answer to an earlier copy, or noise, and is
// dropped. Only a CAN counts.
void actDraining(TProtocolData &p, int handle)
{
    if (handle == 0 && p.Port->outBuffUsed() > 0) {
        if (cancelAmongWaiting(p)) {
            p.Port->flushOutBuffer();
            p.State = txFinished;
        }
        return;
    }
    if (handle == 0 || isTrigger(handle, p.OutEmptyTrigger) || isTrigger(handle, p.TimeoutTrigger)) {
        armTimer(p, p.TimeoutTrigger, p.BlockWait);
        p.State = txReplyPending;
    }
}

void actReplyPending(TProtocolData &p, int handle)
{
    if (handle == 0) {
        if (!p.Port->charReady())
            return;
        bool cancelled = false;
        if (dropLateAnswer(p, cancelled)) {
            if (cancelled) {
                p.Port->flushOutBuffer();
                p.State = txFinished;
            }
            return;
        }
        const bool early = copyStillOnTheLine(p);
        switch (xpProcessBlockReply(p)) {
        case BlockReply::Acknowledged:
            if (early)
                p.LineOutpacesBaud = true;
            endOfDataTest(p);
            break;
        case BlockReply::Cancelled:
            p.Port->flushOutBuffer();
            p.State = txFinished;
            break;
        case BlockReply::Rejected: resendBlock(p); break;
        case BlockReply::Handshake:
            // The receiver asked again before block 1 reached it, and the
            // copy on its way will; or this was an ACK, garbled.
            p.BlockMayBeHeld = true;
            resendBlock(p);
            break;
        case BlockReply::Stray: // the wait for the reply goes on
            p.BlockMayBeHeld = true;
            break;
        }
    } else if (isTrigger(handle, p.TimeoutTrigger)) {
        p.BlockMayBeHeld = true;
        resendBlock(p); // no reply yet: the same block goes out again
    }
}

void actEndDrain(TProtocolData &p, int handle)
{
    if (isTrigger(handle, p.OutEmptyTrigger) || isTrigger(handle, p.TimeoutTrigger))
        p.State = txFirstEndOfTransmit;
}

void actFirstEndOfTransmit(TProtocolData &p)
{
    if (!sendEot(p, true)) {
        p.State = txFinished;
        return;
    }
    armTimer(p, p.TimeoutTrigger, p.TransmitTimeout);
    p.State = txEotReply;
}

void actRestEndOfTransmit(TProtocolData &p)
{
    if (giveUpWhenStalled(p))
        return;
    if (!sendEot(p, false)) {
        p.State = txFinished;
        return;
    }
    armTimer(p, p.TimeoutTrigger, p.BlockWait);
    p.State = txEotReply;
}

void actEotReply(TProtocolData &p, int handle)
{
    if (isTrigger(handle, p.TimeoutTrigger)) {
        p.State = txRestEndOfTransmit;
        return;
    }
    char c = 0;
    if (handle != 0 || !readByte(p, c))
        return;
    switch (c) {
    case cACK:
        setStatus(p, psEndFile, false);
        p.State = txFinished;
        break;
    case cCAN:
        receiverCancelled(p);
        p.State = txFinished;
        break;
    case cNAK:
        if (++p.EotNakCount >= 3) {
            xpCancel(p);
            apProtocolError(p, ecTooManyErrors);
            p.State = txFinished;
        } else {
            p.State = txRestEndOfTransmit;
        }
        break;
    default:
        // Noise, or a late answer to the last block: it asks for nothing, and
        // an EOT sent now would drop the ACK that may follow it. When it was
        // the answer, garbled, EOT goes again after the reply wait rather
        // than the long wait of the first EOT.
        countError(p);
        setStatus(p, psProtocolError, false);
        if (quint32(p.BlockErrors) > p.MaxBlockErrors) {
            apProtocolError(p, ecTooManyErrors);
            p.State = txFinished;
        } else {
            armTimer(p, p.TimeoutTrigger, p.BlockWait);
        }
        break;
    }
}

// Whether the state reached takes another pass of the step function.
bool anotherPass(const TProtocolData &p)
{
    switch (p.State) {
    case txInitial:
    case txWaitFreeSpace:
    case txEndDrain:
    case txDone:
        return false;
    case txHandshake:
    case txDraining:
    case txReplyPending:
    case txEotReply:
        return p.Port->charReady();
    default:
        return true;
    }
}

} // namespace

TProtocolType xpProtocolType(const TProtocolData &p)
{
    if (!p.CrcMode)
        return ptXmodem;
    if (!p.OneKMode)
        return ptXmodemCRC;
    return p.StreamMode ? ptXmodem1KG : ptXmodem1K;
}

void xpReinit(TProtocolData &p, bool crc, bool oneK, bool stream)
{
    p.ProtocolType = ptXmodem;
    xpSetCRCMode(p, crc);
    xpSet1KMode(p, oneK);
    xpSetGMode(p, stream);
    p.BlockWait = kDefaultBlockWait;
    p.MaxBlockErrors = kDefaultMaxBlockErrors;
    p.Overhead = kDefaultOverhead;
    p.TurnDelay = kDefaultTurnDelay;
    p.FinishWait = 0;
    p.PrepareReading = aapPrepareReading;
    p.ReadProtocolBlock = aapReadProtocolBlock;
    p.FinishReading = aapFinishReading;
}

int xpSetCRCMode(TProtocolData &p, bool on)
{
    const TProtocolType type = p.ProtocolType;
    if (!isXYmodem(type))
        return ecProtocolUnsupported;
    // The 1K, streaming and YModem variants always check with CRC-16.
    p.CrcMode = (type == ptXmodem || type == ptXmodemCRC) ? on : true;
    p.BlockCheck = p.CrcMode ? bcmCrc16 : bcmChecksum;
    p.ProtocolType = xpProtocolType(p);
    return 0;
}

int xpSet1KMode(TProtocolData &p, bool on)
{
    if (!isXYmodem(p.ProtocolType))
        return ecProtocolUnsupported;
    p.OneKMode = on;
    p.FallbackDue = false;
    if (on) {
        p.BlockLen = 1024;
        p.BlockStart = cSTX;
        p.CrcMode = true;
    } else {
        p.BlockLen = 128;
        p.BlockStart = cSOH;
    }
    p.ProtocolType = xpProtocolType(p);
    return 0;
}

int xpSetGMode(TProtocolData &p, bool on)
{
    if (!isXYmodem(p.ProtocolType))
        return ecProtocolUnsupported;
    p.StreamMode = on;
    if (on) {
        xpSet1KMode(p, true);
        p.TurnDelay = 0;
    } else {
        p.TurnDelay = kDefaultTurnDelay;
        p.MaxBlockErrors = kDefaultMaxBlockErrors;
    }
    p.ProtocolType = xpProtocolType(p);
    return 0;
}

int xpSetBlockWait(TProtocolData &p, quint32 ticks)
{
    if (!isXYmodem(p.ProtocolType))
        return ecProtocolUnsupported;
    p.BlockWait = ticks;
    return 0;
}

void xpPrepareTransmit(TProtocolData &p)
{
    apResetStatus(p);
    apShowFirstStatus(p);
    QString name;
    if (!p.Sink->apMsgNextFile(p, name)) {
        apShowLastStatus(p);
        return;
    }
    p.FileName = name.left(kMaxNameLength);
    p.TimerStarted = false;
    p.ForceStatus = true;
    p.State = txInitial;
    p.Block.clear();
    // Until its first block is read, the transfer's block is a full one, not
    // the last block of the transfer before.
    p.LastBlockSize = 0;
    p.LateAnswerOwed = false;
    p.LineOutpacesBaud = false;
    // Bytes that came before the start, handshake characters included, are
    // not answers to this transfer.
    p.Port->flushInBuffer();
}

bool xpTransmit(TProtocolData &p, StepEvent event, int handle) { return xpTransmitPrim(p, event, handle); }

bool xpTransmitPrim(TProtocolData &p, StepEvent event, int handle)
{
    QMutexLocker lock(&p.Lock);
    if (p.State == txDone)
        return true;
    // The cancel the hold announces ends the transfer; until it comes, any
    // other step (a time-out due after the process was stopped, say) could
    // send again.
    if (event != StepEvent::Cancel && p.WritesHeld && p.WritesHeld())
        return false;
    p.LockOwner = QThread::currentThreadId();
    if (event == StepEvent::Data)
        handle = 0;
    bool finished = false;
    for (;;) {
        if (event == StepEvent::Cancel) {
            xpCancel(p);
            setStatus(p, psCancelRequested, true);
            p.State = txFinished;
        } else if (isTrigger(handle, p.CarrierTrigger) && !p.Port->checkDCD()) {
            setStatus(p, psAbortNoCarrier, true);
            p.State = txFinished;
        }
        if (isTrigger(handle, p.StatusTrigger) || p.ForceStatus)
            reportStatus(p);

        switch (p.State) {
        case txInitial: actInitial(p); break;
        case txHandshake: actHandshake(p, handle); break;
        case txGetBlock: actGetBlock(p); break;
        case txWaitFreeSpace: actWaitFreeSpace(p, handle); break;
        case txSendBlock: actSendBlock(p); break;
        case txDraining: actDraining(p, handle); break;
        case txReplyPending: actReplyPending(p, handle); break;
        case txEndDrain: actEndDrain(p, handle); break;
        case txFirstEndOfTransmit: actFirstEndOfTransmit(p); break;
        case txRestEndOfTransmit: actRestEndOfTransmit(p); break;
        case txEotReply: actEotReply(p, handle); break;
        case txFinished:
            finish(p);
            finished = true;
            break;
        case txDone: break;
        }

        if (!anotherPass(p))
            break;
        handle = 0; // later passes act as on received data
    }
    p.LockOwner = nullptr;
    return finished;
}

void xpCancel(TProtocolData &p)
{
    if (p.Port->isOpen()) {
        p.Port->flushOutBuffer();
        try {
            p.Port->putBlock(kCancelSequence, int(sizeof kCancelSequence));
        } catch (const EAPDException &) {
            // The port went away meanwhile; the transfer ends all the same.
        }
    }
    p.ForceStatus = true;
}

} // namespace vx
