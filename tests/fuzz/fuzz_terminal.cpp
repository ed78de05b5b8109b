// Fuzzes the teletype screen with arbitrary bytes, checking after every byte
// that the cursor stays on the screen, the history stays within its bound,
// printed bytes land where the cursor was, and ignored bytes change nothing.

#include "fuzzcheck.h"
#include "ui/ttyemulator.h"

#include <cstdio>
#include <cstdlib>

using namespace vx;

using vx::fuzz::require;

namespace {
bool acts(uchar byte) { return byte >= 32 || byte == 7 || byte == 8 || byte == 9 || byte == 10 || byte == 13; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using Tty = TAdTTYEmulator;
    Tty tty(0xFF00FF00u, 0xFF000000u);
    int bells = 0;
    tty.setBellHandler([&] { ++bells; });
    quint64 rowsSeen = quint64(tty.lineCount());

    for (size_t i = 0; i < size; ++i) {
        const uchar byte = data[i];
        const int col = tty.cursorColumn();
        const int row = tty.cursorRow();
        const bool wrap = tty.wrapPending();
        const int bellsBefore = bells;
        tty.clearChanged();
        tty.processByte(byte);

        require(tty.cursorColumn() >= 1 && tty.cursorColumn() <= Tty::Columns, "cursor column off the screen");
        require(tty.cursorRow() >= 1 && tty.cursorRow() <= Tty::Rows, "cursor row off the screen");
        require(tty.lineCount() >= Tty::Rows && tty.lineCount() <= Tty::ScrollbackRows, "history out of bounds");
        require(!tty.wrapPending() || tty.cursorColumn() == Tty::Columns, "wrap pending away from the edge");
        const quint64 rows = tty.droppedLines() + quint64(tty.lineCount());
        require(rows >= rowsSeen && rows - rowsSeen <= 1, "rows lost or more than one added by a byte");
        rowsSeen = rows;
        require(bells - bellsBefore == (byte == 7 ? 1 : 0), "bell rung by the wrong byte");

        if (byte >= 32) {
            // Printed at the cursor, or at the start of the next line after a pending wrap.
            const int atRow = tty.cursorRow();
            const int atCol = tty.wrapPending() ? Tty::Columns : tty.cursorColumn() - 1;
            require(wrap || atRow == row, "printing moved the cursor to another row");
            require(wrap ? atCol == 1 : atCol == col, "byte printed away from the cursor");
            require(tty.row(atRow)[size_t(atCol - 1)].ch == byte, "printed byte not on the screen");
            require(tty.changed(), "printing reported no change");
        } else if (!acts(byte) || byte == 7) {
            require(tty.cursorColumn() == col && tty.cursorRow() == row && tty.wrapPending() == wrap,
                    "an ignored byte moved the cursor");
            require(!tty.changed(), "an ignored byte changed the screen");
        }
    }
    return 0;
}
