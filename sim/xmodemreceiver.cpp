/*
 * Receives an XModem upload as a state machine driven by its owner, which passes each received
 * byte to onByte, calls onTime once nextDeadline has passed, and sends whatever either returns. In
 * Handshake, onTime sends 'C' (CRC) or NAK (checksum) requests until a block start arrives. Body
 * collects a whole framed block, which onBlock checks, stores and answers. Purge waits out noise,
 * then Header waits for the next block. finish records the result and moves the deadline to the
 * far future; after it, both entry points return nothing.
 */
#include "xmodemreceiver.h"

#include <utility>

namespace vx::sim {

namespace {

constexpr char SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
const QByteArray kCancel(3, CAN);

using std::chrono::milliseconds;
constexpr milliseconds kByteGap {1000};      // most silence inside a block
constexpr milliseconds kBlockWait {10000};   // most silence between blocks
constexpr milliseconds kPurgeQuiet {500};    // quiet that ends a purge of line noise
constexpr int kMaxSilences = 10;

} // namespace

XModemReceiver::XModemReceiver(const ReceiverKnobs &knobs, Clock::time_point now)
    : m_knobs(knobs)
    , m_crc(!knobs.checksumMode)
    , m_deadline(now + knobs.startDelay)
{
}

quint16 XModemReceiver::crc16(const char *data, int size)
{
    quint16 crc = 0;
    for (int i = 0; i < size; ++i) {
        crc ^= quint16(quint8(data[i]) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

quint8 XModemReceiver::checksum(const char *data, int size)
{
    quint8 sum = 0;
    for (int i = 0; i < size; ++i)
        sum = quint8(sum + quint8(data[i]));
    return sum;
}

QByteArray XModemReceiver::finish(Result result, QByteArray reply)
{
    m_result = result;
    m_deadline = Clock::time_point::max();
    return reply;
}

void XModemReceiver::expectHeaderWithin(milliseconds wait, Clock::time_point now)
{
    m_stage = Stage::Header;
    m_block.clear();
    m_deadline = now + wait;
}

QByteArray XModemReceiver::onByte(char byte, Clock::time_point now)
{
    if (m_result != Result::Running)
        return {};
    switch (m_stage) {
    case Stage::Handshake:
    case Stage::Header:
        if (byte == SOH || byte == STX) {
            m_stage = Stage::Body;
            m_block = QByteArray(1, byte);
            // Start byte, block number and its complement, then payload and check: STX with CRC
            // gives 3 + 1024 + 2 = 1029 bytes, SOH with checksum gives 3 + 128 + 1 = 132.
            m_blockSize = 3 + (byte == STX ? 1024 : 128) + (m_crc ? 2 : 1);
            m_deadline = now + kByteGap;
        } else if (byte == EOT && (m_stage == Stage::Header || m_requestsSent > 0)) {
            // Also right after the request: an empty image has no block.
            return finish(Result::Completed, QByteArray(1, ACK));
        } else if (byte == CAN) {
            return finish(Result::Cancelled, {});
        } else if (m_stage == Stage::Header) {
            // Not a block start: let the noise pass, then ask again.
            m_stage = Stage::Purge;
            m_deadline = now + kPurgeQuiet;
        }
        return {};  // anything else before the first block is ignored
    case Stage::Body:
        m_block.append(byte);
        m_deadline = now + kByteGap;
        if (m_block.size() < m_blockSize)
            return {};
        return onBlock(now);
    case Stage::Purge:
        m_deadline = now + kPurgeQuiet;
        return {};
    }
    return {};
}

QByteArray XModemReceiver::onBlock(Clock::time_point now)
{
    const QByteArray block = std::exchange(m_block, {});
    // Every answer below, including NAK, re-arms the wait for the next header.
    expectHeaderWithin(kBlockWait, now);
    // For example, 1029 - 3 - 2 = 1024 payload bytes.
    const int length = m_blockSize - 3 - (m_crc ? 2 : 1);
    const char *payload = block.constData() + 3;
    const quint8 number = quint8(block[1]);
    // The third byte must be the complement: block 1 carries 254.
    bool intact = quint8(block[2]) == quint8(255 - number);
    if (m_crc) {
        const quint16 sent = quint16(quint8(block[3 + length]) << 8 | quint8(block[4 + length]));
        intact = intact && sent == crc16(payload, length);
    } else {
        intact = intact && quint8(block[3 + length]) == checksum(payload, length);
    }
    if (!intact) {
        ++m_rejected;
        return QByteArray(1, NAK);
    }
    m_silences = 0;
    // m_expected wraps as a quint8, so after block 255 a repeated 255 still counts. m_index > 1
    // keeps wire number 0 from passing as a repeat before any block was taken.
    if (number == quint8(m_expected - 1) && m_index > 1) {
        ++m_duplicates;  // our ACK was lost: confirm again, keep the data once
        return QByteArray(1, ACK);
    }
    if (number != m_expected)
        return finish(Result::Failed, kCancel);
    if (m_index == m_knobs.cancelAtBlock)
        return finish(Result::Cancelled, kCancel);
    if (m_index == m_knobs.refuseAtBlock)
        return finish(Result::Failed, m_knobs.refusal);
    // m_knobs is this object's own copy, so counting down here rejects the block only the
    // configured number of times; the resent block is then accepted.
    if (auto it = m_knobs.nakBlocks.find(m_index); it != m_knobs.nakBlocks.end() && it->second > 0) {
        --it->second;
        ++m_rejected;
        return QByteArray(1, NAK);
    }
    const QByteArray complaint = m_index == m_knobs.complainAtBlock ? m_knobs.refusal : QByteArray();
    m_data.append(payload, length);
    ++m_accepted;
    ++m_index;
    ++m_expected;
    // Any complaint goes out before the ACK.
    return complaint + ACK;
}

QByteArray XModemReceiver::onSilence()
{
    // Reset only by an intact block, so the eleventh time-out in a row cancels.
    if (++m_silences > kMaxSilences)
        return finish(Result::Failed, kCancel);
    return QByteArray(1, NAK);
}

QByteArray XModemReceiver::onTime(Clock::time_point now)
{
    if (m_result != Result::Running || now < m_deadline)
        return {};
    switch (m_stage) {
    case Stage::Handshake:
        // With requestCount 20, twenty requests go out and the next deadline fails without sending
        // anything.
        if (m_requestsSent >= m_knobs.requestCount)
            return finish(Result::Failed, {});
        ++m_requestsSent;
        m_deadline = now + m_knobs.requestInterval;
        return QByteArray(1, m_crc ? 'C' : NAK);
    case Stage::Body:  // the rest of the block never came
        ++m_rejected;
        [[fallthrough]];
    case Stage::Header:
    case Stage::Purge:
        expectHeaderWithin(kBlockWait, now);
        return onSilence();
    }
    return {};
}

} // namespace vx::sim
