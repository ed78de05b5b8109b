#include "consoleprompts.h"

#include "core/ticks.h"

#include <QEventLoop>
#include <QSocketNotifier>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace vx {

void PrintLine(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QStringList TableLines(const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        lines << line;
    }
    return lines;
}

namespace {

struct ConsoleAnswer {
    enum Kind { Line, EndOfInput, Interrupted } kind;
    QByteArray line;
};

// Reads one line from standard input while the event loop keeps running, so
// the unit's replies are still handled during the question. A request to
// quit ends the wait at once (the run's interrupt leaves every event loop).
ConsoleAnswer readConsoleLine()
{
    if (QuitRequested())
        return {ConsoleAnswer::Interrupted, {}};
    QByteArray line;
    bool done = false;
    bool endOfInput = false;
    QEventLoop loop;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            endOfInput = true;
            done = true;
        } else if (c == '\n') {
            done = true;
        } else {
            line += c;
        }
        if (done)
            loop.quit();
    });
    loop.exec();
    if (!done)
        return {ConsoleAnswer::Interrupted, {}};
    if (endOfInput && line.isEmpty())
        return {ConsoleAnswer::EndOfInput, {}};
    return {ConsoleAnswer::Line, line.trimmed()};
}

// Sizes and rates in binary units: the power of 1024 that keeps the number
// below 1024, one decimal (none for a size in bytes).
const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

int unitFor(double bytes)
{
    int unit = 0;
    while (unit + 1 < int(std::size(kUnits)) && bytes >= std::ldexp(1.0, 10 * (unit + 1)))
        ++unit;
    return unit;
}

QString inUnit(double bytes, int unit, bool whole)
{
    return QString::number(std::ldexp(bytes, -10 * unit), 'f', whole ? 0 : 1);
}

// m:ss, h:mm:ss from an hour on, ">99h" beyond 99 hours.
QString clockText(double seconds)
{
    if (seconds >= 100 * 3600)
        return QStringLiteral(">99h");
    const qint64 s = qint64(seconds);
    const auto twoDigits = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (s < 3600)
        return QString::number(s / 60) + QLatin1Char(':') + twoDigits(s % 60);
    return QString::number(s / 3600) + QLatin1Char(':') + twoDigits(s / 60 % 60) + QLatin1Char(':') + twoDigits(s % 60);
}

} // namespace

ConsolePrompts::ConsolePrompts(bool assumeYes)
    : m_assumeYes(assumeYes)
{
}

void ConsolePrompts::setDisplay(std::function<void(const QString &)> display, bool show)
{
    m_display = std::move(display);
    m_shown = show;
}

void ConsolePrompts::show(const QString &line) const
{
    if (!m_shown)
        return;
    if (m_display)
        m_display(line);
    else
        PrintLine(line);
}

bool ConsolePrompts::AskOkCancel(const QString &text, const QString &caption)
{
    const bool ok = ask(text);
    if (OnAnswer)
        OnAnswer(text, caption, ok);
    return ok;
}

bool ConsolePrompts::ConfirmRisk(const QString &text, const QString &caption)
{
    show(text);
    m_cancellation = QLatin1Char('"') + text + QStringLiteral("\" is not answered on the console");
    if (OnAnswer)
        OnAnswer(text, caption, false);
    return false;
}

