#pragma once
// The operator, by script: answers to the link start's two questions, the
// file to choose, and a record of everything shown; and the wait for the
// unit's banner.

#include "upgrade/linkwait.h"
#include "upgrade/operatorprompts.h"

#include <QStringList>

#include <functional>

namespace vx::test {

class ScriptedPrompts : public OperatorPrompts {
public:
    QList<bool> answers;         // consumed in order; OK once they run out
    QString file;                // chosen in the file dialog; empty = cancel
    QStringList asked, told;     // texts shown, in order
    int fileDialogs = 0;         // how often the file dialog was opened
    std::function<void()> whileAsking; // runs inside each question

    bool AskOkCancel(const QString &text, const QString &) override
    {
        asked << text;
        if (whileAsking)
            whileAsking();
        return answers.isEmpty() ? true : answers.takeFirst();
    }
    bool ConfirmRisk(const QString &text, const QString &caption) override { return AskOkCancel(text, caption); }
    void TellOk(const QString &text, const QString &) override { told << text; }
    bool ChooseFile(TOpenDialog &dialog) override
    {
        ++fileDialogs;
        if (file.isEmpty())
            return false;
        dialog.FileName = file;
        return true;
    }
};

// The wait for the unit's banner, as a test sees it: shown or not, and how
// often it was shown.
class ScriptedLinkWait : public LinkWait {
public:
    bool visible = false;
    int shown = 0;
    void ShowWait() override
    {
        Aborted = false;
        visible = true;
        ++shown;
    }
    void HideWait() override { visible = false; }
};

} // namespace vx::test
