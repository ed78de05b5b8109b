#pragma once
// An emulated serial cable between two pseudo-terminals: what one side
// writes, the other reads, optionally at the pace of a real 8N1 line and
// with line noise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::sim {

class Pty;

enum class Direction { ProgramToPeer = 0, PeerToProgram = 1 };

// A fault made by hand, for one byte read from one side: the bytes that go
// on the line in its place (none: it is lost), and how long they and every
// byte after them are held back.
struct ByteFault {
    std::string bytes;
    std::chrono::milliseconds hold {0};
};
// Called on the relay thread of `direction` with the byte's position in that
// direction, counted from 0.
using FaultHook = std::function<ByteFault(Direction direction, std::uint64_t index, char byte)>;

struct LinkOptions {
    int baud = 0;          // 0: no pacing; else bit/s of the emulated line
    bool follow = false;   // pace at the speed the program sets on its side
    double corrupt = 0.0;  // probability that a byte arrives changed
    double drop = 0.0;     // probability that a byte is lost
    std::uint64_t seed = 1;
    bool keepWireLog = false;  // record when each byte reached the far side
    FaultHook fault;           // applied before the random damage
};

// One byte as it left the line: its value, when it reached the far side, and
// when the relay took it from the writer (the writer's own moment, give or
// take the relay's wake-up).
struct WireByte {
    char byte;
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::time_point written;
};

struct DirectionStats {
    std::uint64_t delivered = 0;  // bytes written to the far side, changed ones included
    std::uint64_t corrupted = 0;
    std::uint64_t dropped = 0;
};

class LinkEmulator {
public:
    explicit LinkEmulator(const LinkOptions &options);
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator &) = delete;
    LinkEmulator &operator=(const LinkEmulator &) = delete;

    // Creates both pseudo-terminals and starts relaying; throws std::system_error.
    void start();
    void stop();

    // The program's end: with follow on, its line speed paces both directions.
    std::string programPath() const;
    // The other end, for the instrument or a peer such as a receiver.
    std::string peerPath() const;
    DirectionStats stats(Direction direction) const;
    // With keepWireLog: every byte delivered so far in that direction, in order.
    std::vector<WireByte> wireLog(Direction direction) const;

private:
    struct Counters {
        std::atomic<std::uint64_t> delivered {0}, corrupted {0}, dropped {0};
    };
    void relay(Direction direction);
    int bitsPerSecond() const;

    LinkOptions m_options;
    std::unique_ptr<Pty> m_program;
    std::unique_ptr<Pty> m_peer;
    int m_wakeFd = -1;  // eventfd that ends the relay threads
    std::atomic<bool> m_stopping {false};
    Counters m_counters[2];
    mutable std::mutex m_logMutex;
    std::vector<WireByte> m_logs[2];
    std::thread m_threads[2];
};

} // namespace vx::sim
