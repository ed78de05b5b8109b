#pragma once
// What every fuzz target uses: stop at a broken invariant, and print the
// operations when asked, to turn a crash input into a test.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vx::fuzz {

inline void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Prints only with VX_FUZZ_TRACE set.
inline void trace(const char *format, ...)
{
    static const bool on = std::getenv("VX_FUZZ_TRACE") != nullptr;
    if (!on)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

} // namespace vx::fuzz
