#pragma once
// The link-start dialog: a small stay-on-top window asking the operator to
// switch the instrument on while the beacon runs, with an Abort button.

#include <QDialog>

#include <memory>

namespace Ui {
class InitCommForm;
}

namespace vx {

class TInitCommForm : public QDialog {
    Q_OBJECT

public:
    // The moving bar's file, looked for in the current directory; the
    // program carries its own copy for when it is missing or unreadable.
    static const char *const AnimationFile;

    explicit TInitCommForm(QWidget *parent = nullptr);
    ~TInitCommForm() override;

    // Set once the operator aborted the current wait; cleared each time the
    // dialog is shown and by the controller at every link start.
    bool Aborted = false;

    Ui::InitCommForm *Controls() const { return ui.get(); }

    void FormShow();
    void AbortCommBtnClick();

protected:
    void showEvent(QShowEvent *event) override;
    // The close box only hides the dialog; the link start keeps waiting.
    void closeEvent(QCloseEvent *event) override;
    // Escape presses Abort.
    void reject() override;

private:
    std::unique_ptr<Ui::InitCommForm> ui;
};

} // namespace vx
