/*
 * Unix choices: port N maps to /dev/ttyS(N-1), settings use user scope, and /etc is searched last.
 */
#include "platform_p.h"

namespace vx::detail {

QString DefaultPortDevice(int number)
{
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

QSettings::Scope RegistryScope()
{
    return QSettings::UserScope;
}

QStringList SystemSettingsFolders()
{
    return {QStringLiteral("/etc")};
}

} // namespace vx::detail
