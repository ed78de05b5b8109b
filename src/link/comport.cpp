#include "comport_p.h"

#include "core/apdexception.h"
#include "link/handoff.h"
#include "core/ticks.h"
#include "core/messages.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>

namespace vx {

namespace detail {

// One data delivery of a dispatch thread: the stream range offered and the
// cursor of the handler being served.
struct Delivery {
    const TApdComPort *port = nullptr;
    ComSession *session = nullptr;
    qint64 start = 0;
    qint64 limit = 0;
    int cursor = 0;
    qint64 furthest = 0; // stream position the most eager reader reached
};

int ReceiveRing::copy(qint64 from, qint64 limit, char *dest, int max) const
{
    if (from < m_head)
        return 0; // consumed or flushed meanwhile
    const qint64 n = std::clamp<qint64>(std::min(limit, tail()) - from, 0, max);
    std::copy_n(m_bytes.constData() + (from - m_head), n, dest);
    return int(n);
}

void ReceiveRing::dropTo(qint64 pos)
{
    const qint64 n = std::clamp<qint64>(pos - m_head, 0, m_bytes.size());
    m_bytes.remove(0, n);
    m_head += n;
}

} // namespace detail

using namespace detail;

namespace {

constexpr auto kDispatchPeriod = std::chrono::milliseconds(50);
constexpr int kBaudPolls = 5000;
constexpr auto kBaudPollInterval = std::chrono::milliseconds(2);
constexpr int kBitsPerChar = 10; // 8N1
constexpr int kSettleChars = 18;

// The port and session a dispatch thread serves, for its whole life.
struct DispatchThread {
    const TApdComPort *port = nullptr;
    std::shared_ptr<ComSession> session;
};
thread_local DispatchThread t_dispatch;
thread_local Delivery *t_delivery = nullptr;

std::mutex chooserLock;
std::function<int(const QList<int> &)> &portChooser()
{
    static std::function<int(const QList<int> &)> chooser;
    return chooser;
}

// Time until the tick count next moves on, so a due timer fires on time.
std::chrono::milliseconds untilNextTick()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return std::chrono::milliseconds(kMsPerTick - ms % kMsPerTick + 1);
}

// A handler's exception must not end the dispatch thread: show it instead.
void callHandler(PortHandler *handler, PortEvent kind, int handle, int count)
{
    QString text;
    try {
        handler->portEvent(kind, handle, count);
        return;
    } catch (const EAPDException &e) {
        text = e.text();
    } catch (const std::exception &e) {
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown error");
    }
    UiHandover::post([text] { showException(text); });
}

} // namespace

// --- I/O thread ---

IoWorker::IoWorker(TApdComPort &port, std::shared_ptr<ComSession> session)
    : m_port(port)
    , m_session(std::move(session))
{
    m_modemPoll.setInterval(int(kDispatchPeriod.count()));
    connect(&m_modemPoll, &QTimer::timeout, this, &IoWorker::pollModemLines);
}

bool IoWorker::open(const QString &path, const QString &label, qint32 baud, OpenFailure &failure)
{
    m_path = path;
    // The device is opened, locked and refused under its own name, so that a
    // link to it (a by-id name) meets the same locks as the device.
    const QString device = realDevicePath(path);
    if (!m_claim.take(device, path, label, failure))
        return false;
    m_serial.setPortName(device);
    m_serial.setBaudRate(baud);
    m_serial.setDataBits(QSerialPort::Data8);
    m_serial.setParity(QSerialPort::NoParity);
    m_serial.setStopBits(QSerialPort::OneStop);
    m_serial.setFlowControl(QSerialPort::NoFlowControl);
    if (!m_serial.open(QIODevice::ReadWrite)) {
        m_claim.release();
        failure = describeOpenFailure(path, m_serial.error());
        return false;
    }
    m_claim.hold(m_serial.handle());
    m_serial.setReadBufferSize(TApdComPort::kInSize);
    // Pseudo-terminals have no modem lines: raising them fails there.
    const bool lines = m_serial.setDataTerminalReady(true) && m_serial.setRequestToSend(true);
    m_serial.clearError();
    {
        std::lock_guard lock(m_port.m_mx);
        m_session->handle = m_serial.handle();
        m_session->modemLines = lines;
    }
    connect(&m_serial, &QSerialPort::readyRead, this, &IoWorker::pull);
    connect(&m_serial, &QSerialPort::bytesWritten, this, &IoWorker::updatePending);
    connect(&m_serial, &QSerialPort::errorOccurred, this, &IoWorker::onError);
    if (lines) {
        pollModemLines();
        m_modemPoll.start();
    }
    return true;
}

