#pragma once
// The transfer front: the component through which the program sends a file.
// It holds the transfer settings, starts the XModem transmitter on the port,
// carries the transmitter's notifications to the user-interface thread and
// turns them into events, decides the finish code and answers progress
// questions for the status display.
//
// Delivery of notifications: status, log, next-file and error are handled
// on the user-interface thread while the transmitter waits at most 1000 ms
// (at once when the transmitter runs on that thread); the finish is queued
// behind them and never waited for.

#include "core/apdexception.h"
#include "link/guardedhandler.h"
#include "link/portservice.h"
#include "transfer/abstractstatus.h"
#include "transfer/protocoldata.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace vx {

class DirectorySearch;

// StartTransmit without a port.
class EPortNotAssigned : public EAPDException {
public:
    EPortNotAssigned() : EAPDException(-1005) {}
};

class TApdProtocol : public QObject, public TransferValues, public PortUser, private PortHandler, private ProtocolSink {
    Q_OBJECT
public:
    explicit TApdProtocol(QObject *parent = nullptr);
    ~TApdProtocol() override;

    // --- settings ---
    PortService *ComPort() const { return m_port; }
    void SetComPort(PortService *port);
    int ProtocolType() const override { return m_protocolType; }
    void SetProtocolType(TProtocolType type);
    QString FileMask() const { return m_record.FileMask; }
    void SetFileMask(const QString &mask); // longer than 255 characters is cut
    int BlockCheckMethod() const override { return m_record.BlockCheck; }
    void SetBlockCheckMethod(TBlockCheckMethod method);
    quint32 HandshakeRetry() const { return m_record.HandshakeRetry; }
    void SetHandshakeRetry(quint32 attempts) { m_record.HandshakeRetry = attempts; }
    quint32 HandshakeWait() const { return m_record.HandshakeWait; }
    void SetHandshakeWait(quint32 ticks) { m_record.HandshakeWait = ticks; }
    quint32 TransmitTimeout() const { return m_record.TransmitTimeout; }
    void SetTransmitTimeout(quint32 ticks) { m_record.TransmitTimeout = ticks; }
    quint32 FinishWait() const { return m_record.FinishWait; }
    void SetFinishWait(quint32 ticks) { m_record.FinishWait = ticks; }
    quint32 TurnDelay() const { return m_record.TurnDelay; }
    void SetTurnDelay(quint32 ms) { m_record.TurnDelay = ms; }
    quint32 Overhead() const { return m_record.Overhead; }
    void SetOverhead(quint32 bytes) { m_record.Overhead = bytes; }
    quint32 StatusInterval() const { return m_record.StatusInterval; }
    void SetStatusInterval(quint32 ticks) { m_record.StatusInterval = ticks; }
    // How long a running transfer may go after the handshake or the last
    // acknowledged block before it ends with -6006, in ticks.
    quint32 ProgressTimeout() const { return m_record.ProgressTimeout; }
    void SetProgressTimeout(quint32 ticks) { m_record.ProgressTimeout = ticks; }
    quint32 XYmodemBlockWait() const;
    void SetXYmodemBlockWait(quint32 ticks);
    bool UpcaseFileNames() const { return m_record.UpcaseFileNames; }
    void SetUpcaseFileNames(bool on) { m_record.UpcaseFileNames = on; }
    bool AbortNoCarrier() const { return m_record.AbortNoCarrier; }
    void SetAbortNoCarrier(bool on) { m_record.AbortNoCarrier = on; }
    TApdAbstractStatus *StatusDisplay() const { return m_statusDisplay; }
    void SetStatusDisplay(TApdAbstractStatus *display);

    // Applies the owner's stored settings as the window's settings are
    // loaded: setting a protocol type then always applies its defaults
    // first, even when it equals the current one.
    void LoadSettings(const std::function<void(TApdProtocol &)> &apply);

    // --- events, called on the user-interface thread ---
    std::function<void(int errorCode)> OnProtocolError;
    std::function<void(int errorCode)> OnProtocolFinish;
    std::function<void(quint16 options)> OnProtocolStatus;
    std::function<void(quint16 logCode)> OnProtocolLog;
    // Names the file to send instead of the search on FileMask; leaving the
    // name empty means there is none.
    std::function<void(QString &fileName)> OnProtocolNextFile;

    // A request to end the transfer can arrive on a thread other than the
    // one that steps it (a signal handler) and reach the cancel only later:
    // while `held` answers true, no block and no EOT are written. It is
    // called from the port's dispatch thread and must be safe there.
    void SetWriteHold(std::function<bool()> held) { m_record.WritesHeld = std::move(held); }

