/*
 * Paints a lamp square in its lit or unlit colour, and repaints only when the visible colour
 * changes: on toggling, or on recolouring the current state.
 */
#include "statuslight.h"

#include <QPainter>

namespace vx {

TApdStatusLight::TApdStatusLight(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(Size, Size);
    // paintEvent fills every pixel, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TApdStatusLight::setLit(bool lit)
{
    if (lit == m_lit)
        return;
    m_lit = lit;
    update();
}

void TApdStatusLight::setLitColor(const QColor &color)
{
    if (color == m_litColor)
        return;
    m_litColor = color;
    if (m_lit)
        update();
}

void TApdStatusLight::setNotLitColor(const QColor &color)
{
    if (color == m_notLitColor)
        return;
    m_notLitColor = color;
    if (!m_lit)
        update();
}

void TApdStatusLight::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int last = Size - 1;
    p.fillRect(0, 0, Size, Size, m_lit ? m_litColor : m_notLitColor);
    // Grey strips are drawn after the white ones, so the two corners they share come out grey.
    p.fillRect(0, 0, Size, 1, Qt::white);
    p.fillRect(0, 0, 1, Size, Qt::white);
    const QColor gray(0x80, 0x80, 0x80);
    p.fillRect(last, 0, 1, Size, gray);
    p.fillRect(0, last, Size, 1, gray);
}

} // namespace vx
