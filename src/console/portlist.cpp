/*
 * Lists the serial devices by merging two sources, the ini file's port map and the ports the
 * system reports. Both are keyed by canonical path, so several names for one device collapse into
 * one entry. Each entry gets the lowest port number that reaches it and whoever holds it, then the
 * list is sorted. ListPorts prints the result as an aligned table or as JSON lines, and in both
 * cases it also reports the settings file in force.
 */
#include "portlist.h"

#include "consoleprompts.h"

#include "settings/inifilestore.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>

namespace vx {
namespace {

QString realPath(const QString &path)
{
    // canonicalFilePath is empty for a path that does not exist. The given path is then kept, so
    // such an entry still has a key.
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? path : real;
}

bool isPseudoTerminal(const QString &device) { return device.startsWith(QLatin1String("/dev/pts/")); }

} // namespace

QList<ListedPort> PresentPorts()
{
    const TOvcIniFileStore ini;
    // The lowest number wins where several reach one device.
    QMap<QString, int> numberOf;
    // Going from the highest number down means each insert overwrites the one before it. If 7 and
    // 3 both reach /dev/ttyUSB0, 7 is inserted first and then 3, so 3 remains.
    for (int number = TApdComPort::kMaxComNumber; number >= 1; --number)
        numberOf.insert(realPath(ini.PortDevicePath(number)), number);
    // real device -> path as the ini names it under its lowest number
    QMap<QString, QString> mapped;
    // For each device, only the first path met in the map is kept.
    for (const QString &path : ini.PortMap()) {
        const QString device = realPath(path);
        if (!mapped.contains(device))
            mapped.insert(device, path);
    }

    QList<ListedPort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const QString device = realPath(info.systemLocation());
        // An unmapped pseudo-terminal is left out, but a mapped one is listed.
        if (isPseudoTerminal(device) && !mapped.contains(device))
            continue;
        // Removing the device here leaves in `mapped` only the devices the system did not report,
        // which the loop below adds.
        mapped.remove(device);
        ListedPort port;
        // value() returns 0 for a device that no number reaches, which matches ListedPort's
        // meaning of 0.
        port.number = numberOf.value(device);
        port.path = info.systemLocation();
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        port.serialNumber = info.serialNumber();
        if (info.hasVendorIdentifier())
            port.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.productId = info.productIdentifier();
        ports.append(port);
    }
    // These entries carry only a number and the path as the ini file names it; there is no
    // description or USB data. A mapping whose device cannot be resolved stays under its own
    // missing path and is skipped.
    for (auto it = mapped.cbegin(); it != mapped.cend(); ++it) {
        if (!QFileInfo(it.key()).exists())
            continue;
        ListedPort port;
        port.number = numberOf.value(it.key());
        port.path = it.value();
        ports.append(port);
    }
    // The holder is looked up after both sources are merged, so every listed port gets it.
    for (ListedPort &port : ports)
        port.holder = TApdComPort::holderOf(port.path);
    std::sort(ports.begin(), ports.end(), [](const ListedPort &a, const ListedPort &b) {
        // An unnumbered port sorts as kMaxComNumber + 1, so it comes after every numbered one.
        // Equal numbers are ordered by path.
        const int left = a.number ? a.number : TApdComPort::kMaxComNumber + 1;
        const int right = b.number ? b.number : TApdComPort::kMaxComNumber + 1;
        return left != right ? left < right : a.path < b.path;
    });
    return ports;
}

QString PortHolderText(const PortHolder &holder)
{
    // A pid of 0 or less means the holder could not be identified.
    if (holder.pid <= 0)
        return QStringLiteral("another program");
    if (holder.program.isEmpty())
        return QStringLiteral("process %1").arg(holder.pid);
    return QStringLiteral("%1, process %2").arg(holder.program).arg(holder.pid);
}

