#include "linepacer.h"

#include <algorithm>

namespace vx::sim {

namespace {

// The time `bytes` back-to-back bytes take, rounded up to the nanosecond, so
// no byte is ever due before its ten bit times are over. Counted from the
// start of the run rather than added byte by byte, so rounding never
// accumulates and the long-run rate is the line's exactly.
std::chrono::nanoseconds lineTime(std::int64_t bytes, int bitsPerSecond)
{
    constexpr std::int64_t kNsPerSecond = 1000000000;
    const std::int64_t bits = bytes * 10;
    const std::int64_t seconds = bits / bitsPerSecond;
    const std::int64_t rest = bits % bitsPerSecond;
    return std::chrono::nanoseconds(seconds * kNsPerSecond + (rest * kNsPerSecond + bitsPerSecond - 1) / bitsPerSecond);
}

} // namespace

void LinePacer::wait(Clock::time_point arrived, Clock::duration hold)
{
    const Clock::time_point free = std::max(m_last, arrived) + hold;
    if (free == m_last)
        return;
    // The line was idle or is held: a new run starts.
    m_last = free;
    m_runStart = free;
    m_runBytes = 0;
}

LinePacer::Clock::time_point LinePacer::next(int bitsPerSecond)
{
    if (bitsPerSecond != m_bitsPerSecond) {
        m_bitsPerSecond = bitsPerSecond;
        m_runStart = m_last;
        m_runBytes = 0;
    }
    if (bitsPerSecond <= 0)
        return m_last;
    ++m_runBytes;
    m_last = m_runStart + std::chrono::duration_cast<Clock::duration>(lineTime(m_runBytes, bitsPerSecond));
    return m_last;
}

LinePacer::Clock::time_point LinePacer::handOver(Clock::time_point firstDue, Clock::time_point lastDue)
{
    const auto sinceEpoch = firstDue.time_since_epoch();
    const Clock::time_point sliceEnd((sinceEpoch / Slice + (sinceEpoch % Slice != Clock::duration::zero() ? 1 : 0)) * Slice);
    return std::min(sliceEnd, lastDue);
}

} // namespace vx::sim
