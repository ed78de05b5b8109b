/*
 * Turns error and status codes into English text, taking the operating system's text when the
 * fixed table allows it, and formats protocol names, check methods and minutes:seconds for
 * display.
 */
#include "messages.h"
#include "messages_p.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace vx {
namespace {

const std::map<int, const char *> &messageTable()
{
    // Built once, on first use; its keys are positive, since ErrorMsg looks codes up by absolute
    // value.
    static const std::map<int, const char *> table = {
        // File and device errors of the operating system.
        {0, "OK"},
        {2, "File not found"},
        {3, "Path not found"},
        {4, "Too many open files"},
        {5, "File access denied"},
        {6, "Invalid file handle"},
        {8, "Insufficient memory"},
        {15, "Invalid drive"},
        {18, "No more files"},
        {100, "Attempt to read beyond end of file"},
        {101, "Disk is full"},
        {102, "File/device not assigned"},
        {103, "File/device not open"},
        {104, "File/device not open for input"},
        {105, "File/device not open for output"},
        {150, "Disk is write-protected"},
        {151, "Unknown disk unit"},
        {152, "Drive is not ready"},
        {153, "Unknown command"},
        {154, "Data error"},
        {155, "Bad request structure length"},
        {156, "Seek error"},
        {157, "Unknown media type"},
        {158, "Disk sector not found"},
        {159, "Printer is out of paper"},
        {160, "Device write error"},
        {161, "Device read error"},
        {162, "General failure"},
        // Components.
        {1005, "ComPort component not assigned"},
        {1006, "Internal error creating window class"},
        // Serial port service.
        {2001, "ie_BadId - Specified comport doesn't exist"},
        {2007, "ie_NOpen - device not open"},
        {2008, "ie_Open - device already open"},
        {2011, "The ComNumber property of the TApdComPort has not been set"},
        {3006, "Output buffer too small for block"},
        {5001, "No more trigger slots"},
        // Response matchers.
        {5501, "Start string is empty"},
        {5502, "Packet size cannot be smaller than start string"},
        {5503, "CharCount packets must have an end-condition"},
        {5504, "End string is empty"},
        {5505, "Packet size cannot be zero"},
        // Transfers.
        {6002, "No search mask specified during transmit"},
        {6003, "No files matched search mask"},
        {6004, "Directory in search mask doesn't exist"},
        {6005, "Cancel requested"},
        {6006, "Fatal time out"},
        {6007, "Unrecoverable event during protocol"},
        {6008, "Too many errors during protocol"},
        {6009, "Block sequence error in Xmodem"},
        {6011, "File was rejected"},
        {6012, "Cant write file"},
        {6014, "Aborting due to carrier loss"},
        {6015, "Function not supported by protocol"},
        {6016, "Protocol aborted"},
        // Transfer status.
        {4700, "OK"},
        {4701, "Protocol handshaking in progress"},
        {4702, "Bad date/time stamp received and ignored"},
        {4703, "File rejected"},
        {4704, "File renamed"},
        {4705, "File skipped"},
        {4706, "File doesn't exist locally, skipped"},
        {4707, "File skipped "},
        {4708, "Time out in protocol"},
        {4709, "Bad checksum or CRC"},
        {4710, "Block too long"},
        {4711, "Duplicate block received and ignored "},
        {4712, "Error in protocol"},
        {4713, "Cancel requested"},
        {4714, "At end of file"},
        {4715, "B+ host refused resume request"},
        {4716, "Block was out of sequence"},
        {4717, "Aborting on carrier loss"},
        {4718, "Got CrcE packet (Zmodem)"},
        {4719, "Got CrcG packet (Zmodem)"},
        {4720, "Got CrcW packet (Zmodem)"},
        {4721, "Got CrcQ packet (Zmodem)"},
        {4722, "B+ is trying to resume a download"},
        {4723, "B+ host is resuming"},
        {4730, "Protocol aborted"},
    };
    return table;
}

// The system's text for an error number, on one line with single blanks.
QString systemMessage(int number)
{
    // Only numbers from 1 to 4095 are asked of the system, so a code such as 6005 always falls
    // back to the table.
    if (number <= 0 || number > 4095)
        return {};
    const QString raw = QString::fromLocal8Bit(std::strerror(number));
    // A text beginning "Unknown error" counts as no text.
    if (raw.startsWith(QLatin1String("Unknown error")))
        return {};
    QString text;
    // Control characters become blanks and runs of blanks shrink to one: "No such\n  file" gives
    // "No such file".
    for (QChar c : raw) {
        if (c.unicode() < 32)
            c = QLatin1Char(' ');
        if (c == QLatin1Char(' ') && text.endsWith(QLatin1Char(' ')))
            continue;
        text += c;
    }
    return text;
}

} // namespace

QString ErrorMsg(int code)
{
    // Taking the absolute value means -2 and 2 both find "File not found".
    const int number = std::abs(code);
    const auto &table = messageTable();
    const auto it = table.find(number);
    const QString tableText = it != table.end() ? QString::fromLatin1(it->second) : QString();
    // The system is consulted when the table has no text or tableTextFirst is false for the
    // number, and its text wins whenever it has one; a code found in neither gives an empty
    // string.
    const bool askSystem = tableText.isEmpty() || !tableTextFirst(number);
    const QString systemText = askSystem ? systemMessage(number) : QString();
    // The result is cut to at most 255 characters.
    return (systemText.isEmpty() ? tableText : systemText).left(255);
}

QString StatusMsg(int status)
{
    // No absolute value is taken here: negative statuses and numbers outside 4700 to 4723 and 4730
    // give empty text. The rest lie above 4095, so they always get the table's text, cut to 79
    // characters.
    if ((status < 4700 || status > 4723) && status != 4730)
        return {};
    return ErrorMsg(status).left(79);
}

QString ProtocolName(int type)
{
    static const char *const names[] = {"None",   "Xmodem", "XmodemCRC", "Xmodem1K", "Xmodem1KG", "Ymodem",
                                        "YmodemG", "Zmodem", "Kermit",    "Ascii",    "B+"};
    // Any type outside 0 to 10 reads as "None".
    if (type < 0 || type > 10)
        type = 0;
    return QString::fromLatin1(names[type]);
}

QString CheckNameString(int method)
{
    // 0 and anything outside 1 to 5 read as "No check".
    switch (method) {
    case 1: return QStringLiteral("Checksum");
    case 2: return QStringLiteral("Checksum2");
    case 3: return QStringLiteral("Crc16");
    case 4: return QStringLiteral("Crc32");
    case 5: return QStringLiteral("CrcKermit");
    default: return QStringLiteral("No check");
    }
}

QString FormatMinSec(long seconds)
{
    // Seconds are padded to two digits and the result is right-aligned in six columns: 125 gives "
    // 2:05", while a longer result such as 60000 giving "1000:00" is not cut.
    const QString text = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return text.rightJustified(6, QLatin1Char(' '));
}

} // namespace vx
