#pragma once
// Inner parts of TApdComPort: the receive ring, the state shared by the
// threads of one open session, the I/O thread and the platform helpers.

#include "link/comport.h"
#include "link/uihandover.h"

#include <QByteArray>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

namespace vx::detail {

// Received bytes addressed by their position in the whole received stream,
// so a delivery's cursors stay meaningful while bytes are consumed or
// flushed by others.
class ReceiveRing {
public:
    explicit ReceiveRing(int capacity) : m_capacity(capacity) {}
    int size() const { return int(m_bytes.size()); }
    int room() const { return m_capacity - size(); }
    qint64 head() const { return m_head; }
    qint64 tail() const { return m_head + m_bytes.size(); }
    // Copies: appended to an empty ring, the I/O thread's block would be
    // shared, and Qt releases the ring's share inside its own library, where
    // the thread sanitizer cannot see that this happens before the free.
    void append(const QByteArray &bytes) { m_bytes.append(QByteArrayView(bytes)); }
    // Copies up to `max` bytes held at stream positions [from, limit).
    int copy(qint64 from, qint64 limit, char *dest, int max) const;
    // Consumes the bytes before stream position `pos`.
    void dropTo(qint64 pos);
    void clear() { dropTo(tail()); }

private:
    QByteArray m_bytes;
    qint64 m_head = 0;
    int m_capacity;
};

// Why an open failed, in the port's own codes and texts.
struct OpenFailure {
    int code = 0;
    QString text;
};

// A device held for one session the ways other serial programs look for:
// an exclusive lock on the device, a lock file naming this process, and the
// device's exclusive mode. Everything goes with the claim's release, and the
// kernel drops the locks and the mode with the process; a lock file left by
// a killed process is recognised as stale by its dead process id.
class PortClaim {
public:
    PortClaim() = default;
    PortClaim(const PortClaim &) = delete;
    PortClaim &operator=(const PortClaim &) = delete;
    ~PortClaim() { release(); }

    // Before the device is opened: refuses a device another process holds
    // (`failure` then says so), else locks it and clears stale lock files.
    bool take(const QString &device, const QString &path, const QString &label, OpenFailure &failure);
    // Once the device is open on `handle`: its lock file and exclusive mode.
    void hold(qintptr handle);
    void release();

private:
    QString m_device;
    int m_fd = -1;          // a descriptor of the device carrying the lock
    qintptr m_handle = -1;  // the open device, in exclusive mode
    QByteArray m_lockFile;  // the lock file this claim made
};

// What the threads of one open session share; guarded by the port's lock.
struct ComSession {
    ReceiveRing ring{TApdComPort::kRingSize};
    QByteArray outQueue;   // queued by the program, not yet given to the device object
    qint64 devicePending = 0; // held by the device object, not yet written
    qintptr handle = -1;   // device handle while the device is open
    bool modemLines = true;
    quint32 lines = 0;     // ModemLine bits last read
    bool kickPending = false;
    bool pullPending = false;
    bool inputStalled = false; // the ring was full; the device object holds more
    bool lost = false;
    bool stop = false;
    bool wake = false;
    bool ioStopped = false;
    bool dispatchFinished = false;
    qint64 offeredTail = 0; // ring tail at the last data delivery
    std::condition_variable cv;
    UiHandover handover; // the dispatch thread's hand-overs
    IoWorker *worker = nullptr; // valid while !ioStopped
    QThread *ioThread = nullptr;
    std::thread dispatch;
};

// Lives on the I/O thread and owns the device for one session.
class IoWorker : public QObject {
    Q_OBJECT
public:
    IoWorker(TApdComPort &port, std::shared_ptr<ComSession> session);
    // `label` names the port in a refusal ("COM 1 (/dev/ttyUSB0)" or the path).
    bool open(const QString &path, const QString &label, qint32 baud, OpenFailure &failure);
    void shutdown();

    void pull();          // moves received bytes into the ring
    void kick();          // moves queued output to the device
    bool applyBaud(qint32 baud);
    void discardOutput();
    void discardInput();

private:
    void updatePending();
    void pollModemLines();
    void onError(QSerialPort::SerialPortError error);
    void wakeDispatch();

    TApdComPort &m_port;
    std::shared_ptr<ComSession> m_session;
    QString m_path;
    PortClaim m_claim;
    QSerialPort m_serial;
    QTimer m_modemPoll;
};

// The I/O thread: opens the device, reports the outcome, then runs its event
// loop until asked to quit, and closes the device (discarding both
// directions) on its way out.
class IoThread : public QThread {
public:
    IoThread(TApdComPort &port, std::shared_ptr<ComSession> session, QString path, QString label, qint32 baud);
    std::future<OpenFailure> opened() { return m_opened.get_future(); }

protected:
    void run() override;

private:
    TApdComPort &m_port;
    std::shared_ptr<ComSession> m_session;
    QString m_path;
    QString m_label;
    qint32 m_baud;
    std::promise<OpenFailure> m_opened;
};

// --- platform helpers (comport_unix.cpp / comport_win.cpp) ---
QString defaultPortPath(int number);
// The device itself behind a path that may be a link to it (by-id names).
QString realDevicePath(const QString &path);
OpenFailure describeOpenFailure(const QString &path, QSerialPort::SerialPortError error);
// Bytes in the operating system's own output queue of the device.
int systemOutQueue(qintptr handle);
// Writes what the device takes without waiting; the count written, 0 when
// it took nothing or the platform leaves all writing to the I/O thread.
qint64 writeAtOnce(qintptr handle, const char *data, qint64 size);
// Whether a device that reported a read error is really gone (hung up,
// unplugged), rather than having had nothing to read after a flush.
bool deviceGone(qintptr handle);
// The process id in the content of a serial device's lock file (Unix):
// ASCII digits (padded to ten columns, or followed by more lines), or, in
// the old binary style, a native int; 0 when it holds neither.
qint64 lockFilePid(const QByteArray &content);

} // namespace vx::detail
