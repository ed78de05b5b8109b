#pragma once
// The serial port service as its users see it: the response matchers, the
// transmitter, the terminal pane and the lamp controller talk to this
// interface only, so tests can put a scripted fake port underneath them.

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace vx {

// What a registered handler is told about.
enum class PortEvent {
    Data,   // received bytes wait; read them through this delivery's cursor
    Timer,  // a timer trigger ran out
    Status, // a status trigger reached its level
};

enum class StatusKind {
    OutFree,     // output queue has at least `level` bytes free
    OutUsed,     // output queue holds at most `level` bytes
    ModemChange, // one of the modem lines in the `level` mask changed
    OutSent,     // the program queued output (level ignored)
};

// Modem line bits, for ModemChange triggers.
enum ModemLine : quint32 { mlCTS = 0x10, mlDSR = 0x20, mlRI = 0x40, mlDCD = 0x80 };

// Where a handler stands in the order of deliveries: every batch of received
// bytes goes to the matcher set first, then to the terminal pane, the
// transmitter and the lamp controller; observers (a wire tap, probes) come
// last. Handlers of one role are served in the order they registered.
enum class ConsumerRole { Matchers, Terminal, Transmitter, Lamps, Observer };

// Told when the port opens or closes (on the thread that opened or closed it,
// or on the UI thread when the service closes a vanished device itself).
class PortUser {
public:
    virtual ~PortUser() = default;
    virtual void portOpenClose(bool opening) = 0;
};

// Receives data, timer and status events on the service's dispatch thread,
// in the order of their roles. Timer and status events go to every handler with the
// trigger's handle; a handler ignores handles that are not its own.
class PortHandler {
public:
    virtual ~PortHandler() = default;
    // For Data, `count` is the number of bytes offered in this delivery and
    // `handle` is 0.
    virtual void portEvent(PortEvent kind, int handle, int count) = 0;
};

class PortService {
public:
    virtual ~PortService() = default;

    // Line state.
    virtual bool isOpen() const = 0;
    virtual qint32 baud() const = 0;
    virtual int dataBits() const { return 8; }
    virtual bool parityOn() const { return false; }
    // The service's clock, in 55 ms ticks.
    virtual quint32 tickCount() const = 0;

    virtual void addPortUser(PortUser *user) = 0;
    virtual void removePortUser(PortUser *user) = 0;
    // Adds `handler` at its role's place. A handler owned through a shared
    // pointer names that `owner`: each call to it then holds the owner, so a
    // handler whose last owner lets go while a call to it runs on another
    // thread lives until that call has returned.
    void registerHandler(PortHandler *handler, ConsumerRole role = ConsumerRole::Observer,
                         std::shared_ptr<void> owner = nullptr)
    {
        addHandler(handler, role, std::move(owner));
    }
    // No call to `handler` starts after this returns.
    virtual void deregisterHandler(PortHandler *handler) = 0;

    // Triggers. Handles are > 0; a negative result means no slot was free.
    // Timer and status triggers fire once per arming.
    virtual int addTimerTrigger() = 0;
    virtual int addStatusTrigger(StatusKind kind) = 0;
    virtual void removeTrigger(int handle) = 0;
    virtual void setTimerTrigger(int handle, qint32 ticks, bool activate) = 0;
    virtual void setStatusTrigger(int handle, quint32 level, bool activate) = 0;
    // Ticks left on an armed timer; 0 when it ran out or was never armed,
    // negative for an unknown handle.
    virtual qint32 timerTicksRemaining(int handle) const = 0;

    // Output. All bytes are queued or none: throws EAPDException -3006 when
    // the queue lacks room, -2007 when the port is closed. Any thread.
    virtual void putBlock(const char *data, int size) = 0;
    void putChar(char c) { putBlock(&c, 1); }
    void putString(const QByteArray &s) { putBlock(s.constData(), int(s.size())); }
    virtual void flushOutBuffer() = 0;
    virtual int outBuffFree() const = 0;
    virtual int outBuffUsed() const = 0;

    // Input. Inside a Data delivery these read through the caller's own
    // cursor (the bytes stay for the other handlers and are consumed after
    // the delivery up to the largest count read); outside one, reading
    // consumes at once.
    virtual bool charReady() const = 0;
    virtual char getChar() = 0;                   // throws when nothing waits
    virtual int getBlock(char *dest, int max) = 0; // returns bytes read
    virtual void flushInBuffer() = 0;
    virtual int inBuffUsed() const = 0;
    virtual int inBuffFree() const = 0;

    virtual bool checkCTS() const = 0;
    virtual bool checkDCD() const = 0;

    // Runs `fn` on the user-interface thread and waits for it: forever when
    // `timeoutMs` is negative. Runs it at once when called on that thread.
    // Returns true once `fn` has returned; false when the wait was given up
    // (time-out or port closing): `fn` then never starts, or is still running
    // when it had already started.
    virtual bool runOnUi(const std::function<void()> &fn, int timeoutMs) = 0;
    // Queues `fn` for the user-interface thread and returns at once.
    virtual void postToUi(std::function<void()> fn) = 0;

protected:
    virtual void addHandler(PortHandler *handler, ConsumerRole role, std::shared_ptr<void> owner) = 0;
};

} // namespace vx