    // --- operations ---
    // Starts sending the file FileMask names. Throws EPortNotAssigned
    // without a port; every other outcome arrives as events.
    void StartTransmit();
    // Ends a running transfer with the cancel sequence; finish code -6005.
    void CancelProtocol() override;
    qint32 EstimateTransferSecs(qint32 bytes) const override;

    // --- values of the running or last transfer ---
    qint32 BytesTransferred() const override;
    qint32 BytesRemaining() const override;
    qint32 BlockLength() const override;
    qint32 BlockNumber() const { return m_record.BlockNum; }
    qint32 BlockErrors() const override { return m_record.BlockErrors; }
    qint32 TotalErrors() const override { return m_record.TotalErrors; }
    // Copies of blocks sent again, and the block at which 128-byte blocks
    // began (0: none), of the running or last transfer.
    qint32 BlocksResent() const { return m_record.BlocksResent; }
    qint32 FallbackBlock() const { return m_record.FallbackBlock; }
    qint32 ElapsedTicks() const override { return m_record.ElapsedTicks; }
    qint32 FileLength() const override { return m_record.FileLength; }
    QString FileName() const override { return m_record.FileName; }
    QDateTime FileDate() const;
    int ProtocolStatus() const override { return m_record.ProtocolStatus; }
    qint16 ProtocolError() const { return qint16(m_record.ProtocolError); }
    bool InProgress() const { return m_record.InProgress != 0; }
    // Whether the running or last transfer was ended by the receiver (its
    // CAN, or a NAK while streaming) rather than by CancelProtocol or a
    // closed port; the finish code is -6005 in both cases.
    bool CancelledByReceiver() const { return m_record.ReceiverCancelled; }
    qint32 ActualBPS() const override { return qint32(m_record.ActualCps * 10); }
    qint32 InitialPosition() const override { return 0; }
    qint32 KermitWindowsUsed() const override { return 0; }

    // The port callback: a port that closes under a transfer cancels it.
    void portOpenClose(bool opening) override;

protected:
    // Handlers of the notifications, on the user-interface thread.
    virtual void apwProtocolError(int code);
    virtual void apwProtocolFinish(int code);
    virtual void apwProtocolLog(quint16 code);
    virtual bool apwProtocolNextFile(QString &name);
    virtual void apwProtocolStatus(quint16 options);

private:
    using StepFunction = bool (*)(TProtocolData &, StepEvent, int);
    using PrepareFunction = void (*)(TProtocolData &);

    void apStartProtocol(StepFunction step, PrepareFunction prepare);
    bool createTriggers();
    void removeTriggers();
    bool ownsTrigger(int handle) const;
    TApdAbstractStatus *liveStatusDisplay() const;
    bool apNextFileMask(QString &name);
    // Runs `fn` on the user-interface thread, waiting at most 1000 ms.
    bool deliver(const std::function<void()> &fn);

    // PortHandler
    void portEvent(PortEvent kind, int handle, int count) override;
    // ProtocolSink
    void apMsgStatus(TProtocolData &p, quint16 options) override;
    void apMsgLog(TProtocolData &p, quint16 code) override;
    bool apMsgNextFile(TProtocolData &p, QString &name) override;
    void apMsgError(TProtocolData &p, int code) override;
    void apSignalFinish(TProtocolData &p) override;

    TProtocolData m_record;
    PortService *m_port = nullptr;
    // The dispatch thread reaches the transmitter through this only.
    std::shared_ptr<GuardedHandler> m_guard = std::make_shared<GuardedHandler>(static_cast<PortHandler *>(this));
    TProtocolType m_protocolType = ptNoProtocol;
    TApdAbstractStatus *m_statusDisplay = nullptr;
    QPointer<QObject> m_statusDisplayObject;
    bool m_statusDisplayIsObject = false;
    quint32 m_blockWait = kDefaultBlockWait;
    bool m_takeLineSpeed = true;
    bool m_loading = false;
    StepFunction m_step = nullptr;
    std::unique_ptr<DirectorySearch> m_search;
    bool m_firstLookup = true;
    // Counts starts, so a late finish of one transfer leaves the port
    // callback of the next in place.
    quint32 m_startCount = 0;
};

// The settings the upgrade's download runs with: XModem-1K, a 60 s wait for
// each handshake attempt, case kept in file names. Pass to LoadSettings.
void ApplyUpgradeSettings(TApdProtocol &protocol);

} // namespace vx
