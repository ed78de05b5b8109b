#pragma once
// The questions the controller puts to the operator. The window answers them
// with message boxes and the file dialog; batch mode on the console; tests by
// script. Every call waits for the answer while events keep being handled.

#include <QString>

namespace vx {

// The file-open dialog's settings, kept by the controller between downloads.
struct TOpenDialog {
    QString Filter;
    QString DefaultExt;
    QString FileName; // initial name; the chosen full path after Execute
};

class OperatorPrompts {
public:
    virtual ~OperatorPrompts() = default;
    // A box with OK and Cancel; true for OK.
    virtual bool AskOkCancel(const QString &text, const QString &caption) = 0;
    // A box with OK and Cancel, Cancel the default, for a step that may do
    // harm; true for OK.
    virtual bool ConfirmRisk(const QString &text, const QString &caption) = 0;
    // A box with an OK button only.
    virtual void TellOk(const QString &text, const QString &caption) = 0;
    // Runs the file-open dialog; true when a file was chosen (its full path
    // is then in dialog.FileName).
    virtual bool ChooseFile(TOpenDialog &dialog) = 0;
};

} // namespace vx
