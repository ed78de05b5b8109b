#pragma once
// A scripted, single-threaded port for testing the state machines that sit on
// the port service: tests feed received bytes, move the clock, drain output
// and read back what was written. Everything runs on the calling thread.

#include "link/handlerlist.h"
#include "link/portservice.h"

#include <QByteArray>
#include <QList>

#include <deque>
#include <functional>
#include <map>

namespace vx::test {

class FakePort : public PortService {
public:
    explicit FakePort(bool open = true, qint32 baud = 115200);

    // --- test controls ---
    void setOpen(bool open);          // notifies port users
    void setBaud(qint32 baud) { m_baud = baud; }
    // Appends bytes to the input and offers them to the handlers in one
    // Data delivery; then checks status triggers and runs posted work.
    // Called from inside a delivery, the bytes follow in a further one.
    void feed(const QByteArray &bytes);
    // Appends bytes to the input without offering them, like bytes that come
    // in while the port's dispatch thread serves a timer. The transmitter
    // reads them in the timer's event; the next feed() offers the rest.
    void arrive(const QByteArray &bytes) { m_in += bytes; }
    // Moves the clock on, firing due timers one after the other.
    void advance(qint32 ticks);
    // Checks status triggers and runs posted work until nothing changes.
    void pump();
    // With auto-drain (default) written bytes leave the output queue at once;
    // without it they wait until drainOutput().
    void setAutoDrain(bool on) { m_autoDrain = on; }
    void drainOutput(int count = -1);
    void setOutSize(int size) { m_outSize = size; }
    // Writes fail with that code (0: they work), as they do on a port that
    // has lost its device but is not closed yet.
    void setWriteError(int code) { m_writeError = code; }
    void setCTS(bool on);
    void setDCD(bool on);
    QByteArray written() const { return m_written; } // everything that left the queue
    QByteArray takeWritten();
    int postedCount() const { return int(m_posted.size()); }
    // While set, hand-overs to the user-interface thread are given up, as a
    // real port gives them up when it closes under them.
    void setRefuseHandOvers(bool on) { m_refuseHandOvers = on; }

    // --- PortService ---
    bool isOpen() const override { return m_open; }
    qint32 baud() const override { return m_baud; }
    quint32 tickCount() const override { return m_now; }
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
    int outBuffFree() const override { return m_outSize - int(m_out.size()); }
    int outBuffUsed() const override { return int(m_out.size()); }
    bool charReady() const override;
    char getChar() override;
    int getBlock(char *dest, int max) override;
    void flushInBuffer() override;
    int inBuffUsed() const override { return int(m_in.size()); }
    int inBuffFree() const override { return 8192 - int(m_in.size()); }
    bool checkCTS() const override { return m_cts; }
    bool checkDCD() const override { return m_dcd; }
    bool runOnUi(const std::function<void()> &fn, int timeoutMs) override;
    void postToUi(std::function<void()> fn) override;

protected:
    void addHandler(PortHandler *handler, ConsumerRole role, std::shared_ptr<void> owner) override;

private:
    struct Trigger {
        bool timer = true;
        StatusKind kind = StatusKind::OutFree;
        bool armed = false;
        quint32 start = 0;
        qint32 ticks = 0;
        quint32 level = 0;
    };
    void broadcast(PortEvent kind, int handle, int count);
    bool fireStatusTriggers();
    void fireModemChange(quint32 line);

    bool m_open;
    qint32 m_baud;
    quint32 m_now = 1000;
    bool m_autoDrain = true;
    int m_outSize = 4096;
    int m_writeError = 0;
    bool m_cts = false;
    bool m_dcd = true;
    QByteArray m_in;
    QByteArray m_out;
    QByteArray m_written;
    bool m_outSent = false;
    bool m_refuseHandOvers = false;
    QList<PortUser *> m_users;
    HandlerList m_handlers;
    std::map<int, Trigger> m_triggers;
    int m_nextHandle = 1;
    // Cursor of the handler being served within a Data delivery.
    bool m_inDelivery = false;
    bool m_fedDuringDelivery = false; // feed() called from inside a delivery
    int m_deliveryCount = 0;
    int m_cursor = 0;
    std::deque<std::function<void()>> m_posted;
};

} // namespace vx::test
