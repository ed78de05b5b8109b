#pragma once
// The timing of an 8N1 serial line: when each byte has fully arrived, and
// when the emulated cable hands arrived bytes over to the far side.

#include <chrono>
#include <cstdint>

namespace vx::sim {

class LinePacer {
public:
    using Clock = std::chrono::steady_clock;

    // A busy line is served once per slice: one wake-up hands over every byte
    // that has arrived by then, as a UART's receive FIFO would, instead of one
    // wake-up per byte.
    static constexpr Clock::duration Slice = std::chrono::milliseconds(1);

    // Bytes read from the writer at `arrived` go on the line once it is free,
    // and `hold` later still.
    void wait(Clock::time_point arrived, Clock::duration hold);
    // When the next byte on the line has fully arrived at `bitsPerSecond`
    // (0: unpaced, at once): ten bit times after the byte before it ended.
    Clock::time_point next(int bitsPerSecond);

    // When to hand over the bytes queued from `firstDue` to `lastDue`: at the
    // end of the slice in which the first one arrives, or as soon as the last
    // one has arrived if that is earlier, so the end of a burst (a block, an
    // acknowledgement) is never held back. Never before `firstDue`.
    static Clock::time_point handOver(Clock::time_point firstDue, Clock::time_point lastDue);

private:
    Clock::time_point m_last {};      // when the line is free again
    Clock::time_point m_runStart {};  // start of the current run of back-to-back bytes
    std::int64_t m_runBytes = 0;
    int m_bitsPerSecond = -1;
};

} // namespace vx::sim
