#pragma once
// The serial devices present, with the port numbers that reach them, for
// finding the port an adapter is on.

#include "link/comport.h"

#include <QList>
#include <QString>

#include <optional>

namespace vx {

struct ListedPort {
    int number = 0; // 0: no port number reaches it
    QString path;
    QString description;
    QString manufacturer;
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
    std::optional<PortHolder> holder;
};

// The devices the ini file maps, and those the system knows as serial
// ports (pseudo-terminals only when mapped), by port number, then path.
QList<ListedPort> PresentPorts();

// "minicom, process 812": who holds a port, as far as can be told.
QString PortHolderText(const PortHolder &holder);

// Which ini file is in force, for the operator who maps a port: "Settings
// file: PATH", or the places searched when none exists.
QString SettingsFileLine();

// Prints one line per device (one JSON object per line with `json`) on
// stdout, then the settings file in force; returns the exit code.
int ListPorts(bool json);

} // namespace vx
