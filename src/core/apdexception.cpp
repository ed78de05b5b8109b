/*
 * Builds the exceptions with their texts, keeps one replaceable display behind a mutex, and lets
 * guarded() route anything thrown to it.
 */
#include "apdexception.h"

#include "core/messages.h"

#include <QDebug>
#include <QMutex>

namespace vx {

EAPDException::EAPDException(int code)
    : EAPDException(code, ErrorMsg(code))
{
}

EAPDException::EAPDException(int code, const QString &text)
    : m_code(code)
    , m_text(text)
    , m_what(text.toStdString())
{
}

namespace {
QMutex displayLock;
ExceptionDisplay &display()
{
    static ExceptionDisplay current = [](const QString &text) { qWarning().noquote() << text; };
    return current;
}
} // namespace

void setExceptionDisplay(ExceptionDisplay newDisplay)
{
    QMutexLocker lock(&displayLock);
    display() = std::move(newDisplay);
}

void showException(const QString &text)
{
    // The display is copied under the lock and called outside it, so a display that installs
    // another one does not deadlock.
    ExceptionDisplay current;
    {
        QMutexLocker lock(&displayLock);
        current = display();
    }
    if (current)
        current(text);
}

bool guarded(const std::function<void()> &fn)
{
    try {
        fn();
        return true;
    } catch (const EAPDException &e) {
        showException(e.text());
    } catch (const std::exception &e) {
        showException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showException(QStringLiteral("Unknown error"));
    }
    return false;
}

} // namespace vx
