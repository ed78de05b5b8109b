/*
 * Keeps text settings in one QSettings object, built at the first Open on either the native store
 * or the ini-format file named by m_fileName. Open and Close are counted so nested users share
 * that object. Each read or write opens a StoreSession of its own, so it works whether or not the
 * caller holds the store open. Values are addressed as section/name.
 */
#include "registrystore.h"

#include "core/apdexception.h"
#include "platform_p.h"

#include <QSettings>

namespace vx {
namespace {

constexpr char kOrganisation[] = "Vantorix";
constexpr char kApplication[] = "Upgrade Utility";

// Codes of the message table that fit the two failures.
constexpr int kAccessDenied = -5;
constexpr int kDataError = -154;

QString &defaultFileName()
{
    static QString path;
    return path;
}

QString valuePath(const QString &section, const QString &name)
{
    // For example ("MainForm", "ComPort.ComNumber") gives "MainForm/ComPort.ComNumber"; an empty
    // section puts the name at the top level.
    return section.isEmpty() ? name : section + u'/' + name;
}

} // namespace

TOvcRegistryStore::TOvcRegistryStore()
    : m_fileName(defaultFileName())
{
}

TOvcRegistryStore::~TOvcRegistryStore() = default;

void TOvcRegistryStore::setDefaultFileName(const QString &path)
{
    defaultFileName() = path;
}

QString TOvcRegistryStore::FileName() const
{
    if (m_settings)
        return m_settings->fileName();
    if (!m_fileName.isEmpty())
        return m_fileName;
    // While the store is closed, a temporary native QSettings is built only to ask where it would
    // keep the values.
    return QSettings(QSettings::NativeFormat, detail::RegistryScope(), kOrganisation, kApplication).fileName();
}

void TOvcRegistryStore::Open()
{
    // Only the first Open builds the object, so a setFileName made while the store is open takes
    // effect after the last Close.
    if (m_openCount++ > 0)
        return;
    if (m_fileName.isEmpty())
        m_settings = std::make_unique<QSettings>(QSettings::NativeFormat, detail::RegistryScope(),
                                                 kOrganisation, kApplication);
    else
        m_settings = std::make_unique<QSettings>(m_fileName, QSettings::IniFormat);
    // Only this key counts: no organisation-wide or system-wide values.
    m_settings->setFallbacksEnabled(false);
}

void TOvcRegistryStore::Close()
{
    if (m_openCount == 0 || --m_openCount > 0)
        return;
    m_settings.reset();
}

QString TOvcRegistryStore::ReadString(const QString &section, const QString &name,
                                      const QString &defaultValue)
{
    StoreSession session(*this);
    const QVariant value = m_settings->value(valuePath(section, name));
    if (!value.isValid())
        return defaultValue;
    // A value stored with another type is refused rather than converted to text.
    if (value.typeId() != QMetaType::QString)
        throw EAPDException(kDataError,
                            QStringLiteral("The setting \"%1\" in %2 is not a text value")
                                .arg(valuePath(section, name), FileName()));
    return value.toString();
}

void TOvcRegistryStore::WriteString(const QString &section, const QString &name, const QString &value)
{
    StoreSession session(*this);
    m_settings->setValue(valuePath(section, name), value);
    // Syncing at once makes the status check below reflect this write.
    m_settings->sync();
    // A malformed file leaves a format error behind that does not stop
    // writing; only a failed write is an error here.
    if (m_settings->status() == QSettings::AccessError)
        throw EAPDException(kAccessDenied,
                            QStringLiteral("Cannot save the setting \"%1\": access to %2 is denied")
                                .arg(valuePath(section, name), FileName()));
}

} // namespace vx
