#pragma once
// Where the controller tests keep what the program would store: settings and
// ini files in the test's own folder, shown exceptions recorded.

#include "core/apdexception.h"
#include "settings/inifilestore.h"
#include "settings/registrystore.h"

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

} // namespace vx::test
