#pragma once
// The operator's side of batch mode: questions and messages on the console,
// the firmware file given up front, and the transfer's progress on stderr.

#include "operatorprompts.h"

#include "transfer/abstractstatus.h"

#include <QElapsedTimer>
#include <QString>

namespace vx {

class ConsolePrompts : public OperatorPrompts {
public:
    // `assumeYes`: answer every question OK without reading the console.
    ConsolePrompts(const QString &firmwareFile, bool assumeYes);
    bool AskOkCancel(const QString &text, const QString &caption) override;
    void TellOk(const QString &text, const QString &caption) override;
    bool ChooseFile(TOpenDialog &dialog) override;

private:
    QString m_file;
    bool m_assumeYes;
};

// Draws the transfer's progress: a bar redrawn in place when stderr is a
// terminal, otherwise a plain line every few seconds.
class ConsoleProgress : public TApdAbstractStatus {
public:
    ConsoleProgress();
    void UpdateDisplay(bool first, bool last) override;

    // The text of one progress report, for the bar and the plain lines.
    static QString ProgressLine(qint64 done, qint64 total, double bytesPerSecond, qint64 secondsLeft);

private:
    bool m_terminal;
    bool m_drawn = false;
    QElapsedTimer m_lastLine;
};

} // namespace vx
