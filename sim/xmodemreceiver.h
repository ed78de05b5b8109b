#pragma once
// The receiving side of XModem (128- and 1024-byte blocks, CRC-16 or 8-bit
// checksum), as a boot loader runs it. A plain state machine: the owner
// feeds it received bytes and the time, and sends what it returns.

#include <QByteArray>

#include <chrono>
#include <map>

namespace vx::sim {

struct ReceiverKnobs {
    bool checksumMode = false;               // ask with NAK (8-bit checksum) instead of 'C'
    std::chrono::milliseconds startDelay {0};          // quiet time before the first request
    std::chrono::milliseconds requestInterval {3000};  // between two handshake requests
    int requestCount = 20;                   // handshake requests before giving up
    std::map<int, int> nakBlocks;            // block index (1 = first) -> times to reject it
    int cancelAtBlock = 0;                   // answer this block index with CAN (0: never)
    int refuseAtBlock = 0;                   // answer this block index with `refusal` and stop receiving
    int complainAtBlock = 0;                 // send `refusal` for this block index, yet take it and go on
    QByteArray refusal = "ERR\r\n>";
};

class XModemReceiver {
public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Running, Completed, Cancelled, Failed };

    XModemReceiver(const ReceiverKnobs &knobs, Clock::time_point now);

    // One received byte; returns what to send in answer.
    QByteArray onByte(char byte, Clock::time_point now);
    // Requests and time-outs that are due; returns what to send.
    QByteArray onTime(Clock::time_point now);
    Clock::time_point nextDeadline() const { return m_deadline; }

    Result result() const { return m_result; }
    const QByteArray &data() const { return m_data; }  // accepted blocks, in order
    int blocksAccepted() const { return m_accepted; }
    int blocksRejected() const { return m_rejected; }
    int duplicates() const { return m_duplicates; }

    static quint16 crc16(const char *data, int size);
    static quint8 checksum(const char *data, int size);

private:
    enum class Stage { Handshake, Header, Body, Purge };
    QByteArray finish(Result result, QByteArray reply);
    QByteArray onBlock(Clock::time_point now);
    QByteArray onSilence();
    void expectHeaderWithin(std::chrono::milliseconds wait, Clock::time_point now);

    ReceiverKnobs m_knobs;
    Stage m_stage = Stage::Handshake;
    Result m_result = Result::Running;
    bool m_crc;
    Clock::time_point m_deadline;
    int m_requestsSent = 0;
    int m_silences = 0;          // time-outs in a row since the last good block
    QByteArray m_block;          // block being collected, from its first byte
    int m_blockSize = 0;         // full size of that block with framing
    quint8 m_expected = 1;       // wire number of the next new block
    int m_index = 1;             // index of the next new block, counted from 1
    QByteArray m_data;
    int m_accepted = 0;
    int m_rejected = 0;
    int m_duplicates = 0;
};

} // namespace vx::sim
