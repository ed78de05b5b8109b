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

} // namespace vx::detail
