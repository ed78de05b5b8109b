#pragma once
// The service's time unit: one tick is 55 ms of a monotonic millisecond clock.
// A wait of N ticks is over once more than N ticks have passed.

#include <QtGlobal>

namespace vx {

constexpr int kMsPerTick = 55;

// Monotonic milliseconds divided by 55.
quint32 TickCount();

// True once more than `ticks` ticks have passed since `start`.
inline bool TicksPassed(quint32 start, qint32 ticks, quint32 now)
{
    return qint64(quint32(now - start)) > qint64(ticks);
}

// A program-wide request to quit. Waits of the user-interface thread end
// early while it is pending; it stays pending once made.
void RequestQuit();
bool QuitRequested();
void ResetQuitRequest(); // for tests

// Waits until more than `ticks` ticks have passed; returns at once for 0 or
// fewer. With `yield` the user-interface thread's events keep being handled
// (a nested event loop); the wait ends early when a quit is requested.
void DelayTicks(qint32 ticks, bool yield);

} // namespace vx
