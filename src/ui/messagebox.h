#pragma once
// Message boxes whose whole title shows in the title bar.

#include <QMessageBox>

namespace vx {

// The width a title needs in a window manager's title bar: the title in the
// bold title face, beside room for the window menu and the buttons.
int TitleBarWidth(const QString &title);

// Widens `box`, whose title is set, to its title's TitleBarWidth: a box sized
// by its text alone is often narrower than its title, which the window
// manager then cuts.
void FitTitle(QMessageBox &box);

// A modal message box fitted to its title; the button pressed.
QMessageBox::StandardButton ShowMessage(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                        const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

} // namespace vx
