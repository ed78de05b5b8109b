#pragma once
// The program's persistent store: the window position, the port number and
// the last firmware file, all as text values in named sections.
//
// Natively it lives in the system's settings store under organisation
// "Vantorix", application "Upgrade Utility" (on Windows the machine-wide
// registry key Software\Vantorix\Upgrade Utility; elsewhere the user's
// configuration folder). It can be redirected to an ini-format file, which
// tests and the --settings option use so the user's own settings stay
// untouched.

#include <QString>

#include <memory>

class QSettings;

namespace vx {

class TOvcRegistryStore {
public:
    TOvcRegistryStore();
    ~TOvcRegistryStore();
    TOvcRegistryStore(const TOvcRegistryStore &) = delete;
    TOvcRegistryStore &operator=(const TOvcRegistryStore &) = delete;

    // Redirects this store (empty: the native store); takes effect at the
    // next real open. The process-wide default applies to stores created
    // afterwards.
    void setFileName(const QString &path) { m_fileName = path; }
    static void setDefaultFileName(const QString &path);
    // Where the values live: the file, or the native location's name.
    QString FileName() const;

    // Counted: the first Open really opens, the last Close really closes.
    // Reads and writes outside an Open open and close around themselves.
    void Open();
    void Close();
    bool IsOpen() const { return m_openCount > 0; }

    // A missing section or value gives `defaultValue`; a value that is not
    // text (a list, a number type, any other typed value) throws
    // EAPDException.
    QString ReadString(const QString &section, const QString &name, const QString &defaultValue);
    // Writes at once; throws EAPDException when the value cannot be stored.
    void WriteString(const QString &section, const QString &name, const QString &value);

private:
    QString m_fileName;
    int m_openCount = 0;
    std::unique_ptr<QSettings> m_settings;
};

// Holds a store open for a scope.
class StoreSession {
public:
    explicit StoreSession(TOvcRegistryStore &store) : m_store(store) { m_store.Open(); }
    ~StoreSession() { m_store.Close(); }
    StoreSession(const StoreSession &) = delete;
    StoreSession &operator=(const StoreSession &) = delete;

private:
    TOvcRegistryStore &m_store;
};

} // namespace vx
