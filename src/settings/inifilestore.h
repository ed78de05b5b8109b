#pragma once
// The read-only ini file: expert mode, the port map and the maker's web
// address. The first that exists of: the file beside the program (portable
// and development builds), the user's (vxupgrade/VXUpgrade.ini in the
// configuration folder, ~/.config on Linux), then the system's (the
// configuration folders of $XDG_CONFIG_DIRS, then /etc/vxupgrade).
//
// Keys read (all optional):
//   [Upgrade Application Settings]
//   ExpertMode=True                     "TRUE", "ON" or "1" in any case
//   WebAddress=http://www.vantorix.com  opened by a double-click on the logo
//   [Ports]
//   COM1=/dev/ttyUSB0                   device behind port number 1 (any N >= 1)

#include <QMap>
#include <QString>
#include <QStringList>

namespace vx {

inline constexpr char kSettingsSection[] = "Upgrade Application Settings";
inline constexpr char kExpertModeKey[] = "ExpertMode";
inline constexpr char kExpertModeDefault[] = "False";
inline constexpr char kWebAddressKey[] = "WebAddress";
inline constexpr char kDefaultWebAddress[] = "http://www.vantorix.com";
inline constexpr char kPortsSection[] = "Ports";

// Whether an "ExpertMode" text selects expert mode: upper-cased with the
// locale's rules, it must be exactly "TRUE", "ON" or "1". Nothing is trimmed
// here (the file reader already trims what it reads).
bool ExpertModeFrom(const QString &value);

class TOvcIniFileStore {
public:
    TOvcIniFileStore();

    // File name; while UseExeDir is on, a relative name is looked up beside
    // the program and then in the configuration folders, else it is taken
    // as given (against the current folder).
    QString IniFileName() const { return m_iniFileName; }
    void setIniFileName(const QString &name) { m_iniFileName = name; }
    bool UseExeDir() const { return m_useExeDir; }
    void setUseExeDir(bool on) { m_useExeDir = on; }

    // Folder that stands in for the program's folder (tests, demo). The
    // process-wide default applies to stores created afterwards.
    void setDirectory(const QString &folder) { m_directory = folder; }
    static void setDefaultDirectory(const QString &folder);

    // The full path read: the first candidate that exists, else the one
    // beside the program (which, absent, yields every default).
    QString FileName() const;
    // The file in force; empty when no candidate exists.
    QString FileInForce() const;
    // Where the file is looked for, in order.
    QStringList Candidates() const;

    // Counted, so nested users share one store. No file is held open in
    // between: every read opens, reads and closes the file, so reads work
    // whether or not the store is open.
    void Open() { ++m_openCount; }
    void Close();
    bool IsOpen() const { return m_openCount > 0; }

    QString ReadString(const QString &section, const QString &key, const QString &defaultValue) const;
    QStringList ReadKeys(const QString &section) const;

    bool ExpertMode() const;
    QString WebAddress() const;
    // Device path of port `number`: its "COMn" entry in [Ports] when present
    // and not empty, else the platform's own name for it; empty below 1.
    QString PortDevicePath(int number) const;
    // Every port number that [Ports] maps, with its device path.
    QMap<int, QString> PortMap() const;

private:
    QString m_iniFileName;
    bool m_useExeDir = true;
    QString m_directory;
    int m_openCount = 0;
};

} // namespace vx
