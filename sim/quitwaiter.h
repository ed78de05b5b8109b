#pragma once
// How the simulator programs end: on SIGINT or SIGTERM, or when their
// standard input (a pipe or terminal) closes, so a test that dies without
// cleaning up does not leave them running.

namespace vx::sim {

// Call first in main(), before any thread starts, so the signals reach only
// waitForQuit().
void blockQuitSignals();
// Returns once a quit signal came or standard input ended. Input read
// meanwhile is discarded. Standard input that is neither a pipe nor a
// terminal (for example /dev/null) is not watched.
void waitForQuit();

} // namespace vx::sim
