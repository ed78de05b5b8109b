/*
 * Test-side end of a pseudo-terminal line. The device is opened non-blocking in raw mode, and
 * bytes that have arrived but were not yet asked for wait in m_pending, so readUntil and read take
 * exactly what they need and leave the rest. xmodemBlock and xmodemChunks build sender frames with
 * the receiver's own checksum routines.
 */
#include "ptyclient.h"

#include "pty.h"
#include "xmodemreceiver.h"

#include <QList>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace vx::test {

using Clock = std::chrono::steady_clock;

PtyClient::PtyClient(const std::string &path, int baud)
{
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK leaves all
    // waiting to poll.
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0)
        throw std::runtime_error("cannot open " + path);
    sim::makeRawLine(m_fd, baud);
}

PtyClient::~PtyClient()
{
    close();
}

void PtyClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // With m_fd at -1, a later close, as the destructor makes, does nothing, and write returns
    // false.
    m_fd = -1;
}

bool PtyClient::write(const QByteArray &bytes)
{
    return m_fd >= 0 && sim::writeAll(m_fd, bytes.constData(), size_t(bytes.size()), 10000);
}

// Waits up to timeoutMs for input and appends what came; false on time-out,
// hang-up or error.
bool PtyClient::fill(int timeoutMs)
{
    pollfd p {m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return false;
    char buf[4096];
    const ssize_t got = ::read(m_fd, buf, sizeof buf);
    if (got <= 0)
        return false;
    m_pending.append(buf, got);
    return true;
}

// Returns everything up to and including the first tail. On time-out it returns all that is
// pending instead, so callers must check the ending. For example, pending "ab\r\ncd" with tail
// "\r\n" returns "ab\r\n" and keeps "cd".
QByteArray PtyClient::readUntil(const QByteArray &tail, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    qsizetype end = m_pending.indexOf(tail);
    while (end < 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !fill(int(left)))
            break;
        end = m_pending.indexOf(tail);
    }
    const qsizetype take = end < 0 ? m_pending.size() : end + tail.size();
    const QByteArray out = m_pending.left(take);
    m_pending.remove(0, take);
    return out;
}

// May return fewer than count bytes once time runs out.
QByteArray PtyClient::read(int count, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pending.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !fill(int(left)))
            break;
    }
    const QByteArray out = m_pending.left(count);
    m_pending.remove(0, out.size());
    return out;
}

// Bytes that arrive while waiting are kept in m_pending, not dropped.
bool PtyClient::waitForHangup(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        if (p.revents & (POLLHUP | POLLERR))
            return true;
        char buf[256];
        const ssize_t got = ::read(m_fd, buf, sizeof buf);
        if (got < 0 && errno != EAGAIN)
            return true;
        if (got > 0)
            m_pending.append(buf, got);
    }
}

// Start byte, number, complement, data, then a big-endian CRC-16 or a one-byte checksum. For
// example, number 257 gives 0x01 and 0xFE.
QByteArray xmodemBlock(int number, const QByteArray &data, bool crc)
{
    QByteArray block;
    block.append(data.size() == 1024 ? '\x02' : '\x01');
    block.append(char(number & 0xff));
    block.append(char(255 - (number & 0xff)));
    block.append(data);
    if (crc) {
        const quint16 c = sim::XModemReceiver::crc16(data.constData(), int(data.size()));
        block.append(char(c >> 8));
        block.append(char(c & 0xff));
    } else {
        block.append(char(sim::XModemReceiver::checksum(data.constData(), int(data.size()))));
    }
    return block;
}

// The last chunk is padded to blockLength. For example, 300 bytes with blocks of 128 give three
// chunks, the last holding 44 data bytes and 84 pad bytes; an empty image gives none.
QList<QByteArray> xmodemChunks(const QByteArray &image, int blockLength)
{
    QList<QByteArray> chunks;
    for (qsizetype at = 0; at < image.size(); at += blockLength) {
        QByteArray chunk = image.mid(at, blockLength);
        chunk.append(QByteArray(blockLength - chunk.size(), '\x1a'));
        chunks.append(chunk);
    }
    return chunks;
}

} // namespace vx::test
