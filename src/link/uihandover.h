#pragma once
// Hands routines from worker threads to the user-interface (Qt main) thread.
// A waiting hand-over is served whenever that thread handles events, nested
// event loops and modal dialogs included. The waiter can give it up (time-out)
// and the owner can shut the hand-over down; either way a routine that has
// not started never starts.

#include <functional>
#include <memory>

namespace vx {

class UiHandover {
public:
    UiHandover();
    ~UiHandover();
    UiHandover(const UiHandover &) = delete;
    UiHandover &operator=(const UiHandover &) = delete;

    // True on the user-interface thread, and when there is no application
    // object (then no other thread could serve a hand-over).
    static bool onUiThread();

    // Runs `fn` on the user-interface thread and waits: forever when
    // `timeoutMs` is negative. Runs it directly on that thread. Returns true
    // once `fn` returned; false when the wait was given up or the hand-over
    // is shut down. Exceptions that escape `fn` on the user-interface thread
    // go to the exception display.
    bool run(const std::function<void()> &fn, int timeoutMs);
    // Queues `fn` for the user-interface thread; never waits.
    static void post(std::function<void()> fn);

    // Gives up the hand-overs that have not started and refuses new ones.
    void shutDown();
    // True while one of this hand-over's routines runs on the user-interface
    // thread.
    bool isRunning() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace vx
