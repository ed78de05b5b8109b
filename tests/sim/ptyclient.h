#pragma once
// The test's end of a pseudo-terminal line: a raw, non-blocking descriptor
// with reads that wait for a condition up to a generous time limit.

#include <QByteArray>

#include <string>

namespace vx::test {

class PtyClient {
public:
    explicit PtyClient(const std::string &path, int baud = 9600);
    ~PtyClient();
    PtyClient(const PtyClient &) = delete;
    PtyClient &operator=(const PtyClient &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close();
    bool write(const QByteArray &bytes);
    // Reads until the collected input ends with `tail`, returns everything
    // collected (what came before the tail included), or what came by the
    // time limit.
    QByteArray readUntil(const QByteArray &tail, int timeoutMs = 10000);
    // Reads exactly `count` bytes, or fewer when the time limit passes.
    QByteArray read(int count, int timeoutMs = 10000);
    // True once the far end has gone away (read error or hang-up).
    bool waitForHangup(int timeoutMs = 10000);

private:
    bool fill(int timeoutMs);

    int m_fd = -1;
    QByteArray m_pending;
};

// One XModem block as a sender puts it on the wire: data is 128 or 1024 bytes.
QByteArray xmodemBlock(int number, const QByteArray &data, bool crc = true);
// The image as a sender cuts it into 1024-byte blocks, the last one filled
// up with 0x1A.
QList<QByteArray> xmodemChunks(const QByteArray &image, int blockLength = 1024);

} // namespace vx::test
