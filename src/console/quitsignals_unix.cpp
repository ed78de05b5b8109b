#include "quitsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace vx {
namespace {

// SIGUSR1 is the station window's Stop, as its children hear it.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

// The handler only writes the signal's number into a pipe; the notifier on
// the other end hands it to the event loop.
int pipeEnds[2] = {-1, -1};
// Set by the handler itself, so other threads see the request before the
// event loop reads the pipe.
std::atomic<bool> pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

void onSignal(int number)
{
    const int savedErrno = errno;
    pending.store(true);
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = savedErrno;
}

QString nameOf(int number)
{
    switch (number) {
    case SIGINT:
        return QStringLiteral("Ctrl+C");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGUSR1:
        return QStringLiteral("Stop");
    default:
        return QStringLiteral("SIGHUP");
    }
}

void handleWith(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

} // namespace

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
{
    pending = false;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
    auto *notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(pipeEnds[0], &byte, 1) == 1)
            emit received(nameOf(byte));
    });
    handleWith(onSignal);
    // A reader of the output that goes away (a pipe closed early, a station
    // supervisor that died) must not end a run in the middle of a flash: the
    // writes just fail, and the run ends as it would have.
    ::signal(SIGPIPE, SIG_IGN);
}

bool QuitSignals::Pending()
{
    return pending.load();
}

QuitSignals::~QuitSignals()
{
    handleWith(SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

} // namespace vx
