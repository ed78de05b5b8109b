#pragma once
// The link-start dialog: a small stay-on-top window asking the operator to
// switch the instrument on while the beacon runs, with an Abort button.

#include "upgrade/linkwait.h"

#include <QDialog>

#include <memory>

namespace Ui {
class InitCommForm;
}

namespace vx {

class TInitCommForm : public QDialog, public LinkWait {
    Q_OBJECT

public:
    // The moving bar's file, looked for in the current directory; the
    // program carries its own copy for when it is missing or unreadable.
    static const char *const AnimationFile;

    explicit TInitCommForm(QWidget *parent = nullptr);
    ~TInitCommForm() override;

    Ui::InitCommForm *Controls() const { return ui.get(); }

    void FormShow();
    void AbortCommBtnClick();

    // The sequence shows the dialog without making it modal.
    void ShowWait() override { show(); }
    void HideWait() override { hide(); }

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
