/*
 * Returns the build's version strings, each fixed at compile time from a macro in version.h, so
 * nothing is read at run time and every call returns the same text.
 */
#include "versioninfo.h"

#include "version.h"

namespace vx {

QString TStVersionInfo::CompanyName() const { return QStringLiteral(VX_COMPANY_NAME); }
QString TStVersionInfo::ProductName() const { return QStringLiteral(VX_PRODUCT_NAME); }
QString TStVersionInfo::FileVersion() const { return QStringLiteral(VX_FILE_VERSION); }
QString TStVersionInfo::FileDescription() const { return QStringLiteral(VX_FILE_DESCRIPTION); }
QString TStVersionInfo::InternalName() const { return QStringLiteral(VX_INTERNAL_NAME); }
QString TStVersionInfo::ProductVersion() const { return QStringLiteral(VX_PRODUCT_VERSION); }
QString TStVersionInfo::Comments() const { return QStringLiteral(VX_COMMENTS); }

} // namespace vx
