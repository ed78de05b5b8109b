#include "link/datapacket.h"

#include "core/apdexception.h"
#include "link/datapacket_p.h"

#include <QPointer>

#include <algorithm>

namespace vx {

using detail::ArmedPattern;
using detail::MatchState;

namespace {

constexpr qsizetype kBufferStep = 8192;

// Runs a matcher's packet events on the user-interface thread. A handler may
// delete its own matcher, so the matcher is looked at through a guard.
void raisePacketEvents(const QPointer<TApdDataPacket> &guard, const char *data, int size)
{
    TApdDataPacket *sender = guard.data();
    if (!sender)
        return;
    if (const TPacketNotifyEvent onPacket = sender->OnPacket)
        guarded([&] { onPacket(sender, data, size); });
    if (!guard)
        return;
    if (const TStringPacketNotifyEvent onString = sender->OnStringPacket)
        guarded([&] { onString(sender, QByteArray(data, size)); });
}

void raiseTimeoutEvent(const QPointer<TApdDataPacket> &guard)
{
    TApdDataPacket *sender = guard.data();
    if (!sender)
        return;
    if (const TPacketTimeoutEvent onTimeout = sender->OnTimeout)
        guarded([&] { onTimeout(sender); });
}

// Scans for the start pattern from p; returns the position of its last byte
// once the whole pattern has matched, or `len` when the bytes ran out.
// A failed attempt restarts at the byte after its first byte.
qsizetype scanStart(MatchState &s, const unsigned char *buf, qsizetype p, qsizetype len)
{
    const int last = s.start.size() - 1;
    while (p < len) {
        if (s.origin < 0) {
            p = s.start.seekFirst(buf, p, len);
            if (p >= len)
                break;
        }
        if (s.start.matches(s.startProgress, buf[p])) {
            if (s.origin < 0)
                s.origin = p;
            if (s.startProgress == last)
                return p;
            ++s.startProgress;
            ++p;
        } else if (s.origin >= 0) {
            p = s.origin + 1;
            s.origin = -1;
            s.startProgress = 0;
        } else {
            ++p;
        }
    }
    return len;
}

} // namespace

// ---------------------------------------------------------------------------
// Armed patterns

detail::ArmedPattern::ArmedPattern(const QByteArray &text, bool ignoreCase)
    : m_fold(ignoreCase)
{
    m_bytes.reserve(size_t(text.size()));
    m_wild.reserve(size_t(text.size()));
    auto byteAt = [&](qsizetype i) {
        const auto c = static_cast<unsigned char>(text.at(i));
        return ignoreCase ? foldAscii(c) : c;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        unsigned char c = byteAt(i);
        bool wild = c == '?';
        if (c == '\\') {
            if (++i == text.size())
                break; // a trailing backslash escapes nothing
            c = byteAt(i);
            wild = false;
        }
        m_bytes.push_back(c);
        m_wild.push_back(wild ? 1 : 0);
    }
}

qsizetype detail::ArmedPattern::seekFirst(const unsigned char *buf, qsizetype from, qsizetype end) const
{
    if (from >= end || m_wild[0])
        return from;
    const unsigned char first = m_bytes[0];
    if (m_fold && first >= 'A' && first <= 'Z') {
        const auto lower = static_cast<unsigned char>(first + ('a' - 'A'));
        for (; from < end; ++from)
            if (buf[from] == first || buf[from] == lower)
                return from;
        return end;
    }
    const void *hit = std::memchr(buf + from, first, size_t(end - from));
    return hit ? static_cast<const unsigned char *>(hit) - buf : end;
}

// ---------------------------------------------------------------------------
// Matcher

struct TApdDataPacket::SetLock {
    std::shared_ptr<TApdDataPacketManager> keep; // released after the lock
    std::unique_lock<std::mutex> lock;
};

TApdDataPacket::SetLock TApdDataPacket::lockSet() const
{
    SetLock l{m_manager, {}};
    if (l.keep)
        l.lock = std::unique_lock<std::mutex>(l.keep->m_lock);
    return l;
}

TApdDataPacket::TApdDataPacket(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<MatchState>())
{
}

TApdDataPacket::~TApdDataPacket() { SetComPort(nullptr); }

bool TApdDataPacket::Enabled() const
{
    auto l = lockSet();
    return m_enabled;
}

void TApdDataPacket::SetEnabled(bool on)
{
    auto l = lockSet();
    TApdDataPacketManager::setEnabledLocked(m_manager.get(), this, on);
}

bool TApdDataPacket::AutoEnable() const
{
    auto l = lockSet();
    return m_autoEnable;
}

void TApdDataPacket::SetAutoEnable(bool on)
{
    auto l = lockSet();
    m_autoEnable = on;
}

TPacketStartCond TApdDataPacket::StartCond() const
{
    auto l = lockSet();
    return m_startCond;
}

void TApdDataPacket::SetStartCond(TPacketStartCond cond)
{
    auto l = lockSet();
    m_startCond = cond;
}

QByteArray TApdDataPacket::StartString() const
{
    auto l = lockSet();
    return m_startString;
}

void TApdDataPacket::SetStartString(const QByteArray &text)
{
    auto l = lockSet();
    m_startString = text;
}

bool TApdDataPacket::IgnoreCase() const
{
    auto l = lockSet();
    return m_ignoreCase;
}

void TApdDataPacket::SetIgnoreCase(bool on)
{
    auto l = lockSet();
    m_ignoreCase = on;
}

qint32 TApdDataPacket::PacketSize() const
{
    auto l = lockSet();
    return m_packetSize;
}

void TApdDataPacket::SetPacketSize(qint32 size)
{
    auto l = lockSet();
    m_packetSize = size;
}

bool TApdDataPacket::IncludeStrings() const
{
    auto l = lockSet();
    return m_includeStrings;
}

void TApdDataPacket::SetIncludeStrings(bool on)
{
    auto l = lockSet();
    m_includeStrings = on;
}

qint32 TApdDataPacket::TimeOut() const
{
    auto l = lockSet();
    return m_timeOut;
}

void TApdDataPacket::SetTimeOut(qint32 ticks)
{
    auto l = lockSet();
    m_timeOut = ticks;
}

TPacketEndSet TApdDataPacket::EndCond() const
{
    auto l = lockSet();
    return m_endCond;
}

void TApdDataPacket::SetEndCond(TPacketEndSet cond)
{
    auto l = lockSet();
    const bool wasEnabled = m_enabled;
    TApdDataPacketManager::setEnabledLocked(m_manager.get(), this, false);
    m_endCond = cond;
    TApdDataPacketManager::setEnabledLocked(m_manager.get(), this, wasEnabled);
}

QByteArray TApdDataPacket::EndString() const
{
    auto l = lockSet();
    return m_endString;
}

void TApdDataPacket::SetEndString(const QByteArray &text)
{
    auto l = lockSet();
    const bool wasEnabled = m_enabled;
    TApdDataPacketManager::setEnabledLocked(m_manager.get(), this, false);
    m_endString = text;
    TApdDataPacketManager::setEnabledLocked(m_manager.get(), this, wasEnabled);
}

PortService *TApdDataPacket::ComPort() const { return m_port; }

void TApdDataPacket::SetComPort(PortService *port)
{
    if (port == m_port)
        return;
    auto &registry = TApdDataPacketManagerList::Instance();
    if (m_manager) {
        const std::shared_ptr<TApdDataPacketManager> old = std::move(m_manager);
        registry.leave(old, this);
    }
    m_port = port;
    if (port)
        m_manager = registry.join(port, this);
}

bool TApdDataPacket::Loading() const
{
    auto l = lockSet();
    return m_loading;
}

void TApdDataPacket::SetLoading(bool on)
{
    auto l = lockSet();
    if (on == m_loading)
        return;
    m_loading = on;
    if (on)
        return;
    d->armPending = false;
    if (m_enabled) {
        try {
            TApdDataPacketManager::enableLocked(m_manager.get(), this);
        } catch (...) {
            m_enabled = false;
            throw;
        }
    }
}

TPacketMode TApdDataPacket::PacketMode() const
{
    auto l = lockSet();
    return d->mode;
}

void TApdDataPacket::GetCollectedData(const char *&data, int &size) const
{
    auto l = lockSet();
    data = d->collected.isNull() ? nullptr : d->collected.constData() + d->collectedPos;
    size = d->collected.isNull() ? 0 : d->collectedSize;
}

QByteArray TApdDataPacket::GetCollectedString() const
{
    auto l = lockSet();
    return d->collected.isNull() ? QByteArray() : d->collected.mid(d->collectedPos, d->collectedSize);
}

// ---------------------------------------------------------------------------
// Matcher set

// Keeps list slots stable while the set walks its list and may release its
// lock for an event: matchers leaving meanwhile only empty their slot.
struct TApdDataPacketManager::WalkGuard {
    explicit WalkGuard(TApdDataPacketManager *set)
        : set(set)
    {
        ++set->m_walkDepth;
    }
    ~WalkGuard()
    {
        if (--set->m_walkDepth == 0 && set->m_holes)
            set->compactLocked();
    }
    TApdDataPacketManager *set;
};

TApdDataPacketManager::TApdDataPacketManager(PortService *port)
    : m_port(port)
{
}

TApdDataPacketManager::~TApdDataPacketManager() = default;

bool TApdDataPacketManager::Active() const
{
    std::lock_guard l(m_lock);
    return m_active;
}

bool TApdDataPacketManager::InEvent() const
{
    std::lock_guard l(m_lock);
    return m_inEvent;
}

TApdDataPacket *TApdDataPacketManager::Capture() const
{
    std::lock_guard l(m_lock);
    return m_capture;
}

QList<TApdDataPacket *> TApdDataPacketManager::Matchers() const
{
    std::lock_guard l(m_lock);
    QList<TApdDataPacket *> list = m_matchers;
    list.removeAll(nullptr);
    return list;
}

int TApdDataPacketManager::BufferLength() const
{
    std::lock_guard l(m_lock);
    return int(m_buffer.size());
}

int TApdDataPacketManager::BufferCapacity() const
{
    std::lock_guard l(m_lock);
    return int(m_capacity);
}

void TApdDataPacketManager::PortOpenClose(bool opening)
{
    const auto keep = shared_from_this();
    // The port's own registration calls are made outside the lock, so the
    // port never waits on a set lock held by a thread that waits on the port.
    if (opening) {
        {
            std::lock_guard l(m_lock);
            if (m_active)
                return;
        }
        const Timers timers = attachToPort();
        std::lock_guard l(m_lock);
        activateLocked(timers);
    } else {
        Timers timers;
        {
            std::lock_guard l(m_lock);
            if (!m_active)
                return;
            timers = deactivateLocked();
        }
        detachFromPort(timers);
    }
}

void TApdDataPacketManager::PacketTriggerHandler(PortEvent kind, int handle, int count)
{
    const auto keep = shared_from_this();
    std::lock_guard l(m_lock);
    if (!m_active)
        return;
    // Outside an event only the port's live dispatch thread calls in: a scan
    // that a thread which lost its hand-over had to leave is carried out now.
    if (!m_inEvent)
        m_replayOwed = false;
    if (kind == PortEvent::Data && count > 0) {
        const qsizetype old = m_buffer.size();
        growFor(count);
        m_buffer.resize(old + count);
        const int got = std::max(0, m_port->getBlock(m_buffer.data() + old, count));
        m_buffer.resize(old + got);
        if (m_buffer.isEmpty())
            discard();
        else if (got > 0)
            requestScan(m_base + old);
    } else if (kind == PortEvent::Timer && handle == m_timer && m_capture && !m_inEvent
               && m_port->timerTicksRemaining(handle) <= 0) {
        timedOut();
    }
    runPendingScan();
}

TApdDataPacketManager::Timers TApdDataPacketManager::attachToPort()
{
    const Timers timers{m_port->addTimerTrigger(), m_port->addTimerTrigger()};
    m_port->registerHandler(this, ConsumerRole::Matchers, shared_from_this());
    return timers;
}

void TApdDataPacketManager::detachFromPort(Timers timers)
{
    m_port->deregisterHandler(this);
    for (const int timer : {timers.timeOut, timers.replay})
        if (timer > 0)
            m_port->removeTrigger(timer);
}

void TApdDataPacketManager::activateLocked(Timers timers)
{
    m_timer = timers.timeOut;
    m_replayTimer = timers.replay;
    m_active = true;
    armAllLocked();
}

TApdDataPacketManager::Timers TApdDataPacketManager::deactivateLocked()
{
    m_active = false;
    m_capture = nullptr; // dropped quietly: nothing is scanned while closing
    for (TApdDataPacket *m : std::as_const(m_matchers))
        if (m)
            disableLocked(this, m);
    discard();
    m_replayPending = false;
    m_replayOwed = false;
    return {std::exchange(m_timer, 0), std::exchange(m_replayTimer, 0)};
}

void TApdDataPacketManager::addMatcherLocked(TApdDataPacket *m)
{
    m_matchers.append(m);
    if (!m->m_enabled)
        return;
    try {
        enableLocked(this, m);
    } catch (const EAPDException &e) {
        m->m_enabled = false;
        reportLater(e.text());
    }
}

bool TApdDataPacketManager::removeMatcherLocked(TApdDataPacket *m)
{
    // Out of the list before it is disarmed: disarming may release the
    // capture and rescan, and an event bracket closing in that scan re-arms
    // every enabled matcher of the list, which must not include this one.
    const qsizetype slot = m_matchers.indexOf(m);
    if (slot >= 0) {
        if (m_walkDepth > 0) {
            m_matchers[slot] = nullptr;
            m_holes = true;
        } else {
            m_matchers.removeAt(slot);
        }
        disableLocked(this, m);
    }
    if (m_capture == m)
        m_capture = nullptr;
    return emptyLocked();
}

bool TApdDataPacketManager::emptyLocked() const
{
    return std::none_of(m_matchers.cbegin(), m_matchers.cend(), [](const TApdDataPacket *x) { return x != nullptr; });
}

void TApdDataPacketManager::compactLocked()
{
    m_matchers.removeAll(nullptr);
    m_holes = false;
}

void TApdDataPacketManager::setEnabledLocked(TApdDataPacketManager *set, TApdDataPacket *m, bool on)
{
    if (on == m->m_enabled)
        return;
    if (on) {
        enableLocked(set, m); // throws before Enabled is recorded
        m->m_enabled = true;
    } else {
        // Recorded first: disarming may release the capture and rescan, and
        // an event bracket closing in that scan re-arms every enabled matcher.
        m->m_enabled = false;
        disableLocked(set, m);
    }
}

void TApdDataPacketManager::enableLocked(TApdDataPacketManager *set, TApdDataPacket *m)
{
    MatchState &s = *m->d;
    if (m->m_loading || (set && set->m_active && set->m_inEvent)) {
        s.armPending = true;
        return;
    }
    if (!set || !set->m_active) {
        s.cancelMatch(); // armed when the port opens
        return;
    }

    // Everything is checked before anything changes, so a failure leaves the
    // matcher as it was.
    const bool byString = m->m_startCond == scString;
    const bool endByString = m->m_endCond.testFlag(ecString);
    const bool endBySize = m->m_endCond.testFlag(ecPacketSize);
    ArmedPattern start = byString ? ArmedPattern(m->m_startString, m->m_ignoreCase) : ArmedPattern();
    ArmedPattern end = endByString ? ArmedPattern(m->m_endString, m->m_ignoreCase) : ArmedPattern();
    if (byString) {
        if (start.isEmpty())
            throw EAPDException(-5501);
        if (endBySize && start.size() > m->m_packetSize)
            throw EAPDException(-5502);
    } else if (!m->m_endCond) {
        throw EAPDException(-5503);
    }
    if (endByString && end.isEmpty())
        throw EAPDException(-5504);
    if (endBySize && m->m_packetSize == 0)
        throw EAPDException(-5505);

    s.armPending = false;
    s.collectPending = false;
    s.start = std::move(start);
    s.end = std::move(end);
    s.cancelMatch();
    s.sizeLimit = m->m_packetSize;
    if (!m->m_includeStrings)
        s.sizeLimit += s.start.size() + s.end.size();
    if (byString) {
        s.mode = dpWaitStart;
    } else if (!set->m_capture || set->m_capture == m) {
        s.mode = dpCollecting;
        set->setCapture(m);
    } else {
        s.mode = dpIdle;
        s.collectPending = true;
    }
}

void TApdDataPacketManager::disableLocked(TApdDataPacketManager *set, TApdDataPacket *m)
{
    MatchState &s = *m->d;
    if (!s.armPending && !s.collectPending && s.mode == dpIdle)
        return;
    s.armPending = false;
    s.collectPending = false;
    const bool wasCollecting = s.mode == dpCollecting;
    s.mode = dpIdle;
    if (wasCollecting && set)
        set->releaseCapture(m);
}

void TApdDataPacketManager::armAllLocked()
{
    for (qsizetype i = 0; i < m_matchers.size(); ++i) {
        TApdDataPacket *m = m_matchers.at(i);
        if (!m || !m->m_enabled)
            continue;
        try {
            enableLocked(this, m);
        } catch (const EAPDException &e) {
            // Nobody waits for this arming: the matcher gives up and the
            // operator is told, as for any failure in an event.
            m->m_enabled = false;
            reportLater(e.text());
        }
    }
}

void TApdDataPacketManager::reportLater(const QString &text)
{
    m_port->postToUi([text] { showException(text); });
}

void TApdDataPacketManager::growFor(qsizetype count)
{
    const qsizetype needed = m_buffer.size() + count;
    if (needed < m_capacity)
        return;
    m_capacity += kBufferStep * ((needed - m_capacity) / kBufferStep + 1);
    m_buffer.reserve(m_capacity);
}

void TApdDataPacketManager::notifyData(qsizetype start)
{
    if (m_inEvent || m_replayOwed) {
        requestScan(m_base + start);
        return;
    }
    if (m_buffer.isEmpty())
        return;
    const quint64 offer = ++m_offers;
    WalkGuard walk(this);
    if (m_capture) {
        processData(int(m_matchers.indexOf(m_capture)), start);
        return;
    }
    // Positions move when a packet removes bytes; `from` stays on the first
    // byte of this offer, so the matchers after a firing one scan every byte
    // that remains of it, and none twice.
    const qint64 from = m_base + start;
    for (int i = 0; i < m_matchers.size(); ++i) {
        if (!m_matchers.at(i))
            continue;
        processData(i, qsizetype(std::max<qint64>(0, from - m_base)));
        // A replay at an event's close has already offered everything left;
        // a scan left to the live dispatch thread will offer it.
        if (m_capture || m_buffer.isEmpty() || m_offers != offer || m_replayOwed)
            return;
    }
    if (!anyPartialMatch())
        discard();
    else
        dropBeforeOldestAttempt();
}

void TApdDataPacketManager::processData(int slot, qsizetype p)
{
    for (;;) {
        TApdDataPacket *m = m_matchers.value(slot);
        if (!m || !m->m_enabled || p >= m_buffer.size())
            return;
        MatchState &s = *m->d;
        if (s.mode == dpIdle) {
            if (!s.collectPending)
                return;
            s.collectPending = false;
            s.mode = dpCollecting;
            setCapture(m);
        }
        const auto *buf = reinterpret_cast<const unsigned char *>(m_buffer.constData());
        const qsizetype len = m_buffer.size();
        const bool endBySize = m->m_endCond.testFlag(ecPacketSize);

        if (s.mode == dpWaitStart) {
            p = scanStart(s, buf, p, len);
            if (p >= len)
                return;
            if (!m->m_endCond) {
                packet(slot, s.origin, p - s.origin + 1, false);
                // Armed again (AutoEnable or a handler): go on with what is left,
                // unless what is left waits for the live dispatch thread.
                const TApdDataPacket *again = m_matchers.value(slot);
                if (m_replayOwed || !again || (again->d->mode == dpIdle && !again->d->collectPending))
                    return;
                p = 0;
                continue;
            }
            s.mode = dpCollecting;
            setCapture(m);
            // A size limit that the start string alone reaches ends the packet here.
            if (endBySize && p - s.origin + 1 >= s.sizeLimit) {
                packet(slot, s.origin, p - s.origin + 1, false);
                return;
            }
            ++p;
            continue;
        }

        // dpCollecting
        const bool endByString = m->m_endCond.testFlag(ecString);
        const int endLast = s.end.size() - 1;
        for (; p < len; ++p) {
            if (s.origin < 0)
                s.origin = p;
            if (endBySize && p - s.origin + 1 >= s.sizeLimit) {
                packet(slot, s.origin, p - s.origin + 1, false);
                return;
            }
            if (!endByString)
                continue;
            if (s.end.matches(s.endProgress, buf[p])) {
                if (s.endOrigin < 0)
                    s.endOrigin = p;
                if (s.endProgress == endLast) {
                    packet(slot, s.origin, p - s.origin + 1, true);
                    return;
                }
                ++s.endProgress;
            } else if (s.endOrigin >= 0) {
                // Look again from the byte after the failed attempt's first
                // byte, so an occurrence overlapping it is still found.
                p = s.endOrigin;
                s.endOrigin = -1;
                s.endProgress = 0;
            }
        }
        return;
    }
}

void TApdDataPacketManager::packet(int slot, qsizetype origin, qsizetype size, bool endedOnEndString)
{
    TApdDataPacket *m = m_matchers.at(slot);
    const qint64 originAbs = m_base + origin;
    const qint64 endAbs = originAbs + size;
    setInEvent(true);
    setEnabledLocked(this, m, false);

    qsizetype pos = origin;
    qsizetype n = size;
    if (!m->m_includeStrings && m->m_startCond == scString) {
        pos += m->d->start.size();
        n -= m->d->start.size();
        if (endedOnEndString)
            n -= m->d->end.size();
    }
    m->d->collected = m_buffer;
    m->d->collectedPos = pos;
    m->d->collectedSize = int(n);

    // The handlers get the bytes in place; the shared reference keeps them
    // valid even if a handler closes the port and the buffer is dropped.
    const bool delivered = runOnUiUnlocked([guard = QPointer<TApdDataPacket>(m), bytes = m_buffer, pos, n] {
        raisePacketEvents(guard, bytes.constData() + pos, int(n));
    });

    m = m_matchers.value(slot); // the handler may have unbound or deleted it
    if (m)
        m->d->collected = QByteArray();
    if (!delivered) {
        keepUndelivered(m, originAbs);
    } else {
        removeThrough(endAbs);
        if (m && m->m_autoEnable)
            setEnabledLocked(this, m, true); // armed when the bracket closes
    }
    setInEvent(false);
}

void TApdDataPacketManager::timedOut()
{
    TApdDataPacket *m = m_capture;
    setInEvent(true);
    setEnabledLocked(this, m, false);
    const bool delivered = runOnUiUnlocked([guard = QPointer<TApdDataPacket>(m)] { raiseTimeoutEvent(guard); });
    if (delivered)
        discard();
    else
        keepUndelivered(m_matchers.contains(m) ? m : nullptr, m_base);
    setInEvent(false);
}

// The event's hand-over was refused: the port closed under it, or it closed
// and opened again while an earlier event ran, so this thread's session is
// over. The event counts as never raised: its matcher is wanted again, and
// while the port is open its bytes stay and are scanned again from `from`,
// by the port's live dispatch thread, which the replay timer calls in.
void TApdDataPacketManager::keepUndelivered(TApdDataPacket *m, qint64 from)
{
    if (m)
        setEnabledLocked(this, m, true); // armed when the bracket closes
    if (!m_active)
        return;
    requestScan(from);
    m_replayOwed = true;
    m_port->setTimerTrigger(m_replayTimer, 0, true);
}

void TApdDataPacketManager::removeThrough(qint64 endAbs)
{
    const qint64 n = endAbs - m_base;
    if (n <= 0)
        return; // already gone (the buffer was dropped during the event)
    if (n >= m_buffer.size()) {
        discard();
        return;
    }
    m_buffer.remove(0, qsizetype(n));
    m_base += n;
}

void TApdDataPacketManager::discard()
{
    m_base += m_buffer.size();
    m_buffer = QByteArray();
    m_capacity = 0;
}

void TApdDataPacketManager::setInEvent(bool on)
{
    m_inEvent = on;
    if (on) {
        for (qsizetype i = 0; i < m_matchers.size(); ++i) {
            TApdDataPacket *m = m_matchers.at(i);
            if (m && m->m_enabled)
                disableLocked(this, m);
        }
        return;
    }
    armAllLocked();
    runPendingScan();
}

// Scans asked for while none can run are kept as one, from the earliest
// position asked for: bytes may come in twice while an event runs, when its
// handler closed and opened the port and the new dispatch thread delivers.
void TApdDataPacketManager::requestScan(qint64 from)
{
    m_replayStart = m_replayPending ? std::min(m_replayStart, from) : from;
    m_replayPending = true;
}

void TApdDataPacketManager::runPendingScan()
{
    if (!m_replayPending || m_inEvent || m_replayOwed)
        return;
    m_replayPending = false;
    notifyData(qsizetype(std::max<qint64>(0, m_replayStart - m_base)));
}

void TApdDataPacketManager::setCapture(TApdDataPacket *m)
{
    m_capture = m;
    if (m->m_timeOut > 0 && m_timer > 0)
        m_port->setTimerTrigger(m_timer, m->m_timeOut, true);
    for (TApdDataPacket *other : std::as_const(m_matchers))
        if (other && other != m && other->m_enabled)
            other->d->cancelMatch();
}

void TApdDataPacketManager::releaseCapture(TApdDataPacket *m)
{
    if (m_capture != m)
        return;
    m_capture = nullptr;
    if (m_timer > 0)
        m_port->setTimerTrigger(m_timer, 0, false);
    notifyData(0);
}

namespace {
bool inAttempt(bool enabled, const MatchState &s)
{
    return enabled && s.mode != dpIdle && s.origin >= 0;
}
} // namespace

bool TApdDataPacketManager::anyPartialMatch() const
{
    return std::any_of(m_matchers.cbegin(), m_matchers.cend(),
                       [](const TApdDataPacket *m) { return m && inAttempt(m->m_enabled, *m->d); });
}

// Only start patterns are half matched here (a packet being collected holds
// the capture and keeps its bytes). No match can begin before the oldest
// attempt's first byte, so the bytes in front of it go: a peer that keeps a
// pattern half matched for ever cannot grow the buffer beyond the longest
// start pattern plus one read.
void TApdDataPacketManager::dropBeforeOldestAttempt()
{
    qsizetype oldest = m_buffer.size();
    for (const TApdDataPacket *m : std::as_const(m_matchers))
        if (m && inAttempt(m->m_enabled, *m->d))
            oldest = std::min(oldest, m->d->origin);
    if (oldest <= 0)
        return;
    for (TApdDataPacket *m : std::as_const(m_matchers))
        if (m && inAttempt(m->m_enabled, *m->d))
            m->d->origin -= oldest;
    m_buffer.remove(0, oldest);
    m_base += oldest;
}

bool TApdDataPacketManager::runOnUiUnlocked(const std::function<void()> &fn)
{
    struct Relock {
        std::mutex &lock;
        ~Relock() { lock.lock(); }
    } relock{m_lock};
    m_lock.unlock();
    return m_port->runOnUi(fn, -1);
}

// ---------------------------------------------------------------------------
// Registry

TApdDataPacketManagerList &TApdDataPacketManagerList::Instance()
{
    static TApdDataPacketManagerList list;
    return list;
}

TApdDataPacketManager *TApdDataPacketManagerList::GetPortManager(PortService *port) const
{
    std::lock_guard l(m_lock);
    const auto it = m_sets.find(port);
    return it == m_sets.end() ? nullptr : it->second.get();
}

std::shared_ptr<TApdDataPacketManager> TApdDataPacketManagerList::join(PortService *port, TApdDataPacket *m)
{
    std::lock_guard l(m_lock);
    std::shared_ptr<TApdDataPacketManager> &set = m_sets[port];
    if (!set) {
        set.reset(new TApdDataPacketManager(port));
        port->addPortUser(set.get());
        if (port->isOpen())
            set->PortOpenClose(true);
    }
    std::lock_guard sl(set->m_lock);
    set->addMatcherLocked(m);
    return set;
}

void TApdDataPacketManagerList::leave(const std::shared_ptr<TApdDataPacketManager> &set, TApdDataPacket *m)
{
    {
        // Leaving may scan (a released capture), which may run handlers:
        // the registry lock is not held meanwhile.
        std::lock_guard sl(set->m_lock);
        if (!set->removeMatcherLocked(m))
            return;
    }
    PortService *port = set->m_port;
    std::lock_guard l(m_lock);
    TApdDataPacketManager::Timers timers;
    bool wasActive = false;
    {
        std::lock_guard sl(set->m_lock);
        if (!set->emptyLocked())
            return; // another matcher joined meanwhile
        wasActive = set->m_active;
        if (wasActive)
            timers = set->deactivateLocked();
    }
    const auto it = m_sets.find(port);
    if (it != m_sets.end() && it->second == set)
        m_sets.erase(it);
    if (wasActive)
        set->detachFromPort(timers);
    port->removePortUser(set.get());
}

} // namespace vx
