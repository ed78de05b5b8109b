#include "familyrule.h"

#include "deviceparms.h"

#include <QFileInfo>

namespace vx {

int ImageFamily(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("chk"))
        return 1;
    if (suffix == QLatin1String("bic"))
        return 2;
    return 0;
}

QString FamilyName(int family) { return CDeviceParms().DeviceName[size_t(family)]; }

QString FamilyRule::UnitRefusal(int unitFamily) const
{
    if (required == 0 || unitFamily == required)
        return {};
    return QStringLiteral("the unit is a %1, not the %2 that --family names").arg(FamilyName(unitFamily), FamilyName(required));
}

bool FamilyRule::ImageMismatch(int unitFamily, const QString &image) const
{
    const int imageFamily = ImageFamily(image);
    return !force && imageFamily != 0 && imageFamily != unitFamily;
}

} // namespace vx
