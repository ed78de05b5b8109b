// Fuzzes the ini reader with arbitrary files. The first input line names the
// section to read (when empty, the first section header of the file is used);
// the rest is the file. Every key the reader lists must read back a value,
// keys are unique and clean, and the file is left as it was.

#include "fuzzcheck.h"
#include "settings/privateprofile.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace vx;

using vx::fuzz::require;

namespace {
// Cannot be a value: values never hold a line break.
const QString kMissing = QStringLiteral("\n(missing)");

QString firstSection(const QByteArray &file)
{
    const qsizetype open = file.indexOf('[');
    const qsizetype close = file.indexOf(']', open + 1);
    if (open < 0 || close < 0)
        return {};
    return QString::fromUtf8(file.mid(open + 1, close - open - 1)).trimmed();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("fuzz.ini"));

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nl = input.indexOf('\n');
    const QByteArray file = nl < 0 ? input : input.mid(nl + 1);
    QString section = QString::fromUtf8(nl < 0 ? QByteArray() : input.left(nl));
    if (section.isEmpty())
        section = firstSection(file);
    {
        QFile f(path);
        require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the temporary file");
        f.write(file);
    }

    const QStringList keys = GetPrivateProfileKeys(section, path);
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QString &key = keys[i];
        require(!key.isEmpty(), "empty key listed");
        require(key == key.trimmed(), "key with surrounding blanks");
        require(!key.contains(u'=') && !key.contains(u'\n') && !key.contains(u'\r'), "key holds a separator");
        for (qsizetype j = 0; j < i; ++j)
            require(keys[j].compare(key, Qt::CaseInsensitive) != 0, "key listed twice");
        const QString value = GetPrivateProfileString(section, key, kMissing, path);
        require(value != kMissing, "listed key has no value");
        require(!value.contains(u'\n') && !value.contains(u'\r'), "value holds a line break");
        require(GetPrivateProfileString(section, key.toUpper(), kMissing, path) == value
                    || key.toUpper().compare(key, Qt::CaseInsensitive) != 0,
                "key lookup depends on letter case");
    }
    // A key that is not listed has no value.
    require(GetPrivateProfileString(section, QStringLiteral("\n"), kMissing, path) == kMissing,
            "a key that cannot exist has a value");

    QFile f(path);
    require(f.open(QIODevice::ReadOnly) && f.readAll() == file, "the reader changed the file");
    return 0;
}
