#pragma once
// The serial devices present, with the port numbers that reach them, for
// finding the port an adapter is on.

namespace vx {

// Prints one line per device (one JSON object per line with `json`) on
// stdout; returns the exit code.
int ListPorts(bool json);

} // namespace vx
