#pragma once
// The name a simulator program was started under (the build's name or the
// installed one), which its messages on stderr begin with.

#include <QByteArray>
#include <QCoreApplication>

namespace vx::sim {

// Valid once the application object exists.
inline const char *toolName()
{
    static const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
    return name.constData();
}

} // namespace vx::sim
