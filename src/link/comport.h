#pragma once
// The serial port: a QSerialPort driven by two threads of its own while open.
// The I/O thread owns the device, fills the receive ring and drains the output
// queue without ever waiting for another thread; the dispatch thread offers
// received bytes to the registered handlers and fires the tick timers and
// status triggers. Everything above the port sees only PortService.

#include "link/handlerlist.h"
#include "link/portservice.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vx {

namespace detail {
struct ComSession;
struct Delivery;
class IoWorker;
class IoThread;
} // namespace detail

// Another process holding a serial device: its process id (0 when the
// device is known to be held but not by whom) and its program name.
struct PortHolder {
    qint64 pid = 0;
    QString program;
};

class TApdComPort : public QObject, public PortService {
    Q_OBJECT
public:
    static constexpr int kMaxComNumber = 50;
    static constexpr int kDefaultBaud = 9600;
    static constexpr int kInSize = 4096;   // device input queue
    static constexpr int kOutSize = 4096;  // output queue
    static constexpr int kRingSize = 8192; // receive ring
    static constexpr int kMaxTriggers = 64;

    explicit TApdComPort(QObject *parent = nullptr);
    ~TApdComPort() override;

    // Port choice. `ComNumber` 1..50 names a port through the resolver; 0 means
    // none chosen, and opening then asks the port chooser. A device path, when
    // set, overrides the number entirely. All take effect at the next open.
    void setComNumber(int number);
    int comNumber() const;
    void setDevicePath(const QString &path);
    QString devicePath() const;
    // Maps a port number to a device name; the default is the platform's
    // naming (COMn on Windows, /dev/ttyS<n-1> elsewhere).
    void setPortResolver(std::function<QString(int)> resolver);
    // The device that opening would use now (empty while no port is chosen).
    QString portName() const;
    // Asked with the numbers of the ports that can be opened when opening
    // with `ComNumber` 0; returns the chosen number, or 0 to cancel.
    static void setPortChooser(std::function<int(const QList<int> &)> chooser);
    // Another process that holds `device` by a lock file or a lock on the
    // device itself, found without opening it; none when it is free.
    static std::optional<PortHolder> holderOf(const QString &device);
    // Removes the lock file of `device` that a process killed before it could
    // remove its own left, if it still names that process `pid`.
    static void removeLockFileOf(const QString &device, qint64 pid);

    // Line speed. While open, waits for the queued output to leave the line
    // first and applies the new speed before returning.
    void setBaud(qint32 baud);

    // Sees the bytes read from the device (on the port's I/O thread, before
    // any handler is offered them) and the bytes queued for it (on the
    // queuing thread, under the port's lock): `sent` tells the direction. A
    // call under way when the tap is replaced still completes.
    using WireTap = std::function<void(bool sent, const QByteArray &bytes)>;
    void setWireTap(WireTap tap);

    // Opens (throws EAPDException -2001, -2008 or -2011; a failed open leaves
    // the port closed) or closes the port, telling every port user.
    void setOpen(bool open);

    // --- PortService ---
    bool isOpen() const override;
    qint32 baud() const override;
    quint32 tickCount() const override;
    void addPortUser(PortUser *user) override;
    void removePortUser(PortUser *user) override;
    void deregisterHandler(PortHandler *handler) override;
    int addTimerTrigger() override;
    int addStatusTrigger(StatusKind kind) override;
    void removeTrigger(int handle) override;
    void setTimerTrigger(int handle, qint32 ticks, bool activate) override;
    void setStatusTrigger(int handle, quint32 level, bool activate) override;
    qint32 timerTicksRemaining(int handle) const override;
    void putBlock(const char *data, int size) override;
    void flushOutBuffer() override;
    int outBuffFree() const override;
    int outBuffUsed() const override;
    bool charReady() const override;
    char getChar() override;
    int getBlock(char *dest, int max) override;
    void flushInBuffer() override;
    int inBuffUsed() const override;
    int inBuffFree() const override;
    bool checkCTS() const override;
    bool checkDCD() const override;
    bool runOnUi(const std::function<void()> &fn, int timeoutMs) override;
    void postToUi(std::function<void()> fn) override;

protected:
    void addHandler(PortHandler *handler, ConsumerRole role, std::shared_ptr<void> owner) override;

signals:
    // The open device stopped working (unplugged, peer gone); the port has
    // been closed and its users told by the time this is emitted.
    void deviceLost(const QString &reason);

private:
    friend class detail::IoWorker;
    friend class detail::IoThread;
    using Lock = std::unique_lock<std::mutex>;

    struct Trigger {
        bool timer = true;
        StatusKind kind = StatusKind::OutFree;
        bool armed = false;
        quint32 start = 0;     // tick count when a timer was armed
        qint32 ticks = 0;
        quint32 level = 0;
        quint64 sentMark = 0;  // output count when OutSent was armed
        quint32 linesMark = 0; // modem lines when ModemChange was armed
    };

    void openPort();
    void closePort();
    QString choosePortPath();
    QString portLabel(const QString &path) const;
    void notifyUsers(bool opening);
    void reapRetired(bool wait);
    void handleDeviceLost(const std::shared_ptr<detail::ComSession> &session, const QString &reason);

    int addTrigger(const Trigger &trigger);
    bool callIo(detail::ComSession &session, const std::function<void(detail::IoWorker &)> &fn);

    void dispatchLoop(std::shared_ptr<detail::ComSession> session);
    void deliverData(detail::ComSession &session);
    void fireDueTriggers(detail::ComSession &session);
    void broadcast(detail::ComSession &session, PortEvent kind, int handle, int count,
                   detail::Delivery *delivery = nullptr);
    bool triggerDue(const Trigger &t, const detail::ComSession &session, quint32 now) const;

    // Lock held by the caller.
    std::shared_ptr<detail::ComSession> callerSession() const;
    bool postToIoLocked(detail::ComSession &session, void (detail::IoWorker::*step)());
    int usedLocked(const detail::ComSession &session) const;
    int freeLocked(const detail::ComSession &session) const;
    quint32 linesLocked() const;
    void wakeLocked();

    mutable std::mutex m_mx;
    std::shared_ptr<detail::ComSession> m_session; // set while open
    std::vector<std::shared_ptr<detail::ComSession>> m_retired;
    int m_comNumber = 0;
    QString m_devicePath;
    std::function<QString(int)> m_resolver;
    qint32 m_baud = kDefaultBaud;
    QList<PortUser *> m_users;
    HandlerList m_handlers;
    std::map<int, Trigger> m_triggers;
    int m_nextHandle = 1;
    quint64 m_outputCount = 0; // blocks the program has queued
    std::shared_ptr<const WireTap> m_wireTap;
};

} // namespace vx
