/*
 * The link-start dialog's behaviour: it fixes its size at the form's own, centres on its screen,
 * and plays the moving bar from the file in the current directory or from the program's own copy.
 * Each show the program makes clears Aborted; Abort and Escape both end in Abort().
 */
#include "initcomm.h"

#include "ui/forms.h"

#include <QCloseEvent>
#include <QScreen>
#include <QShowEvent>

namespace vx {

const char *const TInitCommForm::AnimationFile = "purplebar.avi";

TInitCommForm::TInitCommForm(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , ui(std::make_unique<Ui::InitCommForm>())
{
    ui->setupUi(this);
    ui->WaitLabel->setText(QString::fromLatin1(kLinkWaitText));
    setFixedSize(size());
    connect(ui->AbortCommBtn, &QPushButton::clicked, this, &TInitCommForm::AbortCommBtnClick);

    if (!ui->Animation->Open(QString::fromLatin1(AnimationFile)))
        ui->Animation->Open(QStringLiteral(":/vx/purplebar.avi"));
    ui->Animation->Play(1, 5);

    if (const QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

TInitCommForm::~TInitCommForm() = default;

void TInitCommForm::FormShow() { Aborted = false; }

void TInitCommForm::AbortCommBtnClick() { Abort(); }

void TInitCommForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system, such as a restore, so they leave an abort
    // standing.
    if (!event->spontaneous())
        FormShow();
}

void TInitCommForm::closeEvent(QCloseEvent *event)
{
    event->accept();
}

void TInitCommForm::reject()
{
    // Clicking the button sends Escape down the same path as Abort.
    ui->AbortCommBtn->click();
}

} // namespace vx