void IoWorker::shutdown()
{
    m_modemPoll.stop();
    {
        std::lock_guard lock(m_port.m_mx);
        m_session->handle = -1;
        m_session->devicePending = 0;
        m_session->outQueue.clear();
    }
    if (m_serial.isOpen()) {
        m_serial.clear(); // unsent output and unread input are dropped
        m_claim.release();
        m_serial.close();
    }
}

void IoWorker::pull()
{
    qint64 room = 0;
    std::shared_ptr<const TApdComPort::WireTap> tap;
    {
        std::lock_guard lock(m_port.m_mx);
        m_session->pullPending = false;
        if (m_session->lost)
            return;
        room = m_session->ring.room();
        tap = m_port.m_wireTap;
    }
    // The device object is touched outside the lock: it may report errors
    // synchronously, and its error handler takes the lock.
    const QByteArray bytes = m_serial.read(std::min(room, m_serial.bytesAvailable()));
    const bool more = m_serial.bytesAvailable() > 0;
    // The tap sees the bytes before any handler can answer them.
    if (tap && !bytes.isEmpty())
        (*tap)(false, bytes);
    std::lock_guard lock(m_port.m_mx);
    m_session->ring.append(bytes);
    // What does not fit waits in the device object (and the system's queue
    // behind it) until the dispatch thread has made room.
    m_session->inputStalled = more;
    m_session->cv.notify_all();
}

void IoWorker::kick()
{
    QByteArray bytes;
    {
        std::lock_guard lock(m_port.m_mx);
        m_session->kickPending = false;
        if (m_session->lost)
            return;
        bytes.swap(m_session->outQueue);
        // Still counted as unsent while on their way into the device object.
        m_session->devicePending += bytes.size();
    }
    if (bytes.isEmpty())
        return;
    m_serial.write(bytes);
    updatePending();
}

bool IoWorker::applyBaud(qint32 baud) { return m_serial.setBaudRate(baud); }

void IoWorker::discardOutput()
{
    m_serial.clear(QSerialPort::Output);
    std::lock_guard lock(m_port.m_mx);
    m_session->outQueue.clear();
    m_session->devicePending = 0;
    m_session->cv.notify_all();
}

void IoWorker::discardInput()
{
    m_serial.clear(QSerialPort::Input);
    std::lock_guard lock(m_port.m_mx);
    m_session->inputStalled = false;
}

void IoWorker::updatePending()
{
    std::lock_guard lock(m_port.m_mx);
    m_session->devicePending = m_serial.bytesToWrite();
    m_session->wake = true; // output levels changed
    m_session->cv.notify_all();
}

void IoWorker::pollModemLines()
{
    const QSerialPort::PinoutSignals pins = m_serial.pinoutSignals();
    std::lock_guard lock(m_port.m_mx);
    if (m_serial.error() == QSerialPort::UnsupportedOperationError) {
        m_serial.clearError();
        m_session->modemLines = false;
        m_modemPoll.stop();
        return;
    }
    const quint32 lines = (pins & QSerialPort::ClearToSendSignal ? quint32(mlCTS) : 0u)
                          | (pins & QSerialPort::DataSetReadySignal ? quint32(mlDSR) : 0u)
                          | (pins & QSerialPort::RingIndicatorSignal ? quint32(mlRI) : 0u)
                          | (pins & QSerialPort::DataCarrierDetectSignal ? quint32(mlDCD) : 0u);
    if (lines != m_session->lines) {
        m_session->lines = lines;
        m_session->wake = true;
        m_session->cv.notify_all();
    }
}

