#pragma once
// Reading ini files the way the Windows private-profile functions do, so an
// ini file written for the Windows program reads the same here.
//
// Section and key names match without regard to letter case; values lose
// their surrounding blanks and then one pair of matching surrounding quotes
// (" or '). Lines starting with ';' are comments; CRLF, LF and CR all end a
// line. The first occurrence of a key wins; a section that appears twice is
// searched in file order. Lines that are neither a section header nor a
// "key=value" pair are skipped; a header without its closing bracket starts
// a section that no name matches, so the keys below it are not mistaken for
// the previous section's. The file is only ever read.

#include <QString>
#include <QStringList>

namespace vx {

// The value of `key` in `section`, or `defaultValue` when the file, the
// section or the key is missing or the file cannot be read.
QString GetPrivateProfileString(const QString &section, const QString &key,
                                const QString &defaultValue, const QString &path);

// The key names of `section` in file order, each once (first spelling kept);
// empty when the file or the section is missing.
QStringList GetPrivateProfileKeys(const QString &section, const QString &path);

} // namespace vx
