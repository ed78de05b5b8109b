#pragma once
// Which family a unit must be to be sent an image: by the image's
// extension (".chk" for Series 47300C, ".bic" for Series 5180C, in any
// letter case), and by the family the operator names. One rule for the
// window, batch runs and the station.

#include <QString>

namespace vx {

// The family an image's extension is meant for (1: Series 47300C, 2: Series
// 5180C), 0 for any other extension.
int ImageFamily(const QString &path);

// The family's name as the unit's banner makes it known ("Series 47300C").
QString FamilyName(int family);

struct FamilyRule {
    int required = 0;   // the unit must be this family (1 or 2); 0: any
    bool force = false; // send an image whose extension names the other family

    // Why a unit of `unitFamily` must not get anything, whatever the image;
    // empty when it may.
    QString UnitRefusal(int unitFamily) const;
    // Whether `image` is meant for the other family than the unit's and the
    // rule does not let that pass by itself.
    bool ImageMismatch(int unitFamily, const QString &image) const;
};

} // namespace vx
