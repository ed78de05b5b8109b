#pragma once
// The way to the port for a handler that no shared pointer owns (a widget, a
// member object): the port holds the owner of a handler for the length of
// each call, and this stand-in is that owner. It passes each call on under a
// lock; the handler's destructor releases it, which waits for a call under
// way and lets no later one through, so no call runs on a destroyed handler.

#include "portservice.h"

#include <memory>
#include <mutex>

namespace vx {

class GuardedHandler final : public PortHandler, public std::enable_shared_from_this<GuardedHandler> {
public:
    explicit GuardedHandler(PortHandler *target)
        : m_target(target)
    {
    }

    // Registers the stand-in with `port`, as its own owner.
    void registerWith(PortService &port, ConsumerRole role) { port.registerHandler(this, role, shared_from_this()); }

    void portEvent(PortEvent kind, int handle, int count) override
    {
        const std::lock_guard lock(m_mx);
        if (m_target)
            m_target->portEvent(kind, handle, count);
    }

    // Called by the handler's destructor. A call under way may wait for the
    // user-interface thread only with a time-out (hand-overs of the
    // transmitter), or the two would wait for each other. The lock is
    // recursive for a port that serves its handlers on the calling thread.
    void release()
    {
        const std::lock_guard lock(m_mx);
        m_target = nullptr;
    }

private:
    std::recursive_mutex m_mx;
    PortHandler *m_target;
};

} // namespace vx
