#pragma once
// The message table: texts of error codes, transfer status codes and the
// display names the transfer status window shows.

#include <QString>

namespace vx {

// Text of an error code (its absolute value is looked up). Codes the table
// lacks fall back to the operating system's text for that number, on one
// line; the result is empty when neither knows it. Where the table's
// file-error numbers are not this system's, a negated error number of this
// system gets the system's text, except for the codes the program raises
// itself. At most 255 characters.
QString ErrorMsg(int code);

// Text of a transfer status code (4700 to 4723 and 4730), empty otherwise.
QString StatusMsg(int status);

// "None", "Xmodem", ... "B+" by protocol number; "None" beyond the last.
QString ProtocolName(int type);

// "Checksum", "Checksum2", "Crc16", "Crc32", "CrcKermit"; "No check" otherwise.
QString CheckNameString(int method);

// Minutes, a colon and two-digit seconds, right-aligned to 6 characters.
QString FormatMinSec(long seconds);

} // namespace vx
