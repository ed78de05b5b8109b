#pragma once
// What the message table needs to know of the platform it runs on.

namespace vx {

// Whether the table's text for `number`, where it has one, comes before the
// operating system's text for that error number. The table's file-error
// texts are numbered as one system numbers its errors; elsewhere a negated
// error number must read as the system there describes it.
bool tableTextFirst(int number);

} // namespace vx
