#include "ui/portlist.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QSignalBlocker>

namespace vx {

TPortList::TPortList(QWidget *parent)
    : QComboBox(parent)
{
}

void TPortList::setHintText(const QString &text)
{
    m_hintText = text;
}

bool TPortList::event(QEvent *event)
{
    // The form builder selects "no entry" only after every property is set,
    // which empties the text field; the hint goes in when the list is first
    // polished, and quietly, since it is no operator change.
    if (event->type() == QEvent::Polish && currentIndex() < 0 && currentText().isEmpty()) {
        const QSignalBlocker quiet(this);
        setEditText(m_hintText);
    }
    // The form's tooltip is set by then; it stays while no entry is chosen.
    if (event->type() == QEvent::Polish && !m_polished) {
        m_polished = true;
        m_listToolTip = toolTip();
    }
    // Made when asked for: typing a port's name chooses its entry quietly.
    if (event->type() == QEvent::ToolTip)
        setToolTip(currentIndex() >= 0 ? itemText(currentIndex()) : m_listToolTip);
    return QComboBox::event(event);
}

void TPortList::showPopup()
{
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 2 * view()->frameWidth());
    QComboBox::showPopup();
}

} // namespace vx
