/*
 * Relays bytes between two pseudo-terminals with one thread per direction. Each thread reads from
 * its source master, queues every byte with the time it would have fully arrived on a paced 8N1
 * line, and writes the due bytes to the other master. On the way, an optional fault hook, random
 * drops and bit flips may alter the bytes; each direction uses its own seeded generator. Counters
 * and an optional wire log record the deliveries. start() must come before the paths or relays are
 * used, and stop() wakes both threads through an eventfd, joins them and releases the ptys.
 */
#include "linkemulator.h"

#include "linepacer.h"
#include "pty.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vx::sim {

namespace {

using Clock = std::chrono::steady_clock;

// A byte queued for the far side. due comes from LinePacer. written is when the read that brought
// the byte in happened, and it is copied into the wire log on delivery.
struct Pending {
    char byte;
    Clock::time_point due;  // absolute time at which the byte has fully arrived
    Clock::time_point written;
};

// Beyond this many undelivered bytes we stop reading, so a writer that
// outruns the line is held back by the pseudo-terminal's own buffer.
constexpr size_t kQueueLimit = 4096;

// Splits a non-negative duration into seconds and nanoseconds for ppoll, e.g. 1.5 ms becomes {0,
// 1500000}; relay clamps negative waits to zero before calling.
timespec toTimespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec {time_t(ns / 1000000000), long(ns % 1000000000)};
}

} // namespace

LinkEmulator::LinkEmulator(const LinkOptions &options)
    : m_options(options)
{
}

LinkEmulator::~LinkEmulator()
{
    stop();
}

// Both masters start raw at --baud, or at 9600 when unpaced. The eventfd exists before the threads
// start, because each polls it from its first turn.
void LinkEmulator::start()
{
    m_program = std::make_unique<Pty>();
    m_peer = std::make_unique<Pty>();
    const int initial = m_options.baud > 0 ? m_options.baud : 9600;
    makeRawLine(m_program->master(), initial);
    makeRawLine(m_peer->master(), initial);
    m_wakeFd = eventfd(0, EFD_NONBLOCK);
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    m_stopping = false;
    m_threads[0] = std::thread(&LinkEmulator::relay, this, Direction::ProgramToPeer);
    m_threads[1] = std::thread(&LinkEmulator::relay, this, Direction::PeerToProgram);
}

void LinkEmulator::stop()
{
    // Returns at once when no eventfd is open, as after an earlier stop, which lets the destructor
    // call it again. The flag is set before the wake write, so a thread woken from ppoll sees it
    // at the loop test; the ptys go only after the joins, since the threads use their masters.
    if (m_wakeFd < 0)
        return;
    m_stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    for (auto &t : m_threads)
        if (t.joinable())
            t.join();
    ::close(m_wakeFd);
    m_wakeFd = -1;
    m_program.reset();
    m_peer.reset();
}

std::string LinkEmulator::programPath() const
{
    // Empty before start() and after stop().
    return m_program ? m_program->slavePath() : std::string();
}

std::string LinkEmulator::peerPath() const
{
    return m_peer ? m_peer->slavePath() : std::string();
}

DirectionStats LinkEmulator::stats(Direction direction) const
{
    const Counters &c = m_counters[int(direction)];
    // Each counter is loaded atomically while relaying may continue, so the three are separate
    // readings, not one snapshot.
    return {c.delivered.load(), c.corrupted.load(), c.dropped.load()};
}

std::vector<WireByte> LinkEmulator::wireLog(Direction direction) const
{
    std::lock_guard lock(m_logMutex);
    // Returns a copy made under the log mutex, so the caller gets a whole list while relays keep
    // appending.
    return m_logs[int(direction)];
}

int LinkEmulator::bitsPerSecond() const
{
    // With follow, the speed the program last set on its end wins when it is positive. Otherwise
    // the --baud value applies, so a zero reading falls back to it.
    if (m_options.follow) {
        const int speed = lineSpeed(m_program->master());
        if (speed > 0)
            return speed;
    }
    return m_options.baud;
}

