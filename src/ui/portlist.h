#pragma once
// The main window's port list: an editable drop-down of "Com 1".."Com 4"
// whose text field shows a hint ("Com Port") until a port is chosen. An
// entry may name its device, "Com 1 (/dev/ttyUSB0)", more than the list's
// fixed width shows: the drop-down is as wide as its longest entry, and the
// tooltip names the chosen entry whole.

#include <QComboBox>

namespace vx {

class TPortList : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(QString hintText READ hintText WRITE setHintText)

public:
    explicit TPortList(QWidget *parent = nullptr);

    // Put in the text field when the list is first shown with no entry selected.
    QString hintText() const { return m_hintText; }
    void setHintText(const QString &text);

    void showPopup() override;

protected:
    bool event(QEvent *event) override;

private:
    QString m_hintText;
    QString m_listToolTip; // the form's own, while no entry is chosen
    bool m_polished = false;
};

} // namespace vx
