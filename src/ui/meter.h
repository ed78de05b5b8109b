#pragma once
// The transfer progress bar: a lowered frame with 8-pixel segments and
// 2-pixel gaps, one segment per Step of the scale, plus a narrow partial
// segment at the very end. It repaints only when the segments change.

#include <QWidget>

namespace vx {

class TApdMeter : public QWidget {
    Q_OBJECT
public:
    static constexpr int Width = 377;
    static constexpr int Height = 20;

    explicit TApdMeter(QWidget *parent = nullptr);

    // Clamped to the scale.
    void setPosition(int position);
    int position() const { return m_position; }
    int min() const { return 0; }
    int max() const { return 100; }
    int step() const { return Step; }

    int segments() const { return m_segments; }
    bool partialSegment() const { return m_partial; }

    QSize sizeHint() const override { return {Width, Height}; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    static constexpr int Step = 10;               // segment pitch in pixels
    static constexpr int SegmentWidth = Step - 2; // 2-pixel gaps
    static constexpr int FullSegments = (Width - 3) / Step;

    int m_position = 0;
    int m_segments = 0;
    bool m_partial = false;
};

} // namespace vx
