/*
 * Runs a modal chooser built around a list whose rows each carry their port number as user data;
 * once exec returns, the answer is read from whichever row is current. Double-clicking a row
 * accepts the dialog the same way the OK button does.
 */
#include "ui/selectport.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace vx {

int ChooseSerialPort(const QList<int> &ports, QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("SelectPortDialog"));
    dialog.setWindowTitle(QStringLiteral("Select Port"));

    auto *list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("PortList"));
    for (int port : ports) {
        auto *item = new QListWidgetItem(QStringLiteral("COM%1").arg(port), list);
        item->setData(Qt::UserRole, port);
    }
    // With no ports no row is current and OK is disabled (next lines), so the dialog can only be
    // left by cancelling.
    list->setCurrentRow(ports.isEmpty() ? -1 : 0);

    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    ok->setEnabled(!ports.isEmpty());
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);

    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("The configured serial port is not valid."), &dialog));
    layout->addWidget(new QLabel(QStringLiteral("Please choose another port."), &dialog));
    layout->addWidget(list);
    layout->addWidget(buttons);

    // A rejected dialog and an accepted one with no current row both give 0, the same value the
    // header names for cancelling.
    if (dialog.exec() != QDialog::Accepted || !list->currentItem())
        return 0;
    return list->currentItem()->data(Qt::UserRole).toInt();
}

} // namespace vx
