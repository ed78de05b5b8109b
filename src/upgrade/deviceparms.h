#pragma once
// The two instrument families' boot-loader dialects as data: the controller
// reads the entry of the column it needs at the current device index and
// never branches on the family to pick a command, reply, speed or name.

#include <QByteArray>
#include <QString>

#include <array>

namespace vx {

struct CDeviceParms {
    // 0 = no instrument recognised yet, 1 = 47300C family, 2 = 5180C family.
    qint8 DeviceIndex;

    std::array<QString, 3> DeviceName;
    std::array<QByteArray, 3> BaudCommand;
    std::array<QByteArray, 3> PromptCommand;
    std::array<QByteArray, 3> DownloadCommand;
    std::array<QByteArray, 3> FlashCommand;
    std::array<QByteArray, 3> ResetCommand;
    std::array<QByteArray, 3> VerifyCommand;
    std::array<QByteArray, 3> VerifyReply;
    std::array<QByteArray, 3> FlashReply;
    std::array<qint32, 3> FastBaud;
    std::array<qint32, 3> SettleTicks;

    CDeviceParms()
        : DeviceName{QStringLiteral("Unknown Device"), QStringLiteral("Series 47300C"), QStringLiteral("Series 5180C")}
        , BaudCommand{"", "R 115200\r", "R 38400\r"}
        , PromptCommand{"", "\r", "k\r"}
        , DownloadCommand{"", "X\r", "XZ\r"}
        , FlashCommand{"", "Z\r", "B\r"}
        , ResetCommand{"", "H\r", "k\r"}
        , VerifyCommand{"", "Y\r", "k\r"}
        , VerifyReply{"", "OK\r\n\r\n", "OK\r\n"}
        , FlashReply{"", "OK\r\n\r\n", "OK : Reboot.\r\n"}
        , FastBaud{9600, 115200, 38400}
        , SettleTicks{19, 19, 19}
    {
        DeviceIndex = 0; // written last
    }

    // The entry of a column at the current device index.
    template <typename Column>
    const auto &at(const Column &column) const
    {
        return column[size_t(DeviceIndex)];
    }
};

} // namespace vx
