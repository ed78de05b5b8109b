/*
 * Opens pseudo-terminal pairs and sets their lines up as raw 8N1 terminals, mapping bit/s to
 * termios speed codes through one fixed table. Setup failures become a std::system_error carrying
 * errno, so the constructor and the line setters throw, while lineSpeed reports 0 instead.
 * writeAll pushes a buffer through a non-blocking descriptor, polling for room under one overall
 * deadline.
 */
#include "pty.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace vx::sim {

namespace {

[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

struct SpeedCode {
    int baud;
    speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {921600, B921600},
};

// Only speeds listed in kSpeeds are accepted; any other, such as 12345, fails with EINVAL.
speed_t speedCode(int baud)
{
    for (const auto &s : kSpeeds)
        if (s.baud == baud)
            return s.code;
    errno = EINVAL;
    fail("unsupported line speed");
}

} // namespace

Pty::Pty()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0)
        fail("posix_openpt");
    char name[PATH_MAX];
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, name, sizeof name) != 0) {
        // close() may change errno, so the setup error is saved and put back for the exception.
        const int err = errno;
        close();
        errno = err;
        fail("pty setup");
    }
    m_path = name;
    m_slave = ::open(name, O_RDWR | O_NOCTTY);
    if (m_slave < 0) {
        const int err = errno;
        close();
        errno = err;
        fail("open pty slave");
    }
    makeRawLine(m_slave, 9600);
}

void Pty::close()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_slave = m_master = -1;
}

void makeRawLine(int fd, int baud)
{
    termios t {};
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr");
    cfmakeraw(&t);
    // On top of cfmakeraw: one stop bit, no parity, no hardware or software flow control, and
    // modem lines ignored through CLOCAL.
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // A read blocks until at least one byte is there, with no inter-byte timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speedCode(baud));
    cfsetospeed(&t, speedCode(baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        fail("tcsetattr");
}

void setLineSpeed(int fd, int baud)
{
    termios t {};
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr");
    cfsetispeed(&t, speedCode(baud));
    cfsetospeed(&t, speedCode(baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        fail("tcsetattr");
}

int lineSpeed(int fd)
{
    termios t {};
    if (tcgetattr(fd, &t) != 0)
        return 0;
    // Only the output speed is looked up; a code outside the table, or a failed tcgetattr, gives
    // 0.
    const speed_t code = cfgetospeed(&t);
    for (const auto &s : kSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

bool writeAll(int fd, const char *data, size_t size, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole buffer, so time spent waiting between earlier partial writes
    // counts against later waits.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        // A zero-length write, EAGAIN and EINTR all fall through to waiting for room; any other
        // error ends the call at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // The poll result is not checked; the next write and the deadline test decide what
        // happens.
        pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, int(left));
    }
    return true;
}

} // namespace vx::sim