void IoWorker::onError(QSerialPort::SerialPortError error)
{
    // Read, write and resource errors mean the device is gone (unplugged,
    // the far end of a pseudo-terminal closed); the others are harmless.
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError
        && error != QSerialPort::WriteError)
        return;
    // A read that finds the input empty (it was just flushed) is reported as
    // a read or resource error too; only a device that hung up is gone.
    if (!deviceGone(m_serial.handle())) {
        m_serial.clearError();
        // The device object stops watching for input after a resource
        // error; setting its buffer size has it watch again.
        m_serial.setReadBufferSize(TApdComPort::kInSize);
        return;
    }
    const QString reason = QStringLiteral("The serial device %1 stopped working (%2).")
                               .arg(m_path, m_serial.errorString());
    {
        std::lock_guard lock(m_port.m_mx);
        if (m_session->lost)
            return;
        m_session->lost = true;
        m_session->handle = -1;
        m_session->devicePending = 0;
        m_session->outQueue.clear();
        m_session->wake = true;
        m_session->cv.notify_all();
    }
    m_modemPoll.stop();
    m_claim.release();
    m_serial.close();
    // The port closes itself on the user-interface thread, where its users live.
    QMetaObject::invokeMethod(
        &m_port, handoff([port = &m_port, session = m_session, reason] { port->handleDeviceLost(session, reason); }),
        Qt::QueuedConnection);
}

IoThread::IoThread(TApdComPort &port, std::shared_ptr<ComSession> session, QString path, QString label,
                   qint32 baud)
    : m_port(port)
    , m_session(std::move(session))
    , m_path(std::move(path))
    , m_label(std::move(label))
    , m_baud(baud)
{
}

void IoThread::run()
{
    IoWorker worker(m_port, m_session);
    OpenFailure failure;
    const bool opened = worker.open(m_path, m_label, m_baud, failure);
    if (opened) {
        {
            std::lock_guard lock(m_port.m_mx);
            m_session->worker = &worker;
        }
        m_opened.set_value(failure);
        exec();
        worker.shutdown();
    }
    {
        std::lock_guard lock(m_port.m_mx);
        m_session->worker = nullptr;
        m_session->ioStopped = true;
        m_session->cv.notify_all();
    }
    if (!opened)
        m_opened.set_value(failure);
}

// --- the port ---

TApdComPort::TApdComPort(QObject *parent)
    : QObject(parent)
    , m_resolver(defaultPortPath)
{
}

TApdComPort::~TApdComPort()
{
    closePort();
    reapRetired(true);
}

void TApdComPort::setComNumber(int number)
{
    std::lock_guard lock(m_mx);
    m_comNumber = number;
}

int TApdComPort::comNumber() const
{
    std::lock_guard lock(m_mx);
    return m_comNumber;
}

void TApdComPort::setDevicePath(const QString &path)
{
    std::lock_guard lock(m_mx);
    m_devicePath = path;
}

QString TApdComPort::devicePath() const
{
    std::lock_guard lock(m_mx);
    return m_devicePath;
}

void TApdComPort::setPortResolver(std::function<QString(int)> resolver)
{
    std::lock_guard lock(m_mx);
    m_resolver = resolver ? std::move(resolver) : std::function<QString(int)>(defaultPortPath);
}

QString TApdComPort::portName() const
{
    std::function<QString(int)> resolver;
    int number = 0;
    {
        std::lock_guard lock(m_mx);
        if (!m_devicePath.isEmpty())
            return m_devicePath;
        resolver = m_resolver;
        number = m_comNumber;
    }
    return number == 0 ? QString() : resolver(number);
}

void TApdComPort::setPortChooser(std::function<int(const QList<int> &)> chooser)
{
    std::lock_guard lock(chooserLock);
    portChooser() = std::move(chooser);
}

