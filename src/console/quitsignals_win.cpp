#include "quitsignals.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <windows.h>

#include <atomic>

namespace vx {
namespace {

// The console calls its control handler on a thread of its own; the request
// is passed to the user-interface thread.
QPointer<QuitSignals> current;
std::atomic<bool> pending{false};

BOOL WINAPI onControl(DWORD type)
{
    const QString name = type == CTRL_C_EVENT       ? QStringLiteral("Ctrl+C")
                         : type == CTRL_BREAK_EVENT ? QStringLiteral("Ctrl+Break")
                                                    : QStringLiteral("console closed");
    QPointer<QuitSignals> target = current;
    if (!target)
        return FALSE;
    pending = true;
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
    pending = false;
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool QuitSignals::Pending()
{
    return pending;
}

QuitSignals::~QuitSignals()
{
    SetConsoleCtrlHandler(onControl, FALSE);
    current = nullptr;
}

} // namespace vx
