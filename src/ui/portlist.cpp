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

void TPortList::SelectPosition(int position)
{
    const int target = (position >= 0 && position < count()) ? position : -1;
    if (target == currentIndex())
        return;
    const QSignalBlocker quiet(this);
    setCurrentIndex(target);
}

bool TPortList::event(QEvent *event)
{
    // The form's builder selects "no entry" only after all properties are
    // set, which empties the text field; the hint goes in once it is done.
    if (event->type() == QEvent::Polish && currentIndex() < 0 && currentText().isEmpty()) {
        const QSignalBlocker quiet(this);
        setEditText(m_hintText);
    }
    return QComboBox::event(event);
}

} // namespace vx
