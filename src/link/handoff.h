#pragma once

// A callable handed to another thread through Qt's event queue, for
// QMetaObject::invokeMethod(context, handoff(fn), Qt::QueuedConnection).
//
// Qt orders such a hand-over with locks and reference counts inside its own
// libraries, where ThreadSanitizer cannot see them: it would report the
// callable's captures as raced between the posting thread, the thread that
// runs it and whichever thread drops the last reference. In a ThreadSanitizer
// build the wrapper states that same ordering with release/acquire marks on
// its own address, so the sanitizer goes on checking everything the callable
// touches. In every other build it only forwards the call.

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_THREAD_SANITIZER 1
#endif
#endif

#ifdef VX_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace vx {

template <class F>
class Handoff {
public:
    explicit Handoff(F fn)
        : m_fn(std::move(fn))
    {
        published();
    }
    // Qt moves the callable into its slot object before posting: the last
    // copy made on the posting thread is the one the receiver runs.
    Handoff(const Handoff &other)
        : m_fn(other.m_fn)
    {
        published();
    }
    Handoff(Handoff &&other) noexcept
        : m_fn(std::move(other.m_fn))
    {
        published();
    }
    Handoff &operator=(const Handoff &) = delete;
    Handoff &operator=(Handoff &&) = delete;
    ~Handoff() { taken(); }

    void operator()()
    {
        taken();
        m_fn();
        published();
    }

private:
#ifdef VX_THREAD_SANITIZER
    void published() { __tsan_release(this); }
    void taken() { __tsan_acquire(this); }
#else
    void published() {}
    void taken() {}
#endif

    F m_fn;
};

template <class F>
Handoff<F> handoff(F fn)
{
    return Handoff<F>(std::move(fn));
}

} // namespace vx
