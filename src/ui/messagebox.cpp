#include "ui/messagebox.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

namespace vx {

namespace {

// Window managers put up to four squares of the title's height beside it
// (window menu, minimise, maximise, close), and a margin on either side.
constexpr int kTitleBarSquares = 6;

} // namespace

int TitleBarWidth(const QString &title)
{
    // Title bars draw in the system's title face, bold in most themes.
    QFont face = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    face.setBold(true);
    const QFontMetrics metrics(face);
    return metrics.horizontalAdvance(title) + kTitleBarSquares * metrics.height();
}

void FitTitle(QMessageBox &box)
{
    // The box fixes its own size from its layout's minimum whenever it is
    // shown, so the width goes into the layout: an empty row across it.
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    const int margins = grid->contentsMargins().left() + grid->contentsMargins().right();
    grid->addItem(new QSpacerItem(TitleBarWidth(box.windowTitle()) - margins, 0, QSizePolicy::Fixed,
                                  QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

QMessageBox::StandardButton ShowMessage(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                        const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    FitTitle(box);
    return QMessageBox::StandardButton(box.exec());
}

} // namespace vx
