#include "ticks.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace vx {
namespace {

std::atomic<bool> quitFlag{false};

// Wakes nested waits when a quit is requested.
class QuitNotifier : public QObject {
    Q_OBJECT
public:
    static QuitNotifier &instance()
    {
        static QuitNotifier notifier;
        return notifier;
    }
signals:
    void quitRequested();
};

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds until more than `ticks` ticks have passed since the tick `start`.
int msUntilPassed(quint32 start, qint32 ticks)
{
    const qint64 ms = monotonicMs();
    const qint64 passed = quint32(quint32(ms / kMsPerTick) - start);
    const qint64 ticksToGo = qint64(ticks) + 1 - passed;
    if (ticksToGo <= 0)
        return 0;
    return int((ticksToGo - 1) * kMsPerTick + (kMsPerTick - ms % kMsPerTick));
}

} // namespace

quint32 TickCount() { return quint32(monotonicMs() / kMsPerTick); }

void RequestQuit()
{
    quitFlag = true;
    emit QuitNotifier::instance().quitRequested();
}

bool QuitRequested() { return quitFlag; }

void ResetQuitRequest() { quitFlag = false; }

void DelayTicks(qint32 ticks, bool yield)
{
    if (ticks <= 0)
        return;
    const quint32 start = TickCount();
    auto due = [&] { return TicksPassed(start, ticks, TickCount()); };
    const bool onEventThread = QCoreApplication::instance()
                               && QThread::currentThread() == QCoreApplication::instance()->thread();
    if (!yield || !onEventThread) {
        while (!due() && !QuitRequested())
            QThread::msleep(5);
        return;
    }
    // One wake-up when the wait is due rather than a poll: a controller
    // waiting for its unit then costs next to nothing.
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (due())
            loop.quit();
        else
            timer.start(msUntilPassed(start, ticks));
    });
    QObject::connect(&QuitNotifier::instance(), &QuitNotifier::quitRequested, &loop, &QEventLoop::quit,
                     Qt::QueuedConnection);
    timer.start(msUntilPassed(start, ticks));
    if (!due() && !QuitRequested())
        loop.exec();
}

} // namespace vx

#include "ticks.moc"
