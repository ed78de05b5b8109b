#include "quitsignals.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <windows.h>

namespace vx {
namespace {

// The console calls its control handler on a thread of its own; the request
// is passed to the user-interface thread.
QPointer<QuitSignals> current;

BOOL WINAPI onControl(DWORD type)
{
    const QString name = type == CTRL_C_EVENT       ? QStringLiteral("Ctrl+C")
                         : type == CTRL_BREAK_EVENT ? QStringLiteral("Ctrl+Break")
                                                    : QStringLiteral("console closed");
    QPointer<QuitSignals> target = current;
    if (!target)
        return FALSE;
    QMetaObject::invokeMethod(target, [target, name] {
        if (target)
            emit target->received(name);
    }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
{
    current = this;
    SetConsoleCtrlHandler(onControl, TRUE);
}

QuitSignals::~QuitSignals()
{
    SetConsoleCtrlHandler(onControl, FALSE);
    current = nullptr;
}

} // namespace vx
