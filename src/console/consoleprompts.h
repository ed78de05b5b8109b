#pragma once
// The operator's side of batch mode: questions and messages on the console,
// and the transfer's progress on stderr.

#include "upgrade/operatorprompts.h"

#include "transfer/abstractstatus.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <optional>

namespace vx {

// A line on standard output, written out at once.
void PrintLine(const QString &text);

// Rows of cells as lines of columns, each as wide as its widest cell; the
// last column is not padded.
QStringList TableLines(const QList<QStringList> &rows);

class ConsolePrompts : public OperatorPrompts {
public:
    // `assumeYes`: answer every question OK without reading the console.
    explicit ConsolePrompts(bool assumeYes);
    // OK for Enter, "y", "yes" or "ok" in any letter case. Anything else, the
    // end of input, or a request to quit while it waits, cancels.
    bool AskOkCancel(const QString &text, const QString &caption) override;
    // The console takes no risk on an answer typed in haste: always Cancel.
    bool ConfirmRisk(const QString &text, const QString &caption) override;
    void TellOk(const QString &text, const QString &caption) override;
    // The console has no file dialog: its images are given up front, and the
    // sequence picks the unit's (FamilyRule::images). Nothing is chosen here.
    bool ChooseFile(TOpenDialog &dialog) override;

    // Which question was cancelled and how; empty while none was.
    QString Cancellation() const { return m_cancellation; }

    // Where the questions and messages are shown: printed on standard output
    // unless set. Without a display the questions are still read, unshown.
    void setDisplay(std::function<void(const QString &line)> display, bool show);
    // Told of every question with its answer.
    std::function<void(const QString &text, const QString &caption, bool ok)> OnAnswer;

private:
    bool ask(const QString &text);
    void show(const QString &line) const;

    std::function<void(const QString &)> m_display;
    bool m_shown = true;
    bool m_assumeYes;
    QString m_cancellation;
};

// Draws the transfer's progress: a bar redrawn in place when the output is a
// terminal, otherwise a plain line every few seconds.
class ConsoleProgress : public TApdAbstractStatus {
public:
    explicit ConsoleProgress(std::FILE *out = stderr);
    void UpdateDisplay(bool first, bool last) override;

    // Reports the progress through `report` instead of drawing it: at most
    // every kReportMs, once the file's length is known, the end included.
    using Reporter = std::function<void(qint64 done, qint64 total, double bytesPerSecond)>;
    void setReporter(Reporter report) { m_report = std::move(report); }
    static constexpr int kReportMs = 500;

    // The text of one progress report, at most kMaxWidth characters for any
    // size. The rate and the time left are left out while no rate is known
    // (`bytesPerSecond` 0).
    static QString ProgressLine(qint64 done, qint64 total, double bytesPerSecond);
    static constexpr int kMaxWidth = 79;

private:
    void draw(const QString &line, bool endLine);

    double measuredRate(const TransferValues &transfer);

    std::FILE *m_out;
    Reporter m_report;
    bool m_terminal;
    int m_drawnWidth = 0; // characters of the bar on screen, 0 when none
    QElapsedTimer m_clock;
    // When the transfer's own clock started, on m_clock, from its last
    // fresh reading: the final report's elapsed time may be stale.
    std::optional<qint64> m_startMs;
    qint32 m_lastTicks = 0;
    QElapsedTimer m_lastLine;
};

} // namespace vx
