/*
 * Implements the port service on the calling thread, so tests control every event. feed() offers
 * all waiting input to each registered handler in one Data delivery; each handler reads from the
 * start of that delivery through a shared cursor, and input is trimmed afterwards by the farthest
 * any handler read. advance() moves a virtual tick clock, which starts at 1000, and fires due
 * timers one at a time. pump() re-checks status triggers and runs work posted for the user
 * interface until both settle. Every broadcast iterates a snapshot of the handlers and skips any
 * removed meanwhile.
 */
#include "fakeport.h"

#include "core/apdexception.h"
#include "core/ticks.h"

#include <algorithm>

namespace vx::test {

FakePort::FakePort(bool open, qint32 baud)
    : m_open(open)
    , m_baud(baud)
{
}

void FakePort::setOpen(bool open)
{
    // Only a real change notifies users; closing also drops queued input and output.
    if (open == m_open)
        return;
    m_open = open;
    if (!open) {
        m_in.clear();
        m_out.clear();
    }
    // Iterates a copy, so a user may register or unregister itself while being notified.
    const auto users = m_users;
    for (PortUser *user : users)
        user->portOpenClose(open);
}

void FakePort::feed(const QByteArray &bytes)
{
    m_in += bytes;
    // Bytes fed from inside a handler wait for the next delivery, as they
    // wait in a real port's input queue while its dispatch thread is busy.
    if (m_inDelivery) {
        m_fedDuringDelivery = true;
        return;
    }
    // Repeats only when a handler called feed() during the pass, so those bytes get their own
    // delivery.
    do {
        m_fedDuringDelivery = false;
        if (m_in.isEmpty())
            break;
        // The count is fixed here; bytes added during the pass stay beyond it and wait for the
        // next pass.
        const int count = int(m_in.size());
        int consumed = 0;
        m_inDelivery = true;
        m_deliveryCount = count;
        const auto handlers = m_handlers.handlers();
        for (PortHandler *handler : handlers) {
            if (!m_handlers.contains(handler))
                continue;
            // Every handler starts at offset 0. With 8 bytes waiting, if one handler reads 3 and
            // another 5, then 5 are removed and 3 stay for the next delivery.
            m_cursor = 0;
            handler->portEvent(PortEvent::Data, 0, m_deliveryCount);
            consumed = std::max(consumed, m_cursor);
        }
        m_inDelivery = false;
        m_in.remove(0, std::min(consumed, int(m_in.size())));
    } while (m_fedDuringDelivery);
    pump();
}

void FakePort::advance(qint32 ticks)
{
    // Tick values wrap, so every comparison below uses a signed difference instead of a plain
    // less-than.
    const quint32 end = m_now + quint32(ticks);
    while (true) {
        pump();
        // The earliest armed timer due by `end`.
        int dueHandle = 0;
        // Starting one past the end means only timers due by the end are picked.
        quint32 dueAt = end + 1;
        for (const auto &[handle, t] : m_triggers) {
            if (!t.timer || !t.armed)
                continue;
            // A timer fires once more than its tick count has passed: 5 ticks set at 1000 are due
            // at 1006, so advance(5) leaves it armed and advance(6) fires it.
            const quint32 at = t.start + quint32(t.ticks) + 1;
            if (qint32(at - dueAt) < 0) {
                dueAt = at;
                dueHandle = handle;
            }
        }
        if (!dueHandle || qint32(dueAt - end) > 0)
            break;
        // An overdue timer fires at the current time; the clock never moves backwards.
        if (qint32(dueAt - m_now) > 0)
            m_now = dueAt;
        // Disarmed before the broadcast, so a handler may re-arm it in its event.
        m_triggers[dueHandle].armed = false;
        broadcast(PortEvent::Timer, dueHandle, 0);
    }
    m_now = end;
    pump();
}

void FakePort::pump()
{
    bool changed = true;
    while (changed) {
        // Posted work may arm triggers or write output, so the loop continues until a pass neither
        // fires a trigger nor runs posted work.
        changed = fireStatusTriggers();
        while (!m_posted.empty()) {
            auto fn = std::move(m_posted.front());
            m_posted.pop_front();
            fn();
            changed = true;
        }
    }
}

void FakePort::drainOutput(int count)
{
    // A negative count drains the whole queue.
    const int n = count < 0 ? int(m_out.size()) : std::min(count, int(m_out.size()));
    m_written += m_out.left(n);
    m_out.remove(0, n);
}

void FakePort::setCTS(bool on)
{
    if (on != m_cts) {
        m_cts = on;
        fireModemChange(mlCTS);
    }
}

void FakePort::setDCD(bool on)
{
    if (on != m_dcd) {
        m_dcd = on;
        fireModemChange(mlDCD);
    }
}

QByteArray FakePort::takeWritten()
{
    QByteArray w = m_written;
    m_written.clear();
    return w;
}

void FakePort::addPortUser(PortUser *user)
{
    if (!m_users.contains(user))
        m_users.append(user);
}

void FakePort::removePortUser(PortUser *user) { m_users.removeAll(user); }

void FakePort::addHandler(PortHandler *handler, ConsumerRole role, std::shared_ptr<void> owner)
{
    m_handlers.add(handler, role, owner);
}

void FakePort::deregisterHandler(PortHandler *handler) { m_handlers.remove(handler); }

int FakePort::addTimerTrigger()
{
    const int handle = m_nextHandle++;
    m_triggers[handle] = Trigger{};
    return handle;
}

int FakePort::addStatusTrigger(StatusKind kind)
{
    const int handle = m_nextHandle++;
    Trigger t;
    t.timer = false;
    t.kind = kind;
    m_triggers[handle] = t;
    return handle;
}

void FakePort::removeTrigger(int handle) { m_triggers.erase(handle); }

void FakePort::setTimerTrigger(int handle, qint32 ticks, bool activate)
{
    auto it = m_triggers.find(handle);
    if (it == m_triggers.end() || !it->second.timer)
        return;
    it->second.armed = activate;
    it->second.start = m_now;
    it->second.ticks = ticks;
}

void FakePort::setStatusTrigger(int handle, quint32 level, bool activate)
{
    auto it = m_triggers.find(handle);
    if (it == m_triggers.end() || it->second.timer)
        return;
    it->second.armed = activate;
    it->second.level = level;
    if (it->second.kind == StatusKind::OutSent)
        m_outSent = false;
}

qint32 FakePort::timerTicksRemaining(int handle) const
{
    const auto it = m_triggers.find(handle);
    // An unknown handle gives -1; a disarmed timer gives 0.
    if (it == m_triggers.end())
        return -1;
    const Trigger &t = it->second;
    if (!t.armed)
        return 0;
    // Elapsed ticks come from an unsigned difference, so a wrapped clock still counts correctly;
    // overdue timers report 0.
    const qint64 left = qint64(t.ticks) - qint64(quint32(m_now - t.start));
    return left > 0 ? qint32(left) : 0;
}

void FakePort::putBlock(const char *data, int size)
{
    // A closed port is reported first, then an injected write error, then a write larger than the
    // free room.
    if (!m_open)
        throw EAPDException(-2007);
    if (m_writeError != 0)
        throw EAPDException(m_writeError);
    if (size > outBuffFree())
        throw EAPDException(-3006);
    m_out.append(data, size);
    m_outSent = true;
    if (m_autoDrain)
        drainOutput();
}

void FakePort::flushOutBuffer() { m_out.clear(); }

bool FakePort::charReady() const
{
    // During a delivery, readiness is measured from the current handler's cursor within the
    // delivered count, not from the whole input.
    return m_inDelivery ? m_cursor < std::min(m_deliveryCount, int(m_in.size())) : !m_in.isEmpty();
}

char FakePort::getChar()
{
    char c = 0;
    if (getBlock(&c, 1) != 1)
        throw EAPDException(-2, QStringLiteral("No received byte waiting"));
    return c;
}

int FakePort::getBlock(char *dest, int max)
{
    if (m_inDelivery) {
        // Inside a delivery, bytes are copied but not removed; feed() trims the input once every
        // handler has read.
        const int n = std::max(0, std::min(max, std::min(m_deliveryCount, int(m_in.size())) - m_cursor));
        std::copy_n(m_in.constData() + m_cursor, n, dest);
        m_cursor += n;
        return n;
    }
    const int n = std::min(max, int(m_in.size()));
    std::copy_n(m_in.constData(), n, dest);
    m_in.remove(0, n);
    return n;
}

void FakePort::flushInBuffer()
{
    m_in.clear();
    // Also resets the delivery state, so a flush made by a handler leaves nothing more for it to
    // read.
    m_deliveryCount = 0;
    m_cursor = 0;
}

bool FakePort::runOnUi(const std::function<void()> &fn, int)
{
    // A refused hand-over returns false without running the function.
    if (m_refuseHandOvers)
        return false;
    fn();
    return true;
}

// Queued work runs only when pump() is reached.
void FakePort::postToUi(std::function<void()> fn) { m_posted.push_back(std::move(fn)); }

void FakePort::broadcast(PortEvent kind, int handle, int count)
{
    const auto handlers = m_handlers.handlers();
    for (PortHandler *handler : handlers)
        if (m_handlers.contains(handler))
            handler->portEvent(kind, handle, count);
}

bool FakePort::fireStatusTriggers()
{
    bool fired = false;
    for (auto &[handle, t] : m_triggers) {
        if (t.timer || !t.armed)
            continue;
        bool reached = false;
        switch (t.kind) {
        case StatusKind::OutFree: reached = outBuffFree() >= int(t.level); break;
        case StatusKind::OutUsed: reached = outBuffUsed() <= int(t.level); break;
        case StatusKind::OutSent: reached = m_outSent; break;
        // Modem-change triggers never fire here, only from fireModemChange().
        case StatusKind::ModemChange: break;
        }
        if (reached) {
            t.armed = false;
            fired = true;
            const int h = handle;
            broadcast(PortEvent::Status, h, 0);
            return true; // the map may have changed inside the handlers
        }
    }
    return fired;
}

void FakePort::fireModemChange(quint32 line)
{
    for (auto &[handle, t] : m_triggers) {
        // The level is a mask of lines, and at most one matching trigger fires for each change.
        if (!t.timer && t.armed && t.kind == StatusKind::ModemChange && (t.level & line)) {
            t.armed = false;
            const int h = handle;
            broadcast(PortEvent::Status, h, 0);
            return;
        }
    }
}

} // namespace vx::test
