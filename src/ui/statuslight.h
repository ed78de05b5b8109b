#pragma once
// A 13 x 13 line-status lamp: a filled square with a light top-left edge and
// a grey bottom-right edge. It repaints only when it goes on or off.

#include <QColor>
#include <QWidget>

namespace vx {

class TApdStatusLight : public QWidget {
    Q_OBJECT
public:
    static constexpr int Size = 13;

    explicit TApdStatusLight(QWidget *parent = nullptr);

    void setLit(bool lit);
    bool lit() const { return m_lit; }
    void setLitColor(const QColor &color);
    QColor litColor() const { return m_litColor; }
    void setNotLitColor(const QColor &color);
    QColor notLitColor() const { return m_notLitColor; }

    QSize sizeHint() const override { return {Size, Size}; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    bool m_lit = false;
    QColor m_litColor{0xFF, 0x00, 0x00};    // red
    QColor m_notLitColor{0x80, 0x00, 0x00}; // maroon
};

} // namespace vx
