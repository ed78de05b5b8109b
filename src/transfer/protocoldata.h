#pragma once
// The transfer record: the settings, run state and block-reader state of one
// transfer front. The same record serves every transfer the front runs; what
// one transfer changes in it (block length after a fall-back, the block check
// the receiver chose) carries over to the next.
//
// The values a status display reads while the transmitter runs on the port's
// dispatch thread are atomics, so the user-interface thread can read them at
// any time without taking the record's lock.

#include "transfer/protocoltypes.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

namespace vx {

class PortService;
class RawFile;
struct TProtocolData;

// States of the transmitter, in protocol order.
enum TXmodemState : unsigned char {
    txInitial,
    txHandshake,
    txGetBlock,
    txWaitFreeSpace,
    txSendBlock,
    txDraining,
    txReplyPending,
    txEndDrain,
    txFirstEndOfTransmit,
    txRestEndOfTransmit,
    txEotReply,
    txFinished,
    txDone,
};

// What made the step function run.
enum class StepEvent {
    None,   // the first step, made by the front's start
    Data,   // received bytes wait
    Timer,  // a timer trigger ran out
    Status, // a status trigger reached its level
    Cancel, // the front's cancel request
};

// Status codes the transmitter sets.
enum ProtocolStatusCode : int {
    psOK = 4700,
    psProtocolHandshake = 4701,
    psBlockCheckError = 4709,
    psProtocolError = 4712,
    psCancelRequested = 4713,
    psEndFile = 4714,
    psAbortNoCarrier = 4717,
};

// Error codes of a transfer.
enum ProtocolErrorCode : int {
    ecFileNotFound = -2,
    ecNotOpen = -103,
    ecNoMoreTriggers = -5001,
    ecNoSearchMask = -6002,
    ecNoMatchingFiles = -6003,
    ecDirNotFound = -6004,
    ecCancelRequested = -6005,
    ecTimeout = -6006,
    ecUnrecoverable = -6007,
    ecTooManyErrors = -6008,
    ecSequenceError = -6009,
    ecFileRejected = -6011,
    ecCantWriteFile = -6012,
    ecAbortNoCarrier = -6014,
    ecProtocolUnsupported = -6015,
    ecProtocolAborted = -6016,
};

// Options of a status report.
enum StatusOptions : quint16 { StatusFirst = 0x01, StatusLast = 0x02 };

// Log codes.
enum LogCode : quint16 { lfTransmitStart = 4, lfTransmitOk = 5, lfTransmitFail = 6 };

// Program-wide defaults of the XModem family.
constexpr quint32 kDefaultBlockWait = 91;
constexpr quint32 kDefaultMaxBlockErrors = 5;
constexpr quint32 kDefaultOverhead = 5;
constexpr quint32 kDefaultTurnDelay = 1000;
constexpr quint32 kDefaultProgressTimeout = 1092; // 60 s
constexpr int kFileBufferSize = 8192;
constexpr int kMaxBlockLen = 1024;
constexpr int kMaxNameLength = 255;
constexpr char kBlockFillChar = 0x1A;

// Where the transmitter's notifications go; the front provides it. Each call
// is made with the record's lock held.
class ProtocolSink {
public:
    virtual ~ProtocolSink() = default;
    virtual void apMsgStatus(TProtocolData &p, quint16 options) = 0;
    virtual void apMsgLog(TProtocolData &p, quint16 code) = 0;
    // Asks for the name of the file to send; false when there is none.
    virtual bool apMsgNextFile(TProtocolData &p, QString &name) = 0;
    // Raises the error event; apProtocolError stores the code afterwards.
    virtual void apMsgError(TProtocolData &p, int code) = 0;
    virtual void apSignalFinish(TProtocolData &p) = 0;
};

// The replaceable block-reader hooks.
using PrepareReadingHook = void (*)(TProtocolData &p);
using ReadProtocolBlockHook = bool (*)(TProtocolData &p, char *block, quint32 &count);
using FinishReadingHook = void (*)(TProtocolData &p);

struct TProtocolData {
    TProtocolData();
    ~TProtocolData();
    TProtocolData(const TProtocolData &) = delete;
    TProtocolData &operator=(const TProtocolData &) = delete;

