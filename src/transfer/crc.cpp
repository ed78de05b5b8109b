/*
 * Builds the CRC-16 table once at startup, then computes whole-block CRCs and checksums with the
 * per-byte steps declared in the header.
 */
#include "crc.h"

namespace vx {
namespace {

constexpr std::array<quint16, 256> makeCrcTable()
{
    std::array<quint16, 256> table{};
    for (int i = 0; i < 256; ++i) {
        quint16 crc = quint16(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
        table[size_t(i)] = crc;
    }
    return table;
}

} // namespace

const std::array<quint16, 256> CrcTable = makeCrcTable();

quint16 blockCrc(const char *data, int size)
{
    quint16 crc = 0;
    for (int i = 0; i < size; ++i)
        crc = apUpdateCrc(quint8(data[i]), crc);
    // These two zero bytes push the last data bytes through the register, which the augmented form
    // needs before the register holds the CRC.
    crc = apUpdateCrc(0, crc);
    return apUpdateCrc(0, crc);
}

quint8 blockChecksum(const char *data, int size)
{
    quint8 sum = 0;
    for (int i = 0; i < size; ++i)
        sum = apUpdateChecksum(quint8(data[i]), sum);
    return sum;
}

} // namespace vx
