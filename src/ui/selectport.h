#pragma once
// The "Select Port" dialog the serial port service shows when it is asked to
// open with no port number set.

#include <QList>

class QWidget;

namespace vx {

// Offers `ports` (each listed as "COM<n>", the first one selected) in a modal
// dialog. Returns the chosen port number, or 0 when the operator cancels or
// there is nothing to choose from.
int ChooseSerialPort(const QList<int> &ports, QWidget *parent);

} // namespace vx
