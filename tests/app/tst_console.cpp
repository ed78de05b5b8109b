// The console side of batch mode: the transfer's progress as a terminal shows
// it and as a log keeps it, and how a run that throws ends.

#include "console/batch.h"
#include "console/consoleprompts.h"

#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using namespace vx;

namespace {

// The values a status display reads, set by the test.
class FakeTransfer : public TransferValues {
public:
    qint32 length = 0;
    qint32 done = 0;
    qint32 ticks = 0;
    int ProtocolType() const override { return 0; }
    int BlockCheckMethod() const override { return 0; }
    QString FileName() const override { return QStringLiteral("/tmp/image.chk"); }
    qint32 FileLength() const override { return length; }
    qint32 BlockLength() const override { return 1024; }
    qint32 BytesTransferred() const override { return done; }
    qint32 BytesRemaining() const override { return length - done; }
    qint32 BlockErrors() const override { return 0; }
    qint32 TotalErrors() const override { return 0; }
    qint32 ElapsedTicks() const override { return ticks; }
    qint32 InitialPosition() const override { return 0; }
    qint32 ActualBPS() const override { return 0; }
    qint32 KermitWindowsUsed() const override { return 0; }
    int ProtocolStatus() const override { return 0; }
    // Far off the real pace, so a line that used it would show.
    qint32 EstimateTransferSecs(qint32) const override { return 999; }
    void CancelProtocol() override {}
};

// A terminal the progress draws on, and what it shows: carriage returns go
// back to the start of the line, new lines start the next; trailing blanks
// do not show.
class Terminal {
public:
    Terminal()
    {
        int slave = -1;
        if (::openpty(&m_master, &slave, nullptr, nullptr, nullptr) == 0) {
            ::fcntl(m_master, F_SETFL, O_NONBLOCK);
            m_file = ::fdopen(slave, "w");
        }
    }
    ~Terminal()
    {
        if (m_file)
            std::fclose(m_file);
        ::close(m_master);
    }
    std::FILE *file() const { return m_file; }
    QStringList screen()
    {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_master, buffer, sizeof buffer)) > 0)
            m_bytes.append(buffer, int(n));
        QStringList lines{QString()};
        int column = 0;
        for (const char c : std::as_const(m_bytes)) {
            if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                lines.append(QString());
                column = 0;
            } else {
                QString &line = lines.last();
                if (column < line.size())
                    line[column] = QLatin1Char(c);
                else
                    line.append(QLatin1Char(c));
                ++column;
            }
        }
        for (QString &line : lines) {
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
        }
        return lines;
    }

private:
    int m_master = -1;
    std::FILE *m_file = nullptr;
    QByteArray m_bytes;
};

QString readAll(std::FILE *file)
{
    std::fflush(file);
    std::rewind(file);
    QByteArray text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, qsizetype(n));
    return QString::fromLocal8Bit(text);
}

} // namespace