// Runs until m_stopping is set. Each turn first delivers the due bytes, then sleeps in ppoll until
// the hand-over time, readable input, a writable destination or the wake, and then reads and
// queues more.
void LinkEmulator::relay(Direction direction)
{
    const bool outbound = direction == Direction::ProgramToPeer;
    const int src = outbound ? m_program->master() : m_peer->master();
    const int dst = outbound ? m_peer->master() : m_program->master();
    Counters &counters = m_counters[int(direction)];
    // Each direction draws from its own generator, so a seed gives the same
    // damage whatever the timing between the two directions.
    std::mt19937_64 rng(m_options.seed * 2 + (outbound ? 0 : 1));
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> flip(1, 255);

    std::deque<Pending> queue;
    LinePacer line;
    std::vector<char> chunk;
    char in[4096];
    bool dstFull = false;
    std::uint64_t read = 0;  // bytes taken from the source so far

    while (!m_stopping) {
        const auto now = Clock::now();
        // Hand over every byte whose time has come, in one write.
        chunk.clear();
        // Due times never go backwards in the queue, because the pacer only moves forward, so the
        // first byte not yet due ends the batch; each write carries at most sizeof in bytes.
        for (auto it = queue.begin(); it != queue.end() && it->due <= now && chunk.size() < sizeof in; ++it)
            chunk.push_back(it->byte);
        dstFull = false;
        if (!chunk.empty()) {
            const ssize_t n = ::write(dst, chunk.data(), chunk.size());
            if (n > 0) {
                // The written times are taken from the first n queue entries, which is why the
                // erase comes after this loop.
                if (m_options.keepWireLog) {
                    const auto delivered = Clock::now();
                    std::lock_guard lock(m_logMutex);
                    for (ssize_t i = 0; i < n; ++i)
                        m_logs[int(direction)].push_back({chunk[size_t(i)], delivered, queue[size_t(i)].written});
                }
                queue.erase(queue.begin(), queue.begin() + n);
                counters.delivered += std::uint64_t(n);
            }
            // A short or failed write marks the destination full, so the next ppoll waits for
            // POLLOUT instead of a timeout.
            dstFull = n < ssize_t(chunk.size());
        }

        pollfd fds[3] = {{m_wakeFd, POLLIN, 0}, {src, 0, 0}, {dst, 0, 0}};
        // The source is polled only while there is room, and the read below is capped by the room
        // left, so the queue never grows past kQueueLimit.
        if (queue.size() < kQueueLimit)
            fds[1].events = POLLIN;
        if (dstFull)
            fds[2].events = POLLOUT;
        timespec wait {};
        const timespec *timeout = nullptr;
        // An empty queue or a full destination means no timeout. Otherwise the thread wakes at the
        // hand-over time, clamped to 0 if already past: with the first byte due at 10.3 ms and the
        // last at 15 ms, it wakes at 11 ms.
        if (!queue.empty() && !dstFull) {
            const auto until = LinePacer::handOver(queue.front().due, queue.back().due) - Clock::now();
            wait = toTimespec(until > Clock::duration::zero() ? until : Clock::duration::zero());
            timeout = &wait;
        }
        // EINTR only repeats the loop; any other ppoll failure ends this direction's relaying.
        if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR)
            break;
        // The timeout, POLLOUT and wake cases return to the top, which checks m_stopping and then
        // delivers.
        if (!(fds[1].revents & POLLIN))
            continue;
        const ssize_t got = ::read(src, in, std::min(sizeof in, kQueueLimit - queue.size()));
        if (got <= 0)
            continue;
        // The speed and arrival time are taken once per read, so every byte of the read shares
        // them.
        const int bps = bitsPerSecond();
        const auto arrived = Clock::now();
        for (ssize_t i = 0; i < got; ++i) {
            // Without a hook each byte goes out as itself. A hook may return any number of bytes,
            // plus a hold before them, and read numbers the source bytes from 0 over the thread's
            // life.
            ByteFault made {std::string(1, in[i])};
            if (m_options.fault)
                made = m_options.fault(direction, read++, in[i]);
            line.wait(arrived, made.hold);
            for (char byte : made.bytes) {
                const Clock::time_point due = line.next(bps);
                // A draw is made only when its probability is above zero, so a zero setting takes
                // nothing from the generator.
                if (m_options.drop > 0 && chance(rng) < m_options.drop) {
                    ++counters.dropped;  // it still took its time on the line
                    continue;
                }
                if (m_options.corrupt > 0 && chance(rng) < m_options.corrupt) {
                    // XOR with a value from 1 to 255 always changes the byte, e.g. 0x41 ^ 0x01
                    // gives 0x40.
                    byte = char(byte ^ flip(rng));
                    ++counters.corrupted;
                }
                queue.push_back({byte, due, arrived});
            }
        }
    }
}

} // namespace vx::sim