    // --- settings ---
    std::atomic<TProtocolType> ProtocolType{ptNoProtocol};
    std::atomic<TBlockCheckMethod> BlockCheck{bcmChecksum};
    bool CrcMode = false;
    bool OneKMode = false;
    bool StreamMode = false;
    std::atomic<quint32> BlockLen{128};
    quint8 BlockStart = 0x01;
    quint32 HandshakeRetry = 10;
    quint32 HandshakeWait = 182;
    quint32 TransmitTimeout = 1092;
    quint32 BlockWait = kDefaultBlockWait;
    quint32 FinishWait = 0;
    quint32 MaxBlockErrors = kDefaultMaxBlockErrors;
    quint32 StatusInterval = 10;
    // The longest a transfer may go after the handshake or the last
    // acknowledged block before it is given up.
    quint32 ProgressTimeout = kDefaultProgressTimeout;
    std::atomic<quint32> Overhead{0};
    std::atomic<quint32> TurnDelay{0};
    bool UpcaseFileNames = true;
    bool AbortNoCarrier = false;
    std::atomic<quint32> ActualCps{0};
    QString FileMask = QStringLiteral("*.*");

    // --- run state ---
    std::atomic<TXmodemState> State{txDone};
    quint32 HandshakeAttempt = 0;
    std::atomic<qint32> BlockNum{0};
    std::atomic<qint32> BlockErrors{0};
    std::atomic<qint32> TotalErrors{0};
    std::atomic<qint32> BlocksResent{0};
    // The block at which 128-byte blocks replaced 1024-byte ones; 0: none.
    std::atomic<qint32> FallbackBlock{0};
    // A copy of the block in hand went unanswered or was answered by a
    // stray byte (a garbled ACK, perhaps), or block 1 was answered by the
    // receiver's handshake: the receiver may hold it already.
    bool BlockMayBeHeld = false;
    // Such a block reached the error limit: its second round of copies goes
    // out at full length, and 128-byte blocks begin with the next block.
    bool FallbackDue = false;
    // The block last acknowledged had a copy that went unanswered: its
    // answer may still come, while the next block goes out.
    bool LateAnswerOwed = false;
    // The tick from which the copy in hand may have reached the receiver
    // whole: an answer before then answered an earlier copy.
    quint32 CopyArrivesAt = 0;
    // An ACK came before its copy can have crossed the line: the port runs
    // faster than its speed says (a pseudo-terminal with no line behind
    // it), and the copy's time on the line tells nothing.
    bool LineOutpacesBaud = false;
    quint32 EotNakCount = 0;
    QByteArray Block; // allocated from txInitial to txFinished
    std::atomic<qint32> LastBlockSize{0};
    bool LastBlock = false;
    QString FileName;
    std::atomic<qint32> FileLength{0};
    qint64 FileDate = 0; // seconds since 1970 (UTC)
    std::atomic<qint32> BytesTransferred{0};
    std::atomic<qint32> BytesRemaining{0};
    std::atomic<qint32> ElapsedTicks{0};
    quint32 TimerStart = 0;
    quint32 LastProgress = 0; // tick of the receiver's last step forward
    bool TimerStarted = false;
    std::atomic<int> ProtocolStatus{psOK};
    std::atomic<int> ProtocolError{0};
    // The receiver ended the transfer: a CAN, or a NAK while streaming.
    std::atomic<bool> ReceiverCancelled{false};
    bool ForceStatus = false;
    std::atomic<quint32> InProgress{0};
    std::atomic<int> TimeoutTrigger{0};
    std::atomic<int> StatusTrigger{0};
    std::atomic<int> OutFreeTrigger{0};
    std::atomic<int> OutEmptyTrigger{0};
    std::atomic<int> CarrierTrigger{0};

    // --- block reader ---
    PrepareReadingHook PrepareReading;
    ReadProtocolBlockHook ReadProtocolBlock;
    FinishReadingHook FinishReading;
    std::unique_ptr<RawFile> File;
    bool FileOpen = false;
    QByteArray FileBuffer; // the window on the file, kFileBufferSize bytes
    qint64 FileOfs = 0;    // the file position of the next block
    qint64 StartOfs = 0;
    qint64 EndOfs = 0;
    qint64 LastOfs = 0;
    qint64 EndOfDataOfs = 0;
    bool EndPending = false;

    // --- links ---
    // Asked before each step; true while a request to end the transfer is
    // on its way to the thread that will cancel it: nothing is written then.
    std::function<bool()> WritesHeld;
    PortService *Port = nullptr;
    ProtocolSink *Sink = nullptr;
    // Serialises every entry into the step function; the owner thread lets a
    // re-entrant call from inside a notification be recognised.
    QMutex Lock;
    std::atomic<Qt::HANDLE> LockOwner{nullptr};
};

// Status operations of the record.
void apResetStatus(TProtocolData &p);
void apShowFirstStatus(TProtocolData &p);
void apShowLastStatus(TProtocolData &p);
// Raises the error event, then stores the code.
void apProtocolError(TProtocolData &p, int code);

} // namespace vx
