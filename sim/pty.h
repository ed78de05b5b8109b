#pragma once
// Pseudo-terminal helpers for the emulated serial lines.

#include <string>

namespace vx::sim {

// A pseudo-terminal pair. The master stays with us (non-blocking); the slave
// path is what a program opens. We keep a slave descriptor open ourselves so
// that a program closing and reopening its end does not hang the pair up,
// and so the slave's settings (raw, 8N1) survive between its opens.
class Pty {
public:
    Pty();                       // throws std::system_error
    ~Pty() { close(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return m_master; }
    const std::string &slavePath() const { return m_path; }
    bool isOpen() const { return m_master >= 0; }
    // Closes both ends: a program holding the slave sees the device vanish.
    void close();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// Raw 8N1 without flow control or echo, at the given speed.
void makeRawLine(int fd, int baud);   // throws std::system_error
// Sets only the line speed of a terminal, keeping its other settings.
void setLineSpeed(int fd, int baud);  // throws std::system_error
// Output speed in bit/s of the terminal behind fd (on Linux a pty master
// reports its slave's settings); 0 when unknown.
int lineSpeed(int fd);

// Writes all bytes to a non-blocking descriptor, waiting for room at most
// timeoutMs in total. Returns false when the descriptor failed or stayed full.
bool writeAll(int fd, const char *data, size_t size, int timeoutMs = 2000);

} // namespace vx::sim
