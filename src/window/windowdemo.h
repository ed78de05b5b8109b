#pragma once
// The demo's window: the one-click upgrade on the virtual instrument, with
// the questions answering themselves after a moment.

#include <QString>

namespace vx {

// Runs the upgrade on `port` with the image at `image` and closes the window
// a few seconds after the reboot advice; true when the flash was confirmed.
bool RunWindowDemo(const QString &port, const QString &image);

} // namespace vx
