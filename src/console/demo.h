#pragma once
// A full upgrade of the built-in virtual instrument, so a newcomer sees the
// program work without hardware: in the window when a display is available,
// otherwise as a batch run on the console.

#include <QString>

#include <functional>

namespace vx {

// Runs the upgrade in a window on `port` with the image at `image`; true
// when the flash was confirmed.
using DemoWindow = std::function<bool(const QString &port, const QString &image)>;

// `family` is "47300c" or "5180c". Without `window` the upgrade runs as a
// batch run. Returns the exit code.
int RunDemo(const QString &family, const DemoWindow &window);

} // namespace vx