qint32 TApdComPort::baud() const
{
    std::lock_guard lock(m_mx);
    return m_baud;
}

void TApdComPort::setBaud(qint32 baud)
{
    if (baud <= 0)
        throw EAPDException(-2, QStringLiteral("Invalid line speed %1").arg(baud));
    std::shared_ptr<ComSession> s;
    qint32 old = 0;
    {
        std::lock_guard lock(m_mx);
        s = m_session;
        old = m_baud;
        if (!s || baud == old) {
            m_baud = baud;
            return;
        }
    }
    // The queued output leaves at the old speed, and the last characters
    // get time to clear the line before the speed changes under them.
    for (int poll = 0; poll < kBaudPolls; ++poll) {
        {
            std::lock_guard lock(m_mx);
            if (s->stop || s->lost || usedLocked(*s) == 0)
                break;
        }
        std::this_thread::sleep_for(kBaudPollInterval);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(qint64(kSettleChars) * kBitsPerChar * 1000000 / old));
    bool applied = true;
    callIo(*s, [&](IoWorker &worker) { applied = worker.applyBaud(baud); });
    if (!applied)
        throw EAPDException(-2, QStringLiteral("The serial device refused the line speed %1").arg(baud));
    std::lock_guard lock(m_mx);
    m_baud = baud;
}

bool TApdComPort::isOpen() const
{
    std::lock_guard lock(m_mx);
    return m_session != nullptr;
}

quint32 TApdComPort::tickCount() const { return TickCount(); }

void TApdComPort::setOpen(bool open)
{
    if (open)
        openPort();
    else
        closePort();
}

QString TApdComPort::choosePortPath()
{
    const QString named = portName();
    if (!named.isEmpty())
        return named;
    std::function<int(const QList<int> &)> chooser;
    {
        std::lock_guard lock(chooserLock);
        chooser = portChooser();
    }
    int chosen = 0;
    if (chooser) {
        std::function<QString(int)> resolver;
        {
            std::lock_guard lock(m_mx);
            resolver = m_resolver;
        }
        QList<int> usable;
        for (int number = 1; number <= kMaxComNumber; ++number) {
            // A port another program holds is not offered, nor touched.
            if (holderOf(resolver(number)))
                continue;
            QSerialPort probe(resolver(number));
            if (probe.open(QIODevice::ReadWrite)) {
                probe.close();
                usable.append(number);
            }
        }
        chosen = chooser(usable);
    }
    if (chosen <= 0)
        throw EAPDException(-2011);
    setComNumber(chosen);
    return portName();
}

QString TApdComPort::portLabel(const QString &path) const
{
    std::lock_guard lock(m_mx);
    if (!m_devicePath.isEmpty())
        return path;
    return QStringLiteral("COM %1 (%2)").arg(m_comNumber).arg(path);
}

void TApdComPort::openPort()
{
    if (isOpen())
        return;
    reapRetired(false);
    const QString path = choosePortPath();
    auto s = std::make_shared<ComSession>();
    auto io = std::make_unique<IoThread>(*this, s, path, portLabel(path), baud());
    std::future<OpenFailure> opened = io->opened();
    io->start();
    const OpenFailure failure = opened.get();
    if (failure.code != 0) {
        io->wait();
        throw EAPDException(failure.code, failure.text);
    }
    s->ioThread = io.release();
    s->dispatch = std::thread([this, s] { dispatchLoop(s); });
    {
        std::lock_guard lock(m_mx);
        m_session = s;
    }
    notifyUsers(true);
}

