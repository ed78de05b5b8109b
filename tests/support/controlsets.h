#pragma once
// What the operator can use in each control set: the enabled controls, named
// as the window shows them (the port list by its role), Close included.
// A hidden expert button counts by its enabled state all the same.

#include "window/mainunit.h"

#include "ui/forms.h"

#include <QStringList>

namespace vx::test {

using Enabled = QStringList;

inline const Enabled kIdle{"port list", "Init Comm", "Click Here to Begin", "Close"};
inline const Enabled kBusy{"Close"};
inline const Enabled kLinked{"port list", "Init Comm", "Download File", "Reset Unit", "Click Here to Begin", "Close"};
inline const Enabled kReady{"port list",  "Init Comm",           "Download File", "Program Flash",
                            "Reset Unit", "Click Here to Begin", "Close"};

inline Enabled enabledControls(TMainForm &form)
{
    Ui::MainForm *ui = form.Controls();
    Enabled enabled;
    if (ui->ComPortSelect->isEnabled())
        enabled << QStringLiteral("port list");
    const QList<QAbstractButton *> buttons{ui->InitCommBtn, ui->DownloadBtn, ui->FlashBtn,
                                           ui->ResetBtn,    ui->OneClickBtn, ui->CloseBtn};
    for (const QAbstractButton *button : buttons) {
        if (button->isEnabled())
            enabled << QString(button->text()).remove(QLatin1Char('&'));
    }
    return enabled;
}

} // namespace vx::test
