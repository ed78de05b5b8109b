#pragma once
// Protocol and block-check identifiers shared by the transfer layers and the
// transfer status window. The numbers are the ones the display names index.

namespace vx {

enum TProtocolType : unsigned char {
    ptNoProtocol = 0,
    ptXmodem = 1,
    ptXmodemCRC = 2,
    ptXmodem1K = 3,
    ptXmodem1KG = 4,
    ptYmodem = 5,
    ptYmodemG = 6,
    ptZmodem = 7,
    ptKermit = 8,
    ptAscii = 9,
    ptBPlus = 10,
};

enum TBlockCheckMethod : unsigned char {
    bcmNone = 0,
    bcmChecksum = 1,
    bcmChecksum2 = 2,
    bcmCrc16 = 3,
    bcmCrc32 = 4,
    bcmCrcK = 5,
};

} // namespace vx
