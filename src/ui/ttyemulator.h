#pragma once
// A plain teletype screen: 80 x 24 cells, each a byte with its colours, and a
// history of the rows that scrolled off the top (200 rows in all). Bytes are
// printed at the cursor; only bell, backspace, tab, line feed and carriage
// return act, every other control byte is ignored. No widgets here: the
// terminal pane draws what this holds.

#include <QByteArray>
#include <QRgb>
#include <QString>

#include <array>
#include <deque>
#include <functional>

namespace vx {

struct TermCell {
    uchar ch = ' ';
    QRgb fg = 0;
    QRgb bg = 0;
};

class TAdTTYEmulator {
public:
    static constexpr int Columns = 80;
    static constexpr int Rows = 24;
    static constexpr int ScrollbackRows = 200; // history and live screen together

    using Line = std::array<TermCell, Columns>;

    // Colours of every byte written and of every blank row.
    TAdTTYEmulator(QRgb textColor, QRgb backColor);

    void processByte(uchar byte);
    void processBytes(const QByteArray &bytes);

    // Called for the bell byte.
    void setBellHandler(std::function<void()> bell) { m_bell = std::move(bell); }

    // Cursor, 1-based.
    int cursorColumn() const { return m_col; }
    int cursorRow() const { return m_row; }
    bool wrapPending() const { return m_wrapPending; }

    // Every stored row, oldest first: the history, then the 24 live rows.
    int lineCount() const { return int(m_lines.size()); }
    int historyCount() const { return lineCount() - Rows; }
    const Line &line(int index) const { return m_lines[size_t(index)]; }
    // Live screen row 1..24.
    const Line &row(int row) const { return line(historyCount() + row - 1); }
    // Rows dropped off the front of the history so far: index + dropped is a
    // row's number for as long as it is stored.
    quint64 droppedLines() const { return m_dropped; }

    // Text of a live row (bytes as Latin-1), trailing blanks removed.
    QString rowText(int row) const;
    static QString lineText(const Line &line, int from = 0, int to = Columns);

    // Something visible (a cell or the cursor) changed since clearChanged().
    bool changed() const { return m_changed; }
    void clearChanged() { m_changed = false; }

private:
    void print(uchar byte);
    void lineFeed();
    Line blankLine() const;

    QRgb m_fg;
    QRgb m_bg;
    std::deque<Line> m_lines;
    quint64 m_dropped = 0;
    int m_col = 1;
    int m_row = 1;
    bool m_wrapPending = false;
    bool m_changed = false;
    std::function<void()> m_bell;
};

} // namespace vx
