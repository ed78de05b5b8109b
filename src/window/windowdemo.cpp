/*
 * Runs the one-click upgrade in the real main window while the demo answers every operator
 * question itself. DemoPrompts stands in for the window's prompts: each message box closes on its
 * own after a pause, OK/Cancel and risk questions always answer OK, and choosing a file returns
 * the given image without opening a dialog. RunWindowDemo starts OneClick one second after the
 * form is shown, closes the window four seconds after flashCompleted, and returns the confirmation
 * that signal carried.
 */
#include "windowdemo.h"

#include "initcomm.h"
#include "mainunit.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace vx {
namespace {

// The demo answers the operator's questions itself, after a pause long
// enough to read them.
constexpr int kAnswerDelayMs = 1500;

class DemoPrompts : public OperatorPrompts {
public:
    explicit DemoPrompts(QWidget *parent, QString file)
        : m_parent(parent)
        , m_file(std::move(file))
    {
    }
    bool AskOkCancel(const QString &text, const QString &caption) override
    {
        showFor(text, caption);
        return true;
    }
    bool ConfirmRisk(const QString &text, const QString &caption) override { return AskOkCancel(text, caption); }
    void TellOk(const QString &text, const QString &caption) override { showFor(text, caption); }
    bool ChooseFile(TOpenDialog &dialog) override
    {
        dialog.FileName = m_file;
        return true;
    }

private:
    void showFor(const QString &text, const QString &caption)
    {
        QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, m_parent);
        FitTitle(box);
        // The box is the timer's context, so the accept call is dropped if the box is already
        // gone; unanswered, the box closes after 1.5 s.
        QTimer::singleShot(kAnswerDelayMs, &box, &QDialog::accept);
        box.exec();
    }
    QWidget *m_parent;
    QString m_file;
};

} // namespace

bool RunWindowDemo(const QString &port, const QString &image)
{
    TMainForm form;
    TInitCommForm linkDialog;
    form.SetInitCommForm(&linkDialog);
    DemoPrompts prompts(&form, image);
    form.SetOperatorPrompts(&prompts);
    form.UseCommandLinePort(port);
    form.show();

    bool flashed = false;
    // flashed and form are captured by reference; they are read only after QApplication::exec
    // returns, while both still exist.
    QObject::connect(&form.Sequence, &UpgradeSequence::flashCompleted, &form, [&](bool confirmed) {
        flashed = confirmed;
        // Leave the finished upgrade on screen for a moment, then close.
        QTimer::singleShot(4000, &form, &QWidget::close);
    });
    QTimer::singleShot(1000, &form, [&form] { form.Sequence.OneClick(); });
    QApplication::exec();
    return flashed;
}

} // namespace vx
