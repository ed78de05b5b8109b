/*
 * Finds the read-only ini file among an ordered list of folders and reads typed settings from it
 * through the private-profile reader. Candidates builds the search list, FileInForce picks the
 * first file that exists and can be opened, and FileName falls back to the first candidate. Each
 * read resolves the file again, so a file created or removed between reads counts from the next
 * read on. The open count is only a counter, and no file stays open.
 */
#include "inifilestore.h"

#include "platform_p.h"
#include "privateprofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <mutex>

namespace vx {
namespace {

QString &defaultDirectory()
{
    // One folder for the whole process; each store copies it in its constructor, so a later change
    // reaches only stores built afterwards.
    static QString folder;
    return folder;
}

} // namespace

bool ExpertModeFrom(const QString &value)
{
    const QString upper = QLocale::system().toUpper(value);
    // For example "on" becomes "ON" and matches, while " true" with a leading blank does not.
    return upper == u"TRUE" || upper == u"ON" || upper == u"1";
}

TOvcIniFileStore::TOvcIniFileStore()
    : m_iniFileName(QStringLiteral("VXUpgrade.ini"))
    , m_directory(defaultDirectory())
{
}

void TOvcIniFileStore::setDefaultDirectory(const QString &folder)
{
    defaultDirectory() = folder;
}

QStringList TOvcIniFileStore::Candidates() const
{
    if (!m_useExeDir)
        return {m_iniFileName};
    // An empty directory means the program's own folder.
    const QString programFolder = m_directory.isEmpty() ? QCoreApplication::applicationDirPath() : m_directory;
    QStringList folders{programFolder};
    const QString own = QStringLiteral("/vxupgrade");
    for (const QString &config : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        folders << config + own;
    for (const QString &system : detail::SystemSettingsFolders())
        folders << system + own;
    // Keeps the first occurrence of each folder, so a folder that is listed twice stays at its
    // earlier, preferred place.
    folders.removeDuplicates();
    QStringList files;
    for (const QString &folder : std::as_const(folders))
        files << QDir(folder).filePath(m_iniFileName);
    return files;
}

namespace {

// A file that is there but cannot be read (its mode, or a folder of that
// name) is passed over for the next one, with a warning the first time.
bool readable(const QString &file)
{
    if (QFile(file).open(QIODevice::ReadOnly))
        return true;
    static std::mutex lock;
    static QSet<QString> warned;
    const std::lock_guard<std::mutex> hold(lock);
    // Warns once per path for the whole process; the lock guards the shared set.
    if (!warned.contains(file)) {
        warned.insert(file);
        qWarning().noquote() << QStringLiteral("vxupgrade: cannot read the settings file %1; it is skipped").arg(file);
    }
    return false;
}

} // namespace

QString TOvcIniFileStore::FileInForce() const
{
    for (const QString &file : Candidates()) {
        // A missing file is passed over silently; only a file that exists but cannot be opened
        // causes a warning.
        if (QFileInfo::exists(file) && readable(file))
            return file;
    }
    return {};
}

QString TOvcIniFileStore::FileName() const
{
    const QString inForce = FileInForce();
    // The candidate list always has at least one entry, so constFirst has an element; when that
    // file is missing, each read returns its default.
    return inForce.isEmpty() ? Candidates().constFirst() : inForce;
}

void TOvcIniFileStore::Close()
{
    if (m_openCount > 0)
        --m_openCount;
}

QString TOvcIniFileStore::ReadString(const QString &section, const QString &key,
                                     const QString &defaultValue) const
{
    return GetPrivateProfileString(section, key, defaultValue, FileName());
}

QStringList TOvcIniFileStore::ReadKeys(const QString &section) const
{
    return GetPrivateProfileKeys(section, FileName());
}

bool TOvcIniFileStore::ExpertMode() const
{
    return ExpertModeFrom(ReadString(kSettingsSection, kExpertModeKey, kExpertModeDefault));
}

QString TOvcIniFileStore::WebAddress() const
{
    const QString address = ReadString(kSettingsSection, kWebAddressKey, QString());
    return address.isEmpty() ? QString::fromLatin1(kDefaultWebAddress) : address;
}

QString TOvcIniFileStore::PortDevicePath(int number) const
{
    if (number < 1)
        return {};
    const QString mapped = ReadString(kPortsSection, QStringLiteral("COM%1").arg(number), QString());
    return mapped.isEmpty() ? detail::DefaultPortDevice(number) : mapped;
}

QMap<int, QString> TOvcIniFileStore::PortMap() const
{
    // A leading zero is refused, so "COM01" is skipped while "com3" gives port 3.
    static const QRegularExpression portKey(QStringLiteral("^COM([1-9][0-9]*)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    QMap<int, QString> ports;
    for (const QString &key : ReadKeys(kPortsSection)) {
        const auto match = portKey.match(key);
        if (!match.hasMatch())
            continue;
        const int number = match.captured(1).toInt();
        const QString path = ReadString(kPortsSection, key, QString());
        // A number too large for int makes toInt return 0 and is dropped here, as is an empty
        // path.
        if (number > 0 && !path.isEmpty())
            ports.insert(number, path);
    }
    return ports;
}

} // namespace vx
