/*
 * Moves routines onto the Qt application thread. `run` queues a task and waits on the shared
 * condition variable until the task is done or cancelled; `post` queues without waiting. The
 * shared block is held by both the waiter and each queued lambda, so it outlives the UiHandover. A
 * task goes Pending→Running→Done, or Pending→Cancelled through a time-out or `shutDown`, and a
 * lambda that finds its task no longer Pending does nothing.
 */
#include "uihandover.h"

#include "core/apdexception.h"
#include "link/handoff.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace vx {

namespace {
enum class TaskState { Pending, Running, Done, Cancelled };

struct Task {
    std::function<void()> fn;
    TaskState state = TaskState::Pending;
};
} // namespace

// Outlives the UiHandover while routines are queued on the event loop.
struct UiHandover::Shared {
    std::mutex mx;
    std::condition_variable cv;
    std::list<std::shared_ptr<Task>> tasks; // pending or running
    bool shutDown = false;
};

UiHandover::UiHandover()
    : m_shared(std::make_shared<Shared>())
{
}

UiHandover::~UiHandover() { shutDown(); }

bool UiHandover::onUiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    // Without an application object, `run` calls `fn` directly on the calling thread.
    return !app || QThread::currentThread() == app->thread();
}

bool UiHandover::run(const std::function<void()> &fn, int timeoutMs)
{
    if (onUiThread()) {
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = fn;
    // This local copy keeps the shared block alive for the wait, even if the owner is destroyed
    // meanwhile.
    std::shared_ptr<Shared> shared = m_shared;
    std::unique_lock lock(shared->mx);
    if (shared->shutDown)
        return false;
    shared->tasks.push_back(task);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        handoff([shared, task] {
            {
                std::lock_guard started(shared->mx);
                // A task that was cancelled before the event loop reached it is skipped.
                if (task->state != TaskState::Pending)
                    return;
                task->state = TaskState::Running;
            }
            // The routine runs without the mutex held, so `shutDown` and `isRunning` can lock it
            // in the meantime.
            guarded(task->fn);
            std::lock_guard finished(shared->mx);
            task->state = TaskState::Done;
            shared->tasks.remove(task);
            shared->cv.notify_all();
        }),
        Qt::QueuedConnection);

    auto over = [&] { return task->state == TaskState::Done || task->state == TaskState::Cancelled; };
    if (timeoutMs < 0)
        shared->cv.wait(lock, over);
    else
        shared->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), over);
    // After a time-out, only a task that has not started is cancelled. A running task goes on, and
    // the call returns false.
    if (task->state == TaskState::Pending) {
        task->state = TaskState::Cancelled;
        shared->tasks.remove(task);
    }
    return task->state == TaskState::Done;
}

void UiHandover::post(std::function<void()> fn)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, handoff([fn = std::move(fn)] { guarded(fn); }), Qt::QueuedConnection);
    else
        guarded(fn);
}

void UiHandover::shutDown()
{
    std::lock_guard lock(m_shared->mx);
    m_shared->shutDown = true;
    for (auto it = m_shared->tasks.begin(); it != m_shared->tasks.end();) {
        // Running tasks stay in the list; they remove themselves when they finish.
        if ((*it)->state == TaskState::Pending) {
            (*it)->state = TaskState::Cancelled;
            it = m_shared->tasks.erase(it);
        } else {
            ++it;
        }
    }
    m_shared->cv.notify_all();
}

bool UiHandover::isRunning() const
{
    std::lock_guard lock(m_shared->mx);
    for (const auto &task : m_shared->tasks)
        if (task->state == TaskState::Running)
            return true;
    return false;
}

} // namespace vx
