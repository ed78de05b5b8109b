#pragma once
// Where the controller tests keep what the program would store: settings and
// ini files in the test's own folder, shown exceptions recorded.

#include "core/apdexception.h"
#include "settings/inifilestore.h"
#include "settings/registrystore.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

namespace vx::test {

inline void useSandbox(const QTemporaryDir &dir, QStringList &shown)
{
    QStandardPaths::setTestModeEnabled(true);
    TOvcIniFileStore::setDefaultDirectory(dir.path());
    TOvcRegistryStore::setDefaultFileName(dir.filePath(QStringLiteral("settings.ini")));
    setExceptionDisplay([&shown](const QString &text) { shown << text; });
}

// Writes the ini file the program finds beside itself in a sandbox.
inline bool writeIni(const QTemporaryDir &dir, const QByteArray &text)
{
    QFile ini(dir.filePath(QStringLiteral("VXUpgrade.ini")));
    return ini.open(QIODevice::WriteOnly | QIODevice::Truncate) && ini.write(text) == text.size();
}

} // namespace vx::test
