/*
 * Draws a fixed-size segmented progress bar and maps a position from 0 to 100 onto a count of
 * 10-pixel segments. setPosition works out the segment count and whether the narrow end piece
 * shows, and repaints only when either changes. paintEvent draws the lowered frame and those
 * segments.
 */
#include "meter.h"

#include <QPainter>

namespace vx {

TApdMeter::TApdMeter(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(Width, Height);
}

void TApdMeter::setPosition(int position)
{
    m_position = std::clamp(position, min(), max());
    // Any nonzero position shows at least one segment; for example, 50 gives 50*37/100+1 = 19.
    int segments = m_position == 0 ? 0 : m_position * FullSegments / (max() - min()) + 1;
    // The room left after the last full segment holds a narrower one.
    const bool partial = segments * Step > Width - 4;
    if (partial)
        segments = FullSegments;
    if (segments == m_segments && partial == m_partial)
        return;
    m_segments = segments;
    m_partial = partial;
    update();
}

void TApdMeter::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette &pal = palette();
    p.fillRect(rect(), pal.color(QPalette::Window));
    // Lowered frame: shadow top and left, highlight bottom and right.
    const int right = Width - 1;
    const int bottom = Height - 1;
    p.fillRect(0, 0, Width, 1, pal.color(QPalette::Dark));
    p.fillRect(0, 0, 1, Height, pal.color(QPalette::Dark));
    p.fillRect(0, bottom, Width, 1, pal.color(QPalette::Light));
    p.fillRect(right, 0, 1, Height, pal.color(QPalette::Light));

    const QColor fill = pal.color(QPalette::Highlight);
    const int top = 2;
    const int height = Height - 4;
    for (int i = 0; i < m_segments; ++i)
        p.fillRect(Step * i + 2, top, SegmentWidth, height, fill);
    // The partial piece is 373 % 10 = 3 pixels wide, just after the last full segment.
    if (m_partial)
        p.fillRect(Step * m_segments + 2, top, (Width - 4) % Step, height, fill);
}

} // namespace vx
