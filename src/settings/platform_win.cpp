/*
 * Windows choices: port N keeps its COMN name, settings are machine-wide, and no extra folders are
 * searched.
 */
#include "platform_p.h"

namespace vx::detail {

QString DefaultPortDevice(int number)
{
    return QStringLiteral("COM%1").arg(number);
}

QSettings::Scope RegistryScope()
{
    return QSettings::SystemScope;
}

QStringList SystemSettingsFolders()
{
    return {};
}

} // namespace vx::detail
