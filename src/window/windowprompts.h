#pragma once
// The operator's questions as modal message boxes and the file-open dialog.

#include "upgrade/operatorprompts.h"

class QWidget;

namespace vx {

class WindowPrompts : public OperatorPrompts {
public:
    explicit WindowPrompts(QWidget *parent)
        : m_parent(parent)
    {
    }
    bool AskOkCancel(const QString &text, const QString &caption) override;
    bool ConfirmRisk(const QString &text, const QString &caption) override;
    void TellOk(const QString &text, const QString &caption) override;
    bool ChooseFile(TOpenDialog &dialog) override;

    // "Name (*.a, *.b)|*.a;*.b|..." as the file dialog's name filters: each
    // name followed by its patterns, upper-case variants added, in brackets.
    static QStringList NameFilters(const QString &filter);

private:
    QWidget *m_parent;
};

// The standard display of an exception that reached the event loop: its text
// in a box titled as the main window is.
void ShowExceptionMessage(const QString &text);

} // namespace vx
