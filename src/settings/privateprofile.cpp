#include "privateprofile.h"

#include <QFile>
#include <QStringDecoder>

#include <functional>

namespace vx {
namespace {

// Text of the file: UTF-16/32 or UTF-8 when a byte-order mark says so,
// otherwise UTF-8, or byte for byte (Latin-1) when that is not valid UTF-8,
// so a path written in an old code page still reads back character for
// character rather than as replacement marks.
QString fileText(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return {};
    const QByteArray data = file.readAll();
    const auto bom = QStringConverter::encodingForData(data);
    QStringDecoder decoder(bom.value_or(QStringConverter::Utf8)); // drops the mark
    QString text = decoder.decode(data);
    if (decoder.hasError() && !bom)
        text = QString::fromLatin1(data);
    return text;
}

QStringView unquoted(QStringView value)
{
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == u'"' || value.front() == u'\''))
        return value.sliced(1, value.size() - 2);
    return value;
}

// Calls `visit(key, value)` for every pair of every section named `section`,
// in file order, until it returns false. An unreadable file has no pairs.
void forEachPair(const QString &section, const QString &path,
                 const std::function<bool(QStringView, QStringView)> &visit)
{
    bool ok = false;
    const QString text = fileText(path, &ok);
    if (!ok)
        return;

    bool inSection = false;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r')
            ++end;
        const QStringView line = QStringView(text).sliced(start, end - start).trimmed();
        start = end + 1;

        if (line.isEmpty() || line.front() == u';')
            continue;
        if (line.front() == u'[') {
            const qsizetype close = line.indexOf(u']');
            inSection = close > 0
                && line.sliced(1, close - 1).trimmed().compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QStringView key = line.first(eq).trimmed();
        if (key.isEmpty())
            continue;
        if (!visit(key, unquoted(line.sliced(eq + 1).trimmed())))
            break;
    }
}

} // namespace

QString GetPrivateProfileString(const QString &section, const QString &key,
                                const QString &defaultValue, const QString &path)
{
    QString result = defaultValue;
    forEachPair(section, path, [&](QStringView name, QStringView value) {
        if (name.compare(key, Qt::CaseInsensitive) != 0)
            return true;
        result = value.toString();
        return false;
    });
    return result;
}

QStringList GetPrivateProfileKeys(const QString &section, const QString &path)
{
    QStringList keys;
    forEachPair(section, path, [&](QStringView name, QStringView) {
        const QString key = name.toString();
        if (!keys.contains(key, Qt::CaseInsensitive))
            keys.append(key);
        return true;
    });
    return keys;
}

} // namespace vx
