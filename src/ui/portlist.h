#pragma once
// The main window's port list: an editable drop-down of "Com 1".."Com 4"
// whose text field shows a hint until a port is chosen, and whose entry
// the program selects by position without raising a change.

#include <QComboBox>

namespace vx {

class TPortList : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(QString hintText READ hintText WRITE setHintText)

public:
    explicit TPortList(QWidget *parent = nullptr);

    // Shown in the text field when the list first appears with no entry selected.
    QString hintText() const { return m_hintText; }
    void setHintText(const QString &text);

    // Selects the entry at `position` (port number - 1). Selecting the entry
    // already selected does nothing; -1 with nothing selected leaves the text
    // field alone; a position outside the list leaves no entry selected.
    // No change signal is emitted.
    void SelectPosition(int position);
    // The selected position, -1 when none is.
    int SelectedPosition() const { return currentIndex(); }

protected:
    bool event(QEvent *event) override;

private:
    QString m_hintText;
};

} // namespace vx
