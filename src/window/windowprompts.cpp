/*
 * Asks the operator's questions as modal message boxes and picks firmware files with a Qt file
 * dialog. AskOkCancel defaults to OK, while ConfirmRisk defaults to Cancel, so pressing Enter on a
 * risk warning declines it. ChooseFile turns the caller's "name|patterns|..." filter string into
 * Qt name filters through NameFilters, and starts in the folder of any file name already set.
 * ShowExceptionMessage takes its box title from a TMainForm top-level window when one exists.
 */
#include "windowprompts.h"

#include "mainunit.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

namespace vx {

bool WindowPrompts::AskOkCancel(const QString &text, const QString &caption)
{
    return ShowMessage(m_parent, QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                       QMessageBox::Ok)
           == QMessageBox::Ok;
}

bool WindowPrompts::ConfirmRisk(const QString &text, const QString &caption)
{
    return ShowMessage(m_parent, QMessageBox::Warning, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                       QMessageBox::Cancel)
           == QMessageBox::Ok;
}

void WindowPrompts::TellOk(const QString &text, const QString &caption)
{
    ShowMessage(m_parent, QMessageBox::Information, caption, text, QMessageBox::Ok);
}

void ShowExceptionMessage(const QString &text)
{
    // Titled as the main window; before it exists, by the program's name.
    QString title = QApplication::applicationName();
    // When several TMainForm windows exist, the last one listed sets the title.
    for (const QWidget *window : QApplication::topLevelWidgets())
        if (qobject_cast<const TMainForm *>(window))
            title = window->windowTitle();
    ShowMessage(QApplication::activeWindow(), QMessageBox::Critical, title, text, QMessageBox::Ok);
}

QStringList WindowPrompts::NameFilters(const QString &filter)
{
    QStringList filters;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Names and patterns are read in pairs, so a trailing name without a pattern part is dropped.
    // For example, "Images|*.chk;*.bic" gives "Images (*.chk *.CHK *.bic *.BIC)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString &pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // File names on this system are case-sensitive; firmware images
            // often come with upper-case extensions.
            const QString trimmed = pattern.trimmed();
            // Qt's "*.*" only matches names that contain a dot; "*" matches every name.
            patterns << (trimmed == QLatin1String("*.*") ? QStringLiteral("*") : trimmed);
            // A pattern that is already all upper-case, or "*.*", gets no second copy, so no
            // pattern is listed twice.
            if (trimmed != trimmed.toUpper() && trimmed != QLatin1String("*.*"))
                patterns << trimmed.toUpper();
        }
        filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

bool WindowPrompts::ChooseFile(TOpenDialog &dialog)
{
    QFileDialog fileDialog(m_parent, QStringLiteral("Open"));
    fileDialog.setFileMode(QFileDialog::ExistingFile);
    fileDialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Each filter is shown by its own text; the patterns it adds for
    // upper-case names stay out of sight.
    fileDialog.setOption(QFileDialog::HideNameFilterDetails);
    fileDialog.setNameFilters(NameFilters(dialog.Filter));
    fileDialog.setDefaultSuffix(dialog.DefaultExt);
    if (!dialog.FileName.isEmpty()) {
        const QFileInfo initial(dialog.FileName);
        fileDialog.setDirectory(initial.absolutePath());
        fileDialog.selectFile(initial.fileName());
    }
    // When the dialog is cancelled or nothing is selected, the result is false and dialog.FileName
    // keeps its earlier value.
    if (fileDialog.exec() != QDialog::Accepted || fileDialog.selectedFiles().isEmpty())
        return false;
    dialog.FileName = QFileInfo(fileDialog.selectedFiles().constFirst()).absoluteFilePath();
    return true;
}

} // namespace vx
