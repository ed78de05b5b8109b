/*
 * Drives the RX, TX and CTS lamps from port notifications. Monitoring runs only while it is wished
 * and the port is open: starting creates two timer triggers and two status triggers and registers
 * through the guard. Dispatch-thread events become Notices that are posted to the UI thread
 * stamped with the current generation; handle switches lamps and re-arms the one-shot triggers
 * there. Each start or stop bumps the generation, so posts queued before a stop are ignored.
 */
#include "slcontroller.h"

namespace vx {

TApdSLController::TApdSLController(QObject *parent)
    : QObject(parent)
    , m_self(this)
{
}

TApdSLController::~TApdSLController()
{
    // Stopping first deregisters the guard and removes the triggers from the port, before the
    // guard is released and the port user is dropped.
    stopMonitoring();
    m_guard->release();
    if (m_port)
        m_port->removePortUser(this);
}

void TApdSLController::setComPort(PortService *port)
{
    if (port == m_port)
        return;
    // Triggers belong to the old port, so monitoring stops before the switch; on the new port it
    // restarts at once only if it is wished and the port is already open, otherwise portOpenClose
    // starts it when the port opens.
    stopMonitoring();
    if (m_port)
        m_port->removePortUser(this);
    m_port = port;
    if (m_port) {
        m_port->addPortUser(this);
        if (m_monitoring && m_port->isOpen())
            startMonitoring();
    }
}

void TApdSLController::setLights(const TLightSet &lights)
{
    m_rxd = lights.RXDLight;
    m_txd = lights.TXDLight;
    m_cts = lights.CTSLight;
}

void TApdSLController::setMonitoring(bool on)
{
    if (on == m_monitoring)
        return;
    m_monitoring = on;
    if (!on)
        stopMonitoring();
    else if (m_port && m_port->isOpen())
        startMonitoring();
}

void TApdSLController::portOpenClose(bool opening)
{
    if (opening) {
        if (m_monitoring)
            startMonitoring();
        return;
    }
    // A close ends monitoring and the wish: the next link start asks again.
    stopMonitoring();
    m_monitoring = false;
}

void TApdSLController::startMonitoring()
{
    // Reached from setMonitoring, setComPort and a port opening; while already running a second
    // call does nothing.
    if (m_running || !m_port)
        return;
    // The new generation makes any post left from an earlier run fail the check in post's closure.
    ++m_generation;
    m_rxTimer = m_port->addTimerTrigger();
    m_txTimer = m_port->addTimerTrigger();
    m_ctsTrigger = m_port->addStatusTrigger(StatusKind::ModemChange);
    m_outSentTrigger = m_port->addStatusTrigger(StatusKind::OutSent);
    m_guard->registerWith(*m_port, ConsumerRole::Lamps);
    m_port->setStatusTrigger(m_ctsTrigger, mlCTS, true);
    m_port->setStatusTrigger(m_outSentTrigger, 0, true);
    m_running = true;
    // Every lamp starts dark except CTS, which shows the line's present state.
    setAllUnlit();
    setLamp(m_cts, m_port->checkCTS());
}

void TApdSLController::stopMonitoring()
{
    if (!m_running)
        return;
    m_running = false;
    ++m_generation;
    m_port->deregisterHandler(m_guard.get());
    // Handles above 0 are removed from the port; every slot is reset to 0.
    for (std::atomic<int> *trigger : {&m_rxTimer, &m_txTimer, &m_ctsTrigger, &m_outSentTrigger}) {
        if (*trigger > 0)
            m_port->removeTrigger(*trigger);
        *trigger = 0;
    }
    // Reset so the next run's first data posts a notice again.
    m_dataPosted = false;
    setAllUnlit();
}

// Dispatch thread: work out what happened and post it on.
void TApdSLController::portEvent(PortEvent kind, int handle, int)
{
    switch (kind) {
    case PortEvent::Data:
        // One notice until the UI thread has seen it; more data changes nothing.
        if (!m_dataPosted.exchange(true))
            post(Notice::Data);
        return;
    case PortEvent::Timer:
        if (handle == m_rxTimer)
            post(Notice::RxTimer);
        else if (handle == m_txTimer)
            post(Notice::TxTimer);
        return;
    case PortEvent::Status:
        if (handle == m_ctsTrigger)
            post(Notice::CtsChange);
        else if (handle == m_outSentTrigger)
            post(Notice::OutSent);
        return;
    }
}

void TApdSLController::post(Notice notice)
{
    // The closure captures a guarded pointer and the generation at posting time; it acts only if
    // the controller still exists, is running, and has not been stopped or restarted since.
    m_port->postToUi([self = m_self, generation = m_generation.load(), notice] {
        if (self && self->m_running && self->m_generation == generation)
            self->handle(notice);
    });
}

void TApdSLController::handle(Notice notice)
{
    switch (notice) {
    case Notice::Data:
        // Cleared first, so data arriving from here on posts a fresh notice.
        m_dataPosted = false;
        // A lit lamp keeps its pending timer; a dark or absent lamp gets lit and its off-timer
        // armed.
        if (!m_rxd || !m_rxd->lit()) {
            setLamp(m_rxd, true);
            m_port->setTimerTrigger(m_rxTimer, m_rxdOffTimeout, true);
        }
        break;
    case Notice::RxTimer:
        // While unread input remains, the lamp stays lit for another timeout.
        if (m_port->inBuffUsed() > 0)
            m_port->setTimerTrigger(m_rxTimer, m_rxdOffTimeout, true);
        else
            setLamp(m_rxd, false);
        break;
    case Notice::OutSent:
        setLamp(m_txd, true);
        m_port->setTimerTrigger(m_txTimer, m_txdOffTimeout, true);
        break;
    case Notice::TxTimer:
        if (m_port->outBuffUsed() > 0) {
            m_port->setTimerTrigger(m_txTimer, m_txdOffTimeout, true);
        } else {
            setLamp(m_txd, false);
            // The out-sent trigger is re-armed only once TX goes dark.
            m_port->setStatusTrigger(m_outSentTrigger, 0, true);
        }
        break;
    case Notice::CtsChange:
        setLamp(m_cts, m_port->checkCTS());
        // Re-armed after each change to catch the next one.
        m_port->setStatusTrigger(m_ctsTrigger, mlCTS, true);
        break;
    }
}

void TApdSLController::setLamp(TApdStatusLight *lamp, bool lit)
{
    if (lamp)
        lamp->setLit(lit);
}

void TApdSLController::setAllUnlit()
{
    for (TApdStatusLight *lamp : {m_rxd.data(), m_txd.data(), m_cts.data()})
        setLamp(lamp, false);
}

} // namespace vx
