#pragma once
// A full upgrade of the built-in virtual instrument, so a newcomer sees the
// program work without hardware: in the window when a display is available,
// otherwise as a batch run on the console.

#include <QString>

namespace vx {

// `family` is "47300c" or "5180c". Returns the exit code.
int RunDemo(const QString &family);

} // namespace vx
