#pragma once
// The lamp controller: lights the RX, TX and CTS lamps from the port's
// traffic and modem lines. The port's notifications arrive on its dispatch
// thread and are only posted on to the user-interface thread, where the
// lamps are switched and the port's one-shot tick timers re-armed.

#include "link/guardedhandler.h"
#include "link/portservice.h"
#include "statuslight.h"

#include <QObject>
#include <QPointer>

#include <atomic>

namespace vx {

// The lamps the controller drives; an empty slot is simply not driven.
struct TLightSet {
    TApdStatusLight *RXDLight = nullptr;
    TApdStatusLight *TXDLight = nullptr;
    TApdStatusLight *CTSLight = nullptr;
};

class TApdSLController : public QObject, public PortUser, public PortHandler {
    Q_OBJECT
public:
    explicit TApdSLController(QObject *parent = nullptr);
    ~TApdSLController() override;

    void setComPort(PortService *port);
    PortService *comPort() const { return m_port; }
    void setLights(const TLightSet &lights);

    // True while monitoring, or while the wish to monitor waits for the port
    // to open. Closing the port clears it.
    void setMonitoring(bool on);
    bool monitoring() const { return m_monitoring; }

    // How long a lamp stays lit after the last traffic, in ticks.
    void setRXDOffTimeout(int ticks) { m_rxdOffTimeout = ticks; }
    int RXDOffTimeout() const { return m_rxdOffTimeout; }
    void setTXDOffTimeout(int ticks) { m_txdOffTimeout = ticks; }
    int TXDOffTimeout() const { return m_txdOffTimeout; }

protected:
    void portOpenClose(bool opening) override;
    void portEvent(PortEvent kind, int handle, int count) override;

private:
    enum class Notice { Data, RxTimer, TxTimer, OutSent, CtsChange };

    void startMonitoring();
    void stopMonitoring();
    void post(Notice notice);
    void handle(Notice notice);
    void setLamp(TApdStatusLight *lamp, bool lit);
    void setAllUnlit();

    PortService *m_port = nullptr;
    QPointer<TApdStatusLight> m_rxd;
    QPointer<TApdStatusLight> m_txd;
    QPointer<TApdStatusLight> m_cts;
    bool m_monitoring = false; // the property: wish or running
    bool m_running = false;
    int m_rxdOffTimeout = 1;
    int m_txdOffTimeout = 1;

    // Read on the dispatch thread, which reaches the controller through the
    // guard only.
    std::shared_ptr<GuardedHandler> m_guard = std::make_shared<GuardedHandler>(this);
    QPointer<TApdSLController> m_self;
    std::atomic<int> m_generation{0}; // tells stale posts from a stopped run
    std::atomic<int> m_rxTimer{0};
    std::atomic<int> m_txTimer{0};
    std::atomic<int> m_ctsTrigger{0};
    std::atomic<int> m_outSentTrigger{0};
    std::atomic<bool> m_dataPosted{false};
};

} // namespace vx
