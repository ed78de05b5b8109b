/*
 * Keeps the service's clock in ticks from a monotonic clock, plus a process-wide quit request, and
 * a delay that either sleeps in 5 ms steps or, on the event thread when asked to yield, runs a
 * nested event loop that a quit request ends early.
 */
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

} // namespace

quint32 TickCount()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // The division truncates and the cast keeps only the low 32 bits, so the count wraps around.
    return quint32(ms / kMsPerTick);
}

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
    // Polls without processing events; each pass sleeps 5 ms, so the wait may run about that much
    // past its end.
    if (!yield || !onEventThread) {
        while (!due() && !QuitRequested())
            QThread::msleep(5);
        return;
    }
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (due())
            loop.quit();
    });
    // Queued, so a request raised on another thread quits the loop on the loop's own thread; a
    // request made between the check below and exec is still delivered once the loop runs.
    QObject::connect(&QuitNotifier::instance(), &QuitNotifier::quitRequested, &loop, &QEventLoop::quit,
                     Qt::QueuedConnection);
    timer.start(5);
    // A request made before the connection above emitted no signal this loop can catch.
    if (!due() && !QuitRequested())
        loop.exec();
}

} // namespace vx

#include "ticks.moc"
