#include "messages_p.h"

namespace vx {

// The table's file errors are this system's own numbers.
bool tableTextFirst(int) { return true; }

} // namespace vx
