/*
 * Decides by the rule's fields whether a unit may get an image and which image it gets. An image's
 * family comes only from its file suffix, compared in lower case, and family names come from the
 * name column of a fresh device parameter table. ImageFor does no checking of its own: with two
 * images of one family it returns the first.
 */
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

// The family indexes the three-entry name column directly, so it must be 0, 1 or 2; 0 gives
// "Unknown Device".
QString FamilyName(int family) { return CDeviceParms().DeviceName[size_t(family)]; }

QString FamilyRule::UnitRefusal(int unitFamily) const
{
    // A rule with required 0 accepts any unit, an unrecognised one (family 0) included.
    if (required == 0 || unitFamily == required)
        return {};
    return QStringLiteral("the unit is a %1, not the %2 that --family names").arg(FamilyName(unitFamily), FamilyName(required));
}

bool FamilyRule::ImageMismatch(int unitFamily, const QString &image) const
{
    const int imageFamily = ImageFamily(image);
    // An image with an unknown suffix never counts as a mismatch, and force lets every image pass.
    // Example: for unit family 1, "fw.BIC" gives family 2, so the result is true unless force is
    // set.
    return !force && imageFamily != 0 && imageFamily != unitFamily;
}

QString FamilyRule::ImagesError() const
{
    if (images.size() > 2)
        return QStringLiteral("--file is given %1 times: give one image, or one per family (.chk and .bic)")
            .arg(images.size());
    if (images.size() < 2)
        return {};
    if (required != 0)
        return QStringLiteral("--family does not combine with two images: each unit gets the image of its own family");
    for (const QString &image : images) {
        if (ImageFamily(image) == 0)
            return QStringLiteral("the family of the image '%1' cannot be told: with two images, each is named "
                                  "for its family (.chk: Series 47300C, .bic: Series 5180C)")
                .arg(image);
    }
    // Both families are known by this point, so only equal ones remain to refuse.
    if (const int family = ImageFamily(images[0]); family == ImageFamily(images[1]))
        return QStringLiteral("both images are for a %1 ('%2', '%3'): give one image per family")
            .arg(FamilyName(family), images[0], images[1]);
    return {};
}

QString FamilyRule::ImageFor(int unitFamily) const
{
    // A single image is returned whatever its suffix or the unit's family.
    if (images.size() == 1)
        return images[0];
    for (const QString &image : images) {
        if (ImageFamily(image) == unitFamily)
            return image;
    }
    // Empty when no image is given, or when none of two matches the unit.
    return {};
}

} // namespace vx