void TApdComPort::closePort()
{
    std::shared_ptr<ComSession> s;
    {
        std::lock_guard lock(m_mx);
        s = std::move(m_session);
        if (!s)
            return;
        s->stop = true;
        s->cv.notify_all();
    }
    // A dispatch thread waiting for a hand-over that has not started is
    // released; the I/O thread never waits for anyone, so it can be joined.
    s->handover.shutDown();
    s->ioThread->quit();
    s->ioThread->wait();
    delete s->ioThread;
    s->ioThread = nullptr;
    // Called by a handler on the dispatch thread, or from a hand-over the
    // dispatch thread is waiting for: it finishes on its own and is joined later.
    const bool insideDispatch = std::this_thread::get_id() == s->dispatch.get_id()
                                || (UiHandover::onUiThread() && s->handover.isRunning());
    if (insideDispatch) {
        std::lock_guard lock(m_mx);
        m_retired.push_back(s);
    } else {
        s->dispatch.join();
    }
    notifyUsers(false);
}

void TApdComPort::reapRetired(bool wait)
{
    std::vector<std::shared_ptr<ComSession>> done;
    {
        std::lock_guard lock(m_mx);
        auto finished = [wait](const std::shared_ptr<ComSession> &s) { return wait || s->dispatchFinished; };
        std::copy_if(m_retired.begin(), m_retired.end(), std::back_inserter(done), finished);
        std::erase_if(m_retired, finished);
    }
    for (const auto &s : done) {
        if (s->dispatch.get_id() == std::this_thread::get_id())
            s->dispatch.detach();
        else
            s->dispatch.join();
    }
}

void TApdComPort::notifyUsers(bool opening)
{
    QList<PortUser *> users;
    {
        std::lock_guard lock(m_mx);
        users = m_users;
    }
    for (PortUser *user : users) {
        {
            std::lock_guard lock(m_mx);
            if (!m_users.contains(user))
                continue;
        }
        user->portOpenClose(opening);
    }
}

void TApdComPort::handleDeviceLost(const std::shared_ptr<ComSession> &session, const QString &reason)
{
    {
        std::lock_guard lock(m_mx);
        if (m_session != session)
            return; // closed or reopened meanwhile
    }
    closePort();
    emit deviceLost(reason);
}

bool TApdComPort::callIo(ComSession &s, const std::function<void(IoWorker &)> &fn)
{
    auto done = std::make_shared<bool>(false);
    Lock lock(m_mx);
    if (!s.worker)
        return false;
    IoWorker *worker = s.worker;
    QMetaObject::invokeMethod(
        worker,
        handoff([this, &s, worker, fn, done] {
            fn(*worker);
            std::lock_guard finished(m_mx);
            *done = true;
            s.cv.notify_all();
        }),
        Qt::QueuedConnection);
    s.cv.wait(lock, [&] { return *done || s.ioStopped; });
    return *done;
}

bool TApdComPort::postToIoLocked(ComSession &s, void (IoWorker::*step)())
{
    if (!s.worker)
        return false;
    QMetaObject::invokeMethod(s.worker, handoff([worker = s.worker, step] { (worker->*step)(); }), Qt::QueuedConnection);
    return true;
}

// --- handlers and users ---

void TApdComPort::addPortUser(PortUser *user)
{
    std::lock_guard lock(m_mx);
    if (!m_users.contains(user))
        m_users.append(user);
}

void TApdComPort::removePortUser(PortUser *user)
{
    std::lock_guard lock(m_mx);
    m_users.removeAll(user);
}

void TApdComPort::addHandler(PortHandler *handler, ConsumerRole role, std::shared_ptr<void> owner)
{
    std::lock_guard lock(m_mx);
    m_handlers.add(handler, role, owner);
}

void TApdComPort::deregisterHandler(PortHandler *handler)
{
    std::lock_guard lock(m_mx);
    m_handlers.remove(handler);
}

// --- dispatch thread ---

