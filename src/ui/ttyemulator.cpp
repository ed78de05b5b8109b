#include "ttyemulator.h"

namespace vx {

TAdTTYEmulator::TAdTTYEmulator(QRgb textColor, QRgb backColor)
    : m_fg(textColor)
    , m_bg(backColor)
    , m_lines(Rows, blankLine())
{
}

void TAdTTYEmulator::processBytes(const QByteArray &bytes)
{
    for (char c : bytes)
        processByte(uchar(c));
}

void TAdTTYEmulator::processByte(uchar byte)
{
    if (byte >= 32) {
        print(byte);
        return;
    }
    switch (byte) {
    case 7:
        if (m_bell)
            m_bell();
        return;
    case 8:
        m_wrapPending = false;
        if (m_col > 1)
            --m_col;
        break;
    case 9:
        m_wrapPending = false;
        // Stops at 1, 9, 17, ...; past the last one the cursor goes to the edge.
        m_col = std::min(((m_col - 1) / 8 + 1) * 8 + 1, int(Columns));
        break;
    case 10:
        m_wrapPending = false;
        lineFeed();
        break;
    case 13:
        m_wrapPending = false;
        m_col = 1;
        break;
    default:
        return; // no escape sequences: the byte is dropped, what follows is printed
    }
    m_changed = true;
}

void TAdTTYEmulator::print(uchar byte)
{
    if (m_wrapPending) {
        m_wrapPending = false;
        m_col = 1;
        lineFeed();
    }
    TermCell &cell = m_lines[size_t(historyCount() + m_row - 1)][size_t(m_col - 1)];
    cell = TermCell{byte, m_fg, m_bg};
    // The last column keeps the cursor; the next printable byte wraps first.
    if (m_col == Columns)
        m_wrapPending = true;
    else
        ++m_col;
    m_changed = true;
}

void TAdTTYEmulator::lineFeed()
{
    if (m_row < Rows) {
        ++m_row;
        return;
    }
    // The top live row becomes the newest history row.
    m_lines.push_back(blankLine());
    if (int(m_lines.size()) > ScrollbackRows) {
        m_lines.pop_front();
        ++m_dropped;
    }
}

TAdTTYEmulator::Line TAdTTYEmulator::blankLine() const
{
    Line line;
    line.fill(TermCell{' ', m_fg, m_bg});
    return line;
}

QString TAdTTYEmulator::rowText(int row) const { return lineText(this->row(row)); }

QString TAdTTYEmulator::lineText(const Line &line, int from, int to)
{
    QByteArray bytes;
    for (int col = std::max(0, from); col < std::min(to, int(Columns)); ++col)
        bytes += char(line[size_t(col)].ch);
    while (bytes.endsWith(' '))
        bytes.chop(1);
    return QString::fromLatin1(bytes);
}

} // namespace vx
