#pragma once
// The enabled states of the six operator controls, in the order the control
// sets switch them: port list, Init Comm, Download, Flash, Reset, One Click.

#include "mainunit.h"

#include "ui/forms.h"

#include <QList>

namespace vx::test {

using Enabled = QList<bool>;

inline const Enabled kIdle{true, true, false, false, false, true};
inline const Enabled kBusy{false, false, false, false, false, false};
inline const Enabled kLinked{true, true, true, false, true, true};
inline const Enabled kReady{true, true, true, true, true, true};

inline Enabled enabledControls(TMainForm &form)
{
    Ui::MainForm *ui = form.Controls();
    return {ui->ComPortSelect->isEnabled(), ui->InitCommBtn->isEnabled(), ui->DownloadBtn->isEnabled(),
            ui->FlashBtn->isEnabled(),      ui->ResetBtn->isEnabled(),    ui->OneClickBtn->isEnabled()};
}

} // namespace vx::test
