#pragma once
// Station mode on the console: the supervisor's ports shown together, one
// line per port (redrawn in place on a terminal), or as JSON lines, and the
// summary at the end.

#include "stationsupervisor.h"

namespace vx {

// Runs the station with the application created; returns the exit code.
int RunStation(const StationOptions &options);

} // namespace vx