namespace {

// Four lowercase hex digits, zero-padded: 0x403 becomes "0403".
QString hexId(quint16 id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')); }

// An empty text becomes JSON null rather than "".
QJsonValue textOrNull(const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

QByteArray jsonLine(const ListedPort &port)
{
    QJsonObject holder;
    // The holder object is built only when a holder is known. Its pid is null when it is not
    // positive.
    if (port.holder)
        holder = {{QStringLiteral("program"), textOrNull(port.holder->program)},
                  {QStringLiteral("pid"), port.holder->pid > 0 ? QJsonValue(port.holder->pid) : QJsonValue()}};
    const QJsonObject line{
        {QStringLiteral("type"), QStringLiteral("port")},
        {QStringLiteral("number"), port.number ? QJsonValue(port.number) : QJsonValue()},
        {QStringLiteral("path"), port.path},
        {QStringLiteral("description"), textOrNull(port.description)},
        {QStringLiteral("manufacturer"), textOrNull(port.manufacturer)},
        {QStringLiteral("serial"), textOrNull(port.serialNumber)},
        {QStringLiteral("vendorId"), port.vendorId ? QJsonValue(hexId(*port.vendorId)) : QJsonValue()},
        {QStringLiteral("productId"), port.productId ? QJsonValue(hexId(*port.productId)) : QJsonValue()},
        {QStringLiteral("holder"), port.holder ? QJsonValue(holder) : QJsonValue()},
    };
    // Compact output keeps each object on a single line, as JSON lines require.
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

QStringList tableRow(const ListedPort &port)
{
    auto orDash = [](const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    // The USB ID is shown only when both identifiers are present; otherwise the cell shows a dash.
    const QString usbId = port.vendorId && port.productId ? hexId(*port.vendorId) + QLatin1Char(':') + hexId(*port.productId)
                                                          : QString();
    return {port.number ? QString::number(port.number) : QStringLiteral("-"),
            port.path,
            orDash(port.description),
            orDash(port.manufacturer),
            orDash(port.serialNumber),
            orDash(usbId),
            port.holder ? PortHolderText(*port.holder) : QStringLiteral("-")};
}

QByteArray settingsJsonLine()
{
    const QJsonObject line{{QStringLiteral("type"), QStringLiteral("settings")},
                           {QStringLiteral("file"), textOrNull(TOvcIniFileStore().FileInForce())}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

} // namespace

QString SettingsFileLine()
{
    const TOvcIniFileStore ini;
    const QString inForce = ini.FileInForce();
    if (!inForce.isEmpty())
        return QStringLiteral("Settings file: %1").arg(inForce);
    // When no ini file exists, the line lists every place that was searched.
    return QStringLiteral("Settings file: none; looked for %1").arg(ini.Candidates().join(QStringLiteral(", ")));
}

int ListPorts(bool json)
{
    const QList<ListedPort> ports = PresentPorts();
    if (json) {
        for (const ListedPort &port : ports)
            std::fprintf(stdout, "%s\n", jsonLine(port).constData());
        std::fprintf(stdout, "%s\n", settingsJsonLine().constData());
    } else if (ports.isEmpty()) {
        PrintLine(QStringLiteral("No serial ports found."));
    } else {
        QList<QStringList> rows{{QStringLiteral("PORT"), QStringLiteral("DEVICE"), QStringLiteral("DESCRIPTION"),
                                 QStringLiteral("MANUFACTURER"), QStringLiteral("SERIAL"), QStringLiteral("USB ID"),
                                 QStringLiteral("IN USE BY")}};
        for (const ListedPort &port : ports)
            rows.append(tableRow(port));
        for (const QString &line : TableLines(rows))
            PrintLine(line);
    }
    // In JSON mode the settings file has already been written as its own object.
    if (!json)
        PrintLine(SettingsFileLine());
    std::fflush(stdout);
    // The exit code is 0 even when no ports are found.
    return 0;
}

} // namespace vx