void TApdComPort::dispatchLoop(std::shared_ptr<ComSession> session)
{
    t_dispatch = {this, session};
    ComSession &s = *session;
    auto lastOffer = std::chrono::steady_clock::now();
    Lock lock(m_mx);
    while (!s.stop) {
        const bool timing = std::any_of(m_triggers.begin(), m_triggers.end(),
                                        [](const auto &t) { return t.second.timer && t.second.armed; });
        const auto wait = timing ? std::min<std::chrono::milliseconds>(kDispatchPeriod, untilNextTick())
                                 : kDispatchPeriod;
        s.cv.wait_for(lock, wait, [&] { return s.stop || s.wake || s.ring.tail() > s.offeredTail; });
        if (s.stop)
            break;
        s.wake = false;
        // New bytes are offered at once; bytes nobody took are offered again
        // on the periodic wake, e.g. to a handler that registered since.
        const auto now = std::chrono::steady_clock::now();
        const bool fresh = s.ring.tail() > s.offeredTail;
        const bool offer = s.ring.size() > 0 && (fresh || now - lastOffer >= kDispatchPeriod);
        lock.unlock();
        if (offer) {
            lastOffer = now;
            deliverData(s);
        }
        fireDueTriggers(s);
        lock.lock();
    }
    s.dispatchFinished = true;
    lock.unlock();
    t_dispatch = {};
}

void TApdComPort::deliverData(ComSession &s)
{
    Delivery delivery;
    int count = 0;
    {
        std::lock_guard lock(m_mx);
        delivery = {this, &s, s.ring.head(), s.ring.tail(), 0, s.ring.head()};
        s.offeredTail = s.ring.tail();
        count = int(delivery.limit - delivery.start);
    }
    broadcast(s, PortEvent::Data, 0, count, &delivery);
    std::lock_guard lock(m_mx);
    s.ring.dropTo(delivery.furthest);
    if (s.inputStalled && !s.pullPending)
        s.pullPending = postToIoLocked(s, &IoWorker::pull);
}

void TApdComPort::broadcast(ComSession &s, PortEvent kind, int handle, int count, Delivery *delivery)
{
    Lock lock(m_mx);
    const QList<PortHandler *> handlers = m_handlers.handlers();
    for (PortHandler *handler : handlers) {
        // The list may change inside a handler (one may deregister itself),
        // and a handler may close the port.
        if (s.stop)
            break;
        // Another thread may deregister the handler and let go of it while
        // it runs: an owned one is held until the call has returned.
        std::shared_ptr<void> hold;
        if (!m_handlers.claim(handler, hold))
            continue;
        lock.unlock();
        if (delivery) {
            delivery->cursor = 0;
            t_delivery = delivery;
        }
        callHandler(handler, kind, handle, count);
        t_delivery = nullptr;
        hold.reset(); // a last owner destroys the handler here, outside the lock
        lock.lock();
        if (delivery)
            delivery->furthest = std::max(delivery->furthest, delivery->start + delivery->cursor);
    }
}

bool TApdComPort::triggerDue(const Trigger &t, const ComSession &s, quint32 now) const
{
    if (t.timer)
        return TicksPassed(t.start, t.ticks, now);
    switch (t.kind) {
    case StatusKind::OutFree: return qint64(freeLocked(s)) >= qint64(t.level);
    case StatusKind::OutUsed: return qint64(usedLocked(s)) <= qint64(t.level);
    case StatusKind::ModemChange: return ((s.lines ^ t.linesMark) & t.level) != 0;
    case StatusKind::OutSent: return m_outputCount != t.sentMark;
    }
    return false;
}

void TApdComPort::fireDueTriggers(ComSession &s)
{
    Lock lock(m_mx);
    // Status triggers first, then timers; each fires once per arming.
    std::vector<int> due;
    const quint32 now = TickCount();
    for (const bool timers : {false, true})
        for (const auto &[handle, t] : m_triggers)
            if (t.timer == timers && t.armed && triggerDue(t, s, now))
                due.push_back(handle);
    for (const int handle : due) {
        const auto it = m_triggers.find(handle);
        // Handlers may remove or re-arm triggers while others are served.
        if (s.stop || it == m_triggers.end() || !it->second.armed || !triggerDue(it->second, s, TickCount()))
            continue;
        it->second.armed = false;
        const PortEvent kind = it->second.timer ? PortEvent::Timer : PortEvent::Status;
        lock.unlock();
        broadcast(s, kind, handle, 0);
        lock.lock();
    }
}

