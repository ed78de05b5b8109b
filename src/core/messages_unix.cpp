#include "messages_p.h"

namespace vx {
namespace {
// Codes from here on are the program's own (components, port, transfers).
constexpr int kFirstComponentCode = 1000;
// Codes below it that the program raises itself: -2 for a file that is not
// there (errno's ENOENT means the same) and -103 for a port closed at the
// start of a transfer.
constexpr int kFileNotFound = 2;
constexpr int kNotOpen = 103;
} // namespace

// Every other number below the program's own codes is an errno value here.
bool tableTextFirst(int number)
{
    return number == 0 || number == kFileNotFound || number == kNotOpen || number >= kFirstComponentCode;
}

} // namespace vx
