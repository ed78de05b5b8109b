#pragma once
// Which family a unit must be to be sent an image: by the image's
// extension (".chk" for Series 47300C, ".bic" for Series 5180C, in any
// letter case), and by the family the operator names. One rule for the
// window, batch runs and the station; it also picks, from the images given
// up front, the one a unit gets.

#include <QString>
#include <QStringList>

namespace vx {

// The family an image's extension is meant for (1: Series 47300C, 2: Series
// 5180C), 0 for any other extension.
int ImageFamily(const QString &path);

// The family's name as the unit's banner makes it known ("Series 47300C").
QString FamilyName(int family);

struct FamilyRule {
    int required = 0;   // the unit must be this family (1 or 2); 0: any
    bool force = false; // send an image whose extension names the other family
    // The images given up front: none (the operator chooses one for each
    // download), one for whichever unit comes, or one per family.
    QStringList images;

    // Why a unit of `unitFamily` must not get anything, whatever the image;
    // empty when it may.
    QString UnitRefusal(int unitFamily) const;
    // Whether `image` is meant for the other family than the unit's and the
    // rule does not let that pass by itself.
    bool ImageMismatch(int unitFamily, const QString &image) const;

    // Why the images given cannot make a run: more than two, two whose
    // families are not one of each, or two beside a required family. Empty
    // when they can.
    QString ImagesError() const;
    // The image given up front for a unit of `unitFamily`: the only one, or
    // the one of its family; empty when none is given.
    QString ImageFor(int unitFamily) const;
};

} // namespace vx