// --- triggers ---

int TApdComPort::addTrigger(const Trigger &trigger)
{
    std::lock_guard lock(m_mx);
    if (m_triggers.size() >= kMaxTriggers)
        return -5001;
    const int handle = m_nextHandle++;
    m_triggers[handle] = trigger;
    return handle;
}

int TApdComPort::addTimerTrigger() { return addTrigger(Trigger{}); }

int TApdComPort::addStatusTrigger(StatusKind kind)
{
    Trigger t;
    t.timer = false;
    t.kind = kind;
    return addTrigger(t);
}

void TApdComPort::removeTrigger(int handle)
{
    std::lock_guard lock(m_mx);
    m_triggers.erase(handle);
}

void TApdComPort::setTimerTrigger(int handle, qint32 ticks, bool activate)
{
    std::lock_guard lock(m_mx);
    const auto it = m_triggers.find(handle);
    if (it == m_triggers.end() || !it->second.timer)
        return;
    it->second.armed = activate;
    it->second.start = TickCount();
    it->second.ticks = ticks;
    wakeLocked();
}

void TApdComPort::setStatusTrigger(int handle, quint32 level, bool activate)
{
    std::lock_guard lock(m_mx);
    const auto it = m_triggers.find(handle);
    if (it == m_triggers.end() || it->second.timer)
        return;
    it->second.armed = activate;
    it->second.level = level;
    it->second.sentMark = m_outputCount;
    it->second.linesMark = linesLocked();
    wakeLocked();
}

qint32 TApdComPort::timerTicksRemaining(int handle) const
{
    std::lock_guard lock(m_mx);
    const auto it = m_triggers.find(handle);
    if (it == m_triggers.end() || !it->second.timer)
        return -1;
    const Trigger &t = it->second;
    if (!t.armed)
        return 0;
    const qint64 left = qint64(t.ticks) - qint64(quint32(TickCount() - t.start));
    return left > 0 ? qint32(left) : 0;
}

// --- bytes ---

std::shared_ptr<ComSession> TApdComPort::callerSession() const
{
    // A dispatch thread keeps to its own session, also after a close.
    return t_dispatch.port == this ? t_dispatch.session : m_session;
}

int TApdComPort::freeLocked(const ComSession &s) const
{
    return std::max<qint64>(0, kOutSize - s.outQueue.size() - s.devicePending);
}

int TApdComPort::usedLocked(const ComSession &s) const
{
    return int(s.outQueue.size() + s.devicePending) + systemOutQueue(s.handle);
}

quint32 TApdComPort::linesLocked() const { return m_session ? m_session->lines : 0; }

void TApdComPort::wakeLocked()
{
    if (m_session) {
        m_session->wake = true;
        m_session->cv.notify_all();
    }
}

void TApdComPort::setWireTap(WireTap tap)
{
    std::lock_guard lock(m_mx);
    m_wireTap = tap ? std::make_shared<const WireTap>(std::move(tap)) : nullptr;
}

void TApdComPort::putBlock(const char *data, int size)
{
    std::lock_guard lock(m_mx);
    const std::shared_ptr<ComSession> s = callerSession();
    if (!s || s->stop || s->lost)
        throw EAPDException(-2007);
    if (size <= 0)
        return;
    if (size > freeLocked(*s))
        throw EAPDException(-3006);
    ++m_outputCount;
    // Queued output keeps its order with what a handler answers.
    if (m_wireTap)
        (*m_wireTap)(true, QByteArray(data, size));
    // With nothing queued ahead of them (the device object holds bytes only
    // while devicePending counts them), the bytes go to the device at once: a
    // sender that waits for a reply to every block would otherwise wait for
    // the I/O thread to wake as well. The device is closed only after its
    // handle was withdrawn under the lock held here.
    qint64 written = 0;
    if (s->outQueue.isEmpty() && s->devicePending == 0 && s->handle != -1)
        written = writeAtOnce(s->handle, data, size);
    if (written < size) {
        s->outQueue.append(data + written, size - written);
        if (!s->kickPending)
            s->kickPending = postToIoLocked(*s, &IoWorker::kick);
    }
    s->wake = true;
    s->cv.notify_all();
}

