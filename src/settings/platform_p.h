#pragma once
// What differs between platforms in the settings layer.

#include <QSettings>
#include <QString>
#include <QStringList>

namespace vx::detail {

// The device a port number names when the ini file maps none.
QString DefaultPortDevice(int number);

// Scope of the program's own settings: machine-wide where the system keeps
// them in a shared registry, the user's configuration folder elsewhere.
QSettings::Scope RegistryScope();

// Folders of the machine-wide settings that the standard configuration
// folders do not already name, searched last.
QStringList SystemSettingsFolders();

} // namespace vx::detail
