#pragma once
// The serial devices present, with the port numbers that reach them, for
// finding the port an adapter is on.

#include <QString>

namespace vx {

// Which ini file is in force, for the operator who maps a port: "Settings
// file: PATH", or the places searched when none exists.
QString SettingsFileLine();

// Prints one line per device (one JSON object per line with `json`) on
// stdout, then the settings file in force; returns the exit code.
int ListPorts(bool json);

} // namespace vx
