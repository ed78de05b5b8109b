#pragma once
// The program's identity (company, product, version, description), compiled
// in from the build's project version and strings; the Windows build puts
// the same values in the program file's version resource.

#include <QString>

namespace vx {

class TStVersionInfo {
public:
    QString CompanyName() const;
    QString ProductName() const;
    QString FileVersion() const;
    QString FileDescription() const;
    QString InternalName() const;
    QString ProductVersion() const;
    QString Comments() const;
};

} // namespace vx
