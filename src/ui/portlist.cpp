#include "ui/portlist.h"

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
    return QComboBox::event(event);
}

} // namespace vx
