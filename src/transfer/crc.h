#pragma once
// Block checks of the XModem family: CRC-16 with polynomial 0x1021 (initial
// value 0, no reflection, no final XOR) and the 8-bit arithmetic checksum.

#include <QtGlobal>

#include <array>

namespace vx {

// CrcTable[i] is the CRC register after shifting the byte i through it.
extern const std::array<quint16, 256> CrcTable;

// One step of the augmented table form: the data byte enters at the low end
// of the register. After the last data byte two zero bytes must follow for
// the register to hold the CRC (blockCrc does that).
inline quint16 apUpdateCrc(quint8 b, quint16 crc)
{
    return quint16(CrcTable[crc >> 8] ^ quint16(crc << 8) ^ b);
}

inline quint8 apUpdateChecksum(quint8 b, quint8 sum) { return quint8(sum + b); }

// CRC-16 of `size` bytes, the two zero bytes of the augmented form included.
quint16 blockCrc(const char *data, int size);

// Low 8 bits of the sum of `size` bytes.
quint8 blockChecksum(const char *data, int size);

} // namespace vx
