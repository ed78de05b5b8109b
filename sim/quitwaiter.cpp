/*
 * Routes SIGINT, SIGTERM and SIGHUP to a signalfd instead of handlers: blockQuitSignals masks them
 * on the calling thread, so threads started afterwards inherit the mask, and waitForQuit polls
 * that signalfd together with standard input.
 */
#include "quitwaiter.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::sim {

namespace {

sigset_t quitSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

bool stdinWatched()
{
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0)
        return false;
    // A regular file or /dev/null always polls readable, so watching it would end the wait at
    // once.
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

} // namespace

void blockQuitSignals()
{
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader of our output that went away must not kill us mid-summary.
    std::signal(SIGPIPE, SIG_IGN);
}

void waitForQuit()
{
    const sigset_t set = quitSignals();
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = stdinWatched() ? 2 : 1;
    for (;;) {
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (count > 1 && fds[1].revents) {
            char buf[256];
            // Input is read only to drain it; end of input or a read error quits.
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;
        }
    }
    if (sfd >= 0)
        ::close(sfd);
}

} // namespace vx::sim
