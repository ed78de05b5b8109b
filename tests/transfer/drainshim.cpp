// Preloaded into lrzsz's rx by the end-to-end tests. On a pseudo-terminal
// tcdrain returns at once, so the flush rx makes as it exits can discard its
// own last ACK before the other end has read it. A serial line's drain waits
// for the bytes to leave; this one gives the other end a moment to read them.

#include <dlfcn.h>
#include <termios.h>
#include <time.h>

extern "C" int tcdrain(int fd)
{
    using Drain = int (*)(int);
    static const Drain real = reinterpret_cast<Drain>(dlsym(RTLD_NEXT, "tcdrain"));
    const int result = real ? real(fd) : 0;
    const timespec pause {0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    return result;
}