bool ConsolePrompts::ask(const QString &text)
{
    if (m_assumeYes) {
        show(text);
        return true;
    }
    // The question goes where the person at the terminal sees it even with
    // the output redirected; the output keeps the run's texts only.
    if (m_shown) {
        std::fprintf(stderr, "%s [Enter or y = OK, c = Cancel] ", text.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    const ConsoleAnswer answer = readConsoleLine();
    if (m_shown) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    const QString question = QLatin1Char('"') + text + QLatin1Char('"');
    switch (answer.kind) {
    case ConsoleAnswer::Line: {
        const QByteArray word = answer.line.toLower();
        if (word.isEmpty() || word == "y" || word == "yes" || word == "ok")
            return true;
        m_cancellation = QStringLiteral("%1 was answered \"%2\" (Enter or y answers OK)")
                             .arg(question, QString::fromLocal8Bit(answer.line));
        return false;
    }
    case ConsoleAnswer::EndOfInput:
        m_cancellation =
            QStringLiteral("no answer to %1 before the end of input (--yes answers the questions)").arg(question);
        return false;
    case ConsoleAnswer::Interrupted:
        m_cancellation = QStringLiteral("%1 was interrupted").arg(question);
        return false;
    }
    return false;
}

void ConsolePrompts::TellOk(const QString &text, const QString &) { show(text); }

bool ConsolePrompts::ChooseFile(TOpenDialog &)
{
    return false;
}

ConsoleProgress::ConsoleProgress(std::FILE *out)
    : m_out(out)
    , m_terminal(::isatty(::fileno(out)))
{
}

QString ConsoleProgress::ProgressLine(qint64 done, qint64 total, double bytesPerSecond)
{
    constexpr int kBar = 20;
    total = std::max<qint64>(total, 0);
    const qint64 shown = std::clamp<qint64>(done, 0, total);
    const int percent = total > 0 ? int(double(shown) * 100 / double(total)) : 0;
    const int filled = percent * kBar / 100;
    const int unit = unitFor(double(total));
    QString line = QStringLiteral("[%1%2] %3%  %4/%5 %6")
                       .arg(QString(filled, QLatin1Char('#')), QString(kBar - filled, QLatin1Char('.')))
                       .arg(percent, 3)
                       .arg(inUnit(double(shown), unit, unit == 0), inUnit(double(total), unit, unit == 0),
                            QLatin1String(kUnits[unit]));
    if (bytesPerSecond > 0) {
        const int rateUnit = unitFor(bytesPerSecond);
        line += QStringLiteral("  %1 %2/s  %3 left")
                    .arg(inUnit(bytesPerSecond, rateUnit, false), QLatin1String(kUnits[rateUnit]),
                         clockText(std::ceil(double(total - shown) / bytesPerSecond)));
    }
    return line;
}

// Bytes per second since the unit asked for the first block, 0 while
// unknown. The transfer's elapsed time is only brought up to date at its
// routine reports; each fresh reading places its start on our clock, which
// then also times the final report.
double ConsoleProgress::measuredRate(const TransferValues &transfer)
{
    const qint64 now = m_clock.elapsed();
    const qint32 ticks = transfer.ElapsedTicks();
    if (ticks > 0 && ticks != m_lastTicks) {
        m_startMs = now - qint64(ticks) * kMsPerTick;
        m_lastTicks = ticks;
    }
    const qint64 done = transfer.BytesTransferred();
    if (!m_startMs || done <= 0 || now <= *m_startMs)
        return 0;
    return double(done) * 1000 / double(now - *m_startMs);
}

void ConsoleProgress::UpdateDisplay(bool first, bool last)
{
    TransferValues *p = protocol();
    if (!p)
        return;
    if (first) {
        m_clock.start();
        m_startMs.reset();
        m_lastTicks = 0;
        m_lastLine.invalidate();
    }
    const qint64 done = p->BytesTransferred();
    const bool known = p->FileLength() > 0;
    if (m_report) {
        const double rate = measuredRate(*p);
        // Nothing while the file is unknown; the count of the last block's
        // fill bytes is not reported beyond the file's size. The final report
        // too keeps its distance from the one before it.
        if (known && (!m_lastLine.isValid() || m_lastLine.elapsed() >= kReportMs)) {
            m_report(std::min<qint64>(done, p->FileLength()), p->FileLength(), rate);
            m_lastLine.start();
        }
        return;
    }
    const QString line = ProgressLine(done, p->FileLength(), measuredRate(*p));
    if (last) {
        // The final state, once, ending the bar's line.
        if (m_drawnWidth > 0 || (known && done > 0))
            draw(line, true);
    } else if (known && (m_terminal || !m_lastLine.isValid() || m_lastLine.elapsed() >= 5000)) {
        draw(line, false);
        m_lastLine.start();
    }
}

void ConsoleProgress::draw(const QString &line, bool endLine)
{
    if (m_terminal) {
        // Blanks cover what a longer line before left behind.
        std::fprintf(m_out, "\r%s%s", line.leftJustified(m_drawnWidth).toLocal8Bit().constData(), endLine ? "\n" : "");
        m_drawnWidth = endLine ? 0 : int(line.size());
    } else {
        std::fprintf(m_out, "%s\n", line.toLocal8Bit().constData());
    }
    std::fflush(m_out);
}

} // namespace vx
