#pragma once
// Fonts and built-in artwork for the windows. The layouts name the classic
// desktop faces ("MS Sans Serif", "Arial", "Courier New", "Arial Rounded MT
// Bold", "Terminal"); where a face is not installed, a metric-compatible one
// stands in.

#include <QString>

namespace vx {

// Call once at start, before any window is created: registers the artwork
// compiled into the program, loads the "MS Sans Serif" face when the system
// carries it and installs the stand-ins for the other faces.
void InstallFonts();

// Where the "MS Sans Serif" face was found; empty when it is not installed.
QString FindSansSerifFace();

} // namespace vx