class TestConsole : public QObject {
    Q_OBJECT

private slots:
    void progressLineFitsTheConsole_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("rate");
        QTest::newRow("empty") << qint64(0) << qint64(0) << 0.0;
        QTest::newRow("one byte, slow") << qint64(0) << qint64(1) << 0.001;
        QTest::newRow("96 KiB at 115200") << qint64(50000) << qint64(96 * 1024) << 11250.0;
        QTest::newRow("just below a unit") << qint64(1048575) << qint64(1048575) << 1048575.9;
        QTest::newRow("largest image") << qint64(1) << qint64(0x7fffffff) << 1.0;
        QTest::newRow("largest image, fast") << qint64(0x7ffffffe) << qint64(0x7fffffff) << 1e15;
        QTest::newRow("beyond any image") << qint64(0) << qint64(0x7fffffffffffffff) << 0.5;
    }
    void progressLineFitsTheConsole()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(double, rate);
        const QString line = ConsoleProgress::ProgressLine(done, total, rate);
        QVERIFY2(line.size() <= ConsoleProgress::kMaxWidth, qPrintable(line));
    }

    // On a terminal: nothing before the transfer knows its file, the time
    // left from the rate measured so far, no stale characters when the line
    // gets shorter, and the measured rate still shown at 100 %.
    void barOnATerminal()
    {
        Terminal terminal;
        QVERIFY(terminal.file());
        FakeTransfer transfer;
        ConsoleProgress progress(terminal.file());
        progress.setProtocol(&transfer);

        progress.UpdateDisplay(true, false); // waiting for the unit to start
        QCOMPARE(terminal.screen(), QStringList{""});

        transfer.length = 96 * 1024;
        transfer.done = 50 * 1024;
        transfer.ticks = 91; // 5 s
        progress.UpdateDisplay(false, false);
        QCOMPARE(terminal.screen(),
                 QStringList{"[##########..........]  52%  50.0/96.0 KiB  10.0 KiB/s  0:05 left"});

        // The unit slows down: the rate so far drops, and so does the line's length.
        transfer.done = 60 * 1024;
        transfer.ticks = 900; // 49.5 s
        progress.UpdateDisplay(false, false);
        QCOMPARE(terminal.screen(),
                 QStringList{"[############........]  62%  60.0/96.0 KiB  1.2 KiB/s  0:30 left"});

        // The final report's elapsed time is stale: the rate is timed on.
        transfer.done = 96 * 1024;
        progress.UpdateDisplay(false, true);
        QCOMPARE(terminal.screen(),
                 (QStringList{"[####################] 100%  96.0/96.0 KiB  1.9 KiB/s  0:00 left", ""}));
    }

    // Into a file or a pipe: a line now and then, none before the transfer
    // knows its file, and the final one.
    void linesIntoALog()
    {
        std::FILE *log = std::tmpfile();
        QVERIFY(log);
        FakeTransfer transfer;
        ConsoleProgress progress(log);
        progress.setProtocol(&transfer);
        progress.UpdateDisplay(true, false);
        progress.UpdateDisplay(false, false);
        transfer.length = 2048;
        progress.UpdateDisplay(false, false);
        transfer.done = 1024;
        transfer.ticks = 36; // 2 s
        progress.UpdateDisplay(false, false); // within the few seconds between lines
        transfer.done = 2048;
        progress.UpdateDisplay(false, true);
        QCOMPARE(readAll(log), QString("[....................]   0%  0.0/2.0 KiB\n"
                                       "[####################] 100%  2.0/2.0 KiB  1.0 KiB/s  0:00 left\n"));
        std::fclose(log);
    }

    // Reported progress (--json): nothing before the transfer knows its
    // file, and never more bytes than the file has, though the last block
    // is filled up beyond its end.
    void reportsKeepWithinTheFile()
    {
        FakeTransfer transfer;
        ConsoleProgress progress;
        QList<QPair<qint64, qint64>> reports;
        progress.setReporter([&](qint64 done, qint64 total, double) { reports.append({done, total}); });
        progress.setProtocol(&transfer);
        progress.UpdateDisplay(true, false);
        QVERIFY(reports.isEmpty());
        transfer.length = 2000;
        transfer.done = 2048;
        transfer.ticks = 18;
        progress.UpdateDisplay(false, true);
        QCOMPARE(reports, (QList<QPair<qint64, qint64>>{{2000, 2000}}));
    }

    // An exception that escapes a run on the console is a failed run, never
    // a success, and says what it was.
    void anEscapingExceptionFailsTheRun()
    {
        std::FILE *capture = std::tmpfile();
        QVERIFY(capture);
        std::fflush(stderr);
        const int savedErr = ::dup(STDERR_FILENO);
        ::dup2(::fileno(capture), STDERR_FILENO);
        const int code = RunOnConsole([]() -> int { throw std::runtime_error("cannot create the signal pipe"); });
        std::fflush(stderr);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedErr);
        QCOMPARE(code, int(BatchStepFailed));
        QCOMPARE(readAll(capture), QString("vxupgrade: cannot create the signal pipe\n"));
        std::fclose(capture);
    }
};

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
