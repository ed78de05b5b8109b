/*
 * Batch mode's operator side: AskOkCancel prints the question and reads the answer from standard
 * input, or answers OK itself; TellOk just prints; ChooseFile returns the firmware file given on
 * the command line. Prompts and messages go to stdout, while ConsoleProgress turns the transfer
 * object's counters into one progress line per report on stderr.
 */
#include "consoleprompts.h"

#include "transfer/messages.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <optional>

#include <cstdio>
#include <unistd.h>

namespace vx {
namespace {

void printLine(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads one line from standard input while the event loop keeps running, so
// the unit's replies are still handled during the question. Empty at the end
// of input.
std::optional<QByteArray> readConsoleLine()
{
    QByteArray line;
    bool done = false;
    bool endOfInput = false;
    QEventLoop loop;
    // Reads one byte per activation, so anything typed after the newline stays in standard input
    // for the next question.
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A read error ends the line just as the end of input does.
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
    // Text typed before the end of input still counts as an answer; only end of input with nothing
    // typed returns empty.
    if (endOfInput && line.isEmpty())
        return std::nullopt;
    // Trimming also drops a carriage return left by CRLF input.
    return line.trimmed();
}

} // namespace

ConsolePrompts::ConsolePrompts(const QString &firmwareFile, bool assumeYes)
    : m_file(QFileInfo(firmwareFile).absoluteFilePath())
    , m_assumeYes(assumeYes)
{
}

bool ConsolePrompts::AskOkCancel(const QString &text, const QString &)
{
    if (m_assumeYes) {
        printLine(text);
        return true;
    }
    std::fprintf(stdout, "%s [Enter = OK, c = Cancel] ", text.toLocal8Bit().constData());
    std::fflush(stdout);
    const auto answer = readConsoleLine();
    std::fputc('\n', stdout);
    // Enter alone, "ok" or "y" in any case means OK; anything else, such as "yes", and the end of
    // input mean Cancel.
    return answer && (answer->isEmpty() || answer->toLower() == "ok" || answer->toLower() == "y");
}

void ConsolePrompts::TellOk(const QString &text, const QString &) { printLine(text); }

// Never asks: it always accepts, with the absolute path fixed at construction.
bool ConsolePrompts::ChooseFile(TOpenDialog &dialog)
{
    dialog.FileName = m_file;
    return true;
}

ConsoleProgress::ConsoleProgress()
    : m_terminal(::isatty(STDERR_FILENO))
{
}

QString ConsoleProgress::ProgressLine(qint64 done, qint64 total, double bytesPerSecond, qint64 secondsLeft)
{
    // Clamping keeps the bar at most full, and a zero total gives 0% instead of dividing by zero;
    // 512 of 2048 bytes gives 25%, and 25*30/100 = 7 of the 30 marks.
    const qint64 shown = std::min(done, total);
    const int percent = total > 0 ? int(shown * 100 / total) : 0;
    const int filled = percent * 30 / 100;
    return QStringLiteral("[%1%2] %3%  %4/%5 bytes  %6 B/s  %7 left")
        .arg(QString(filled, QLatin1Char('#')), QString(30 - filled, QLatin1Char('.')))
        .arg(percent, 3)
        .arg(shown)
        .arg(total)
        .arg(qint64(bytesPerSecond))
        .arg(FormatMinSec(long(secondsLeft)).trimmed());
}

void ConsoleProgress::UpdateDisplay(bool first, bool last)
{
    TransferValues *p = protocol();
    if (!p)
        return;
    if (first)
        m_lastLine.invalidate();
    // Converts ticks to seconds at 18.2 a second; the rate stays 0 until some time has passed.
    const double seconds = p->ElapsedTicks() / 18.2;
    const double rate = seconds > 0 ? p->BytesTransferred() / seconds : 0.0;
    const QString line = ProgressLine(p->BytesTransferred(), p->FileLength(), rate,
                                      p->EstimateTransferSecs(p->BytesRemaining()));
    if (last) {
        // The final state, once, ending the bar's line.
        if (m_terminal)
            std::fprintf(stderr, "\r%s\n", line.toLocal8Bit().constData());
        else if (p->BytesTransferred() > 0)
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        m_drawn = false;
    } else if (m_terminal) {
        std::fprintf(stderr, "\r%s", line.toLocal8Bit().constData());
        m_drawn = true;
    } else if (p->FileLength() > 0 && (!m_lastLine.isValid() || m_lastLine.elapsed() >= 5000)) {
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        m_lastLine.start();
    }
    std::fflush(stderr);
}

} // namespace vx