void TApdComPort::flushOutBuffer()
{
    std::shared_ptr<ComSession> s;
    {
        std::lock_guard lock(m_mx);
        s = callerSession();
        if (!s)
            return;
        s->outQueue.clear();
    }
    callIo(*s, [](IoWorker &worker) { worker.discardOutput(); });
}

int TApdComPort::outBuffFree() const
{
    std::lock_guard lock(m_mx);
    const auto s = callerSession();
    return s ? freeLocked(*s) : kOutSize;
}

int TApdComPort::outBuffUsed() const
{
    std::lock_guard lock(m_mx);
    const auto s = callerSession();
    return s ? usedLocked(*s) : 0;
}

bool TApdComPort::charReady() const
{
    std::lock_guard lock(m_mx);
    char c;
    if (t_delivery && t_delivery->port == this)
        return t_delivery->session->ring.copy(t_delivery->start + t_delivery->cursor, t_delivery->limit, &c, 1)
               == 1;
    const auto s = callerSession();
    return s && s->ring.size() > 0;
}

char TApdComPort::getChar()
{
    char c = 0;
    if (getBlock(&c, 1) != 1)
        throw EAPDException(-2, QStringLiteral("No received byte waiting"));
    return c;
}

int TApdComPort::getBlock(char *dest, int max)
{
    std::lock_guard lock(m_mx);
    if (max <= 0)
        return 0;
    if (t_delivery && t_delivery->port == this) {
        Delivery &d = *t_delivery;
        const int n = d.session->ring.copy(d.start + d.cursor, d.limit, dest, max);
        d.cursor += n;
        return n;
    }
    const auto s = callerSession();
    if (!s)
        return 0;
    const int n = s->ring.copy(s->ring.head(), s->ring.tail(), dest, max);
    s->ring.dropTo(s->ring.head() + n);
    if (n > 0 && s->inputStalled && !s->pullPending)
        s->pullPending = postToIoLocked(*s, &IoWorker::pull);
    return n;
}

void TApdComPort::flushInBuffer()
{
    std::shared_ptr<ComSession> s;
    {
        std::lock_guard lock(m_mx);
        s = callerSession();
        if (!s)
            return;
        s->ring.clear();
        s->offeredTail = s->ring.tail();
    }
    callIo(*s, [](IoWorker &worker) { worker.discardInput(); });
}

int TApdComPort::inBuffUsed() const
{
    std::lock_guard lock(m_mx);
    const auto s = callerSession();
    return s ? s->ring.size() : 0;
}

int TApdComPort::inBuffFree() const { return kRingSize - inBuffUsed(); }

bool TApdComPort::checkCTS() const
{
    std::lock_guard lock(m_mx);
    const auto s = callerSession();
    return s && s->modemLines && (s->lines & mlCTS);
}

bool TApdComPort::checkDCD() const
{
    // Without modem lines (pseudo-terminals) carrier counts as present, so
    // nothing aborts for want of a line that does not exist.
    std::lock_guard lock(m_mx);
    const auto s = callerSession();
    return s && (!s->modemLines || (s->lines & mlDCD));
}

bool TApdComPort::runOnUi(const std::function<void()> &fn, int timeoutMs)
{
    std::shared_ptr<ComSession> s;
    {
        std::lock_guard lock(m_mx);
        if (t_dispatch.port == this)
            s = t_dispatch.session;
    }
    // The dispatch thread's hand-overs are given up when its session closes,
    // so a close never waits for a hand-over that cannot start.
    if (s)
        return s->handover.run(fn, timeoutMs);
    return UiHandover().run(fn, timeoutMs);
}

void TApdComPort::postToUi(std::function<void()> fn) { UiHandover::post(std::move(fn)); }

} // namespace vx
