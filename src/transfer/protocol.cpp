/*
 * Implements the transfer front on top of the XModem step functions. StartTransmit creates the
 * port's triggers, calls the prepare function and runs the first step. After that, portEvent feeds
 * data, timer and status events from the port's dispatch thread to the stored step function. The
 * step reports back through the ProtocolSink methods, which run the apw handlers on the
 * user-interface thread through deliver. It ends through apSignalFinish, which removes the
 * triggers, closes the search and the file, and posts the finish code. m_record is the state
 * shared by the front, the step and the port.
 */
#include "protocol.h"

#include "fileaccess_p.h"
#include "xmodem.h"

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <optional>

namespace vx {
namespace {

// How long the transmitter waits for the user-interface thread to handle a
// notification before it goes on without.
constexpr int kNotifyWaitMs = 1000;

bool isXmodemType(TProtocolType type) { return type >= ptXmodem && type <= ptXmodem1KG; }

// The finish code of a transfer that stored no error.
int codeOfStatus(int status)
{
    // Any status not listed gives 0, so a transfer that stored no error and ended in another
    // status finishes with code 0.
    switch (status) {
    case 4703: return ecFileRejected;
    case 4707: return ecCantWriteFile;
    case 4708: return ecTimeout;
    case psProtocolError: return ecUnrecoverable;
    case psCancelRequested: return ecCancelRequested;
    case 4716: return ecSequenceError;
    case psAbortNoCarrier: return ecAbortNoCarrier;
    case 4730: return ecProtocolAborted;
    default: return 0;
    }
}

} // namespace

TApdProtocol::TApdProtocol(QObject *parent)
    : QObject(parent)
    , m_search(std::make_unique<DirectorySearch>())
{
    // The record's sink is this front, so every notification of the step comes back through the
    // ProtocolSink overrides below.
    m_record.Sink = this;
    m_record.FinishWait = 364;
    m_record.TurnDelay = 0;
    m_record.Overhead = 0;
}

TApdProtocol::~TApdProtocol()
{
    // The owner is going away: end a running transfer without telling it.
    OnProtocolError = nullptr;
    OnProtocolFinish = nullptr;
    OnProtocolStatus = nullptr;
    OnProtocolLog = nullptr;
    // A display that was destroyed first must not be touched; one that lives
    // on must not point back here.
    if (TApdAbstractStatus *display = liveStatusDisplay(); display && display->protocol() == this)
        display->setProtocol(nullptr);
    m_statusDisplay = nullptr;
    // The cancel comes first, while the port still has this front as handler and user.
    if (m_port) {
        CancelProtocol();
        m_port->deregisterHandler(m_guard.get());
        m_port->removePortUser(this);
    }
    m_guard->release();
    m_protocolType = ptNoProtocol;
}

void TApdProtocol::SetComPort(PortService *port)
{
    m_port = port;
    m_record.Port = port;
}

void TApdProtocol::SetProtocolType(TProtocolType type)
{
    if (type == m_protocolType && !m_loading)
        return; // a block length reduced by a fall-back stays
    // An XModem type reinitialises the record for plain, CRC, 1K or 1K-G as the type says. The
    // block wait stored through SetXYmodemBlockWait is then put back.
    if (isXmodemType(type)) {
        xpReinit(m_record, type != ptXmodem, type == ptXmodem1K, type == ptXmodem1KG);
        m_record.BlockWait = m_blockWait;
    }
    m_protocolType = type;
}

void TApdProtocol::SetFileMask(const QString &mask) { m_record.FileMask = mask.left(kMaxNameLength); }

void TApdProtocol::SetBlockCheckMethod(TBlockCheckMethod method)
{
    // Only the XModem checksum/CRC pair can switch. Any other type or method, or a running
    // transfer, leaves things as they are.
    if (method == m_record.BlockCheck || InProgress())
        return;
    const TProtocolType type = m_record.ProtocolType;
    if (type == ptXmodem && method == bcmCrc16)
        SetProtocolType(ptXmodemCRC);
    else if (type == ptXmodemCRC && method == bcmChecksum)
        SetProtocolType(ptXmodem);
}

quint32 TApdProtocol::XYmodemBlockWait() const
{
    return isXmodemType(m_protocolType) ? m_record.BlockWait : m_blockWait;
}

void TApdProtocol::SetXYmodemBlockWait(quint32 ticks)
{
    m_blockWait = ticks;
    if (isXmodemType(m_protocolType))
        xpSetBlockWait(m_record, ticks);
}

void TApdProtocol::SetStatusDisplay(TApdAbstractStatus *display)
{
    // The old display is unhooked only if it still points here, so a display another front has
    // claimed since is left alone.
    if (TApdAbstractStatus *old = liveStatusDisplay(); old && old->protocol() == this)
        old->setProtocol(nullptr);
    m_statusDisplay = display;
    m_statusDisplayObject = dynamic_cast<QObject *>(display);
    m_statusDisplayIsObject = m_statusDisplayObject != nullptr;
    if (display)
        display->setProtocol(this);
}

TApdAbstractStatus *TApdProtocol::liveStatusDisplay() const
{
    // A display that is an object (a window) is watched, so one destroyed
    // before this front is never used; others must outlive the front.
    const bool destroyed = m_statusDisplayIsObject && !m_statusDisplayObject;
    return destroyed ? nullptr : m_statusDisplay;
}

void TApdProtocol::LoadSettings(const std::function<void(TApdProtocol &)> &apply)
{
    m_loading = true;
    apply(*this);
    m_loading = false;
}

void TApdProtocol::StartTransmit()
{
    if (m_protocolType == ptNoProtocol)
        return;
    if (!m_port)
        throw EPortNotAssigned();
    m_record.Port = m_port;
    m_port->addPortUser(this);
    // The count ties the finish that apSignalFinish posts to this start.
    ++m_startCount;
    // The line speed is taken only at the first start. Characters per second are the baud rate
    // divided by the bits per character: data bits plus start and stop bits plus parity. At 9600
    // baud, 8 data bits and no parity this is 9600 / 10 = 960. A closed port counts 10 bits.
    if (m_takeLineSpeed) {
        const int bits = m_port->isOpen() ? m_port->dataBits() + 2 + (m_port->parityOn() ? 1 : 0) : 10;
        m_record.ActualCps = quint32(std::max(0, m_port->baud()) / bits);
        m_takeLineSpeed = false;
    }
    if (!isXmodemType(m_protocolType)) {
        // No transmitter of that protocol is built in.
        apProtocolError(m_record, ecProtocolUnsupported);
        apSignalFinish(m_record);
        return;
    }
    // m_step is set before the start so that portEvent and CancelProtocol can reach the
    // transmitter as soon as it runs.
    m_step = xpTransmit;
    apStartProtocol(xpTransmit, xpPrepareTransmit);
}

void TApdProtocol::apStartProtocol(StepFunction step, PrepareFunction prepare)
{
    m_record.ProtocolType = m_protocolType;
    m_firstLookup = true;
    if (!m_port->isOpen()) {
        m_record.ProtocolError = ecNotOpen;
        apSignalFinish(m_record);
        return;
    }
    // Each failure before the first step ends through apSignalFinish. That removes any triggers
    // already created and posts a finish code, so the owner gets a finish event for it.
    if (!createTriggers()) {
        m_record.ProtocolError = ecNoMoreTriggers;
        apSignalFinish(m_record);
        return;
    }
    prepare(m_record);
    if (m_record.ProtocolError != 0) {
        apSignalFinish(m_record);
        return;
    }
    if (step(m_record, StepEvent::None, 0) || m_record.ProtocolError != 0)
        return; // the step has finished the transfer already
    // The status timer and the carrier watch are armed only once the first step has left the
    // transfer running.
    m_port->setTimerTrigger(m_record.StatusTrigger, qint32(m_record.StatusInterval), true);
    if (m_record.AbortNoCarrier) {
        if (!m_port->checkDCD()) {
            // Carrier already lost: end through the step, like a later loss.
            step(m_record, StepEvent::Status, m_record.CarrierTrigger);
            return;
        }
        m_port->setStatusTrigger(m_record.CarrierTrigger, mlDCD, true);
    }
    m_guard->registerWith(*m_port, ConsumerRole::Transmitter);
}

bool TApdProtocol::createTriggers()
{
    // Five handles are taken. A handle of zero or less is a failure and is cleared to 0, so
    // removeTriggers and ownsTrigger skip it. All five are tried even after one fails, and
    // apSignalFinish later removes those that were created.
    m_record.TimeoutTrigger = m_port->addTimerTrigger();
    m_record.StatusTrigger = m_port->addTimerTrigger();
    m_record.OutFreeTrigger = m_port->addStatusTrigger(StatusKind::OutFree);
    m_record.OutEmptyTrigger = m_port->addStatusTrigger(StatusKind::OutUsed);
    m_record.CarrierTrigger = m_port->addStatusTrigger(StatusKind::ModemChange);
    bool all = true;
    for (std::atomic<int> *t : {&m_record.TimeoutTrigger, &m_record.StatusTrigger, &m_record.OutFreeTrigger,
                                &m_record.OutEmptyTrigger, &m_record.CarrierTrigger}) {
        if (*t <= 0) {
            *t = 0;
            all = false;
        }
    }
    return all;
}

void TApdProtocol::removeTriggers()
{
    for (std::atomic<int> *t : {&m_record.TimeoutTrigger, &m_record.StatusTrigger, &m_record.OutFreeTrigger,
                                &m_record.OutEmptyTrigger, &m_record.CarrierTrigger}) {
        if (*t > 0)
            m_port->removeTrigger(*t);
        *t = 0;
    }
}

bool TApdProtocol::ownsTrigger(int handle) const
{
    return handle > 0
           && (handle == m_record.TimeoutTrigger || handle == m_record.StatusTrigger
               || handle == m_record.OutFreeTrigger || handle == m_record.OutEmptyTrigger
               || handle == m_record.CarrierTrigger);
}

void TApdProtocol::CancelProtocol()
{
    if (!m_step || !InProgress())
        return;
    if (m_record.LockOwner == QThread::currentThreadId()) {
        // Called from a handler that the step itself is waiting for: cancel
        // once the step has let go of the record.
        m_port->postToUi([self = QPointer<TApdProtocol>(this)] {
            if (self)
                self->CancelProtocol();
        });
        return;
    }
    m_step(m_record, StepEvent::Cancel, 0);
}

qint32 TApdProtocol::EstimateTransferSecs(qint32 bytes) const
{
    // Efficiency is the share of line time spent on data. Example: 960 cps, 1024-byte blocks,
    // TurnDelay 1000 ms and Overhead 5 give a turn of 960 bytes and an efficiency of 102400 / 1989
    // = 51 percent. That is 489 effective cps, so 100000 bytes take 204 s.
    if (bytes <= 0)
        return 0;
    const qint64 cps = m_record.ActualCps;
    const qint64 blockLen = m_record.BlockLen;
    const qint64 turn = qint64(m_record.TurnDelay) * cps / 1000;
    const qint64 efficiency = blockLen * 100 / (turn + blockLen + m_record.Overhead);
    const qint64 effective = cps * efficiency / 100;
    return effective == 0 ? 0 : qint32(bytes / effective);
}

qint32 TApdProtocol::BytesTransferred() const
{
    if (!m_port)
        return 0;
    // A block still waiting whole in the output buffer is not counted yet.
    const qint64 used = quint16(m_port->outBuffUsed());
    const qint64 acknowledged = m_record.BytesTransferred;
    const qint64 blockLen = m_record.BlockLen;
    // Bytes still in the output buffer are subtracted, less each whole block's overhead. Example:
    // with 1029 used, 1024-byte blocks and Overhead 5, queued is 1024, so a record count of 4096
    // reports 3072.
    if (used < blockLen)
        return qint32(acknowledged);
    const qint64 queued = used - (used / blockLen) * m_record.Overhead;
    return qint32(std::max<qint64>(0, acknowledged - queued));
}

qint32 TApdProtocol::BytesRemaining() const { return std::max(0, FileLength() - BytesTransferred()); }

qint32 TApdProtocol::BlockLength() const
{
    const qint32 last = m_record.LastBlockSize;
    // While running, the size of the last block sent is reported once there is one; otherwise the
    // configured block length.
    return InProgress() && last != 0 ? last : qint32(m_record.BlockLen);
}

QDateTime TApdProtocol::FileDate() const { return QDateTime::fromSecsSinceEpoch(m_record.FileDate); }

void TApdProtocol::portOpenClose(bool opening)
{
    // Only a close matters, and CancelProtocol itself ignores a front that is not running.
    if (!opening)
        CancelProtocol();
}

bool TApdProtocol::deliver(const std::function<void()> &fn)
{
    return m_port && m_port->runOnUi(fn, kNotifyWaitMs);
}

void TApdProtocol::portEvent(PortEvent kind, int handle, int)
{
    // Events before the first start are dropped. Data carries no handle, while timer and status
    // events go to the step only for this front's own five triggers.
    if (!m_step)
        return;
    switch (kind) {
    case PortEvent::Data: m_step(m_record, StepEvent::Data, 0); break;
    case PortEvent::Timer:
        if (ownsTrigger(handle))
            m_step(m_record, StepEvent::Timer, handle);
        break;
    case PortEvent::Status:
        if (ownsTrigger(handle))
            m_step(m_record, StepEvent::Status, handle);
        break;
    }
}

void TApdProtocol::apMsgStatus(TProtocolData &, quint16 options)
{
    deliver([this, options] { apwProtocolStatus(options); });
}

void TApdProtocol::apMsgLog(TProtocolData &, quint16 code)
{
    deliver([this, code] { apwProtocolLog(code); });
}

bool TApdProtocol::apMsgNextFile(TProtocolData &, QString &name)
{
    // The answer is shared, so a handler that outlives the wait writes into
    // storage that still exists.
    auto answer = std::make_shared<std::optional<QString>>();
    const bool handled = deliver([this, answer] {
        QString found;
        if (apwProtocolNextFile(found))
            *answer = found;
    });
    // A handler not run in time and a handler that found no file both count as no next file.
    if (!handled || !answer->has_value())
        return false;
    name = **answer;
    return true;
}

void TApdProtocol::apMsgError(TProtocolData &, int code)
{
    deliver([this, code] { apwProtocolError(code); });
}

void TApdProtocol::apSignalFinish(TProtocolData &p)
{
    removeTriggers();
    m_port->deregisterHandler(m_guard.get());
    m_search->close();
    p.FinishReading(p);
    // A stored error wins and is cut to 16 bits, as ProtocolError() reports it; otherwise
    // codeOfStatus picks the code from the status.
    const int code = p.ProtocolError != 0 ? int(qint16(p.ProtocolError)) : codeOfStatus(p.ProtocolStatus);
    // The finish is posted and never waited for. The QPointer drops it if the front is destroyed
    // first. The start-count check keeps a late finish from removing the port user that a newer
    // start added.
    m_port->postToUi([self = QPointer<TApdProtocol>(this), code, start = m_startCount] {
        if (!self)
            return;
        if (start == self->m_startCount)
            self->m_port->removePortUser(self);
        self->apwProtocolFinish(code);
    });
}

void TApdProtocol::apwProtocolError(int code)
{
    if (OnProtocolError)
        guarded([&] { OnProtocolError(code); });
}

void TApdProtocol::apwProtocolFinish(int code)
{
    if (OnProtocolFinish)
        guarded([&] { OnProtocolFinish(code); });
}

void TApdProtocol::apwProtocolLog(quint16 code)
{
    if (OnProtocolLog)
        guarded([&] { OnProtocolLog(code); });
}

void TApdProtocol::apwProtocolStatus(quint16 options)
{
    if (TApdAbstractStatus *display = liveStatusDisplay())
        guarded([&] { display->UpdateDisplay(options & StatusFirst, options & StatusLast); });
    if (OnProtocolStatus)
        guarded([&] { OnProtocolStatus(options); });
}

bool TApdProtocol::apwProtocolNextFile(QString &name)
{
    bool found = false;
    if (OnProtocolNextFile) {
        guarded([&] { OnProtocolNextFile(name); });
        found = !name.isEmpty();
    } else {
        found = apNextFileMask(name);
    }
    // A start without a file always ends with an error the owner sees.
    if (!found && m_record.ProtocolError == 0)
        apProtocolError(m_record, ecNoMatchingFiles);
    return found;
}

bool TApdProtocol::apNextFileMask(QString &name)
{
    if (m_record.FileMask.isEmpty()) {
        apProtocolError(m_record, ecNoSearchMask);
        return false;
    }
    // Only the first lookup of a start runs findFirst; later ones take the next match. NoMore
    // returns false without raising an error here.
    const bool first = m_firstLookup;
    m_firstLookup = false;
    switch (first ? m_search->findFirst(m_record.FileMask) : m_search->findNext()) {
    case DirectorySearch::Found:
        name = m_search->name();
        return true;
    case DirectorySearch::NoMore: return false;
    case DirectorySearch::NoMatch: apProtocolError(m_record, ecNoMatchingFiles); break;
    case DirectorySearch::NotFound: apProtocolError(m_record, ecFileNotFound); break;
    case DirectorySearch::NoDirectory: apProtocolError(m_record, ecDirNotFound); break;
    case DirectorySearch::SystemError: apProtocolError(m_record, -m_search->error()); break;
    }
    return false;
}

void ApplyUpgradeSettings(TApdProtocol &protocol)
{
    // The protocol type comes first, since under LoadSettings setting it always reinitialises the
    // record's XModem fields through xpReinit.
    protocol.SetProtocolType(ptXmodem1K);
    protocol.SetHandshakeWait(1092);
    protocol.SetFinishWait(0);
    protocol.SetTurnDelay(1000);
    protocol.SetOverhead(5);
    protocol.SetStatusInterval(10);
    protocol.SetUpcaseFileNames(false);
}

} // namespace vx
