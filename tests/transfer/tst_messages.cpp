/*
 * Data-driven Qt tests that check the program's text lookups for error codes, status codes,
 * protocol and block-check names, and minute-second times. Each `_data` slot fills a table of
 * rows, and the slot of the same name without the suffix fetches each row's columns and compares.
 * Error texts are checked through `ErrorMsg` and also through the text an `EAPDException` built
 * from the same code carries, so both must agree.
 */
#include "core/messages.h"
#include "core/apdexception.h"

#include <QtTest>

#include <cerrno>

using namespace vx;

class TestMessages : public QObject {
    Q_OBJECT
private slots:
    void errorMsg_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("file not found") << -2 << "File not found";
        QTest::newRow("too many errors") << -6008 << "Too many errors during protocol";
        QTest::newRow("bad port") << -2001 << "ie_BadId - Specified comport doesn't exist";
        QTest::newRow("port busy") << -2008 << "ie_Open - device already open";
        QTest::newRow("no port chosen") << -2011 << "The ComNumber property of the TApdComPort has not been set";
        QTest::newRow("output full") << -3006 << "Output buffer too small for block";
        QTest::newRow("empty start") << -5501 << "Start string is empty";
        // A positive code also finds a text here, so the table does not hold only negative codes.
        QTest::newRow("positive code") << 6006 << "Fatal time out";
        QTest::newRow("no port component") << -1005 << "ComPort component not assigned";
        QTest::newRow("closed at start") << -103 << "File/device not open";
    }
    void errorMsg()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(ErrorMsg(code), text);
        // The exception must carry exactly the text `ErrorMsg` gives for its code.
        QCOMPARE(EAPDException(code).text(), text);
    }

    // Here the table's file-error numbers are another system's: a negated
    // errno reads as this system describes it, while the codes the program
    // raises itself keep their texts.
    void errorMsgOfSystemErrors_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("EIO") << -EIO << "Input/output error";
        QTest::newRow("ENOEXEC") << -ENOEXEC << "Exec format error";
        QTest::newRow("EINTR") << -EINTR << "Interrupted system call";
        QTest::newRow("ESRCH") << -ESRCH << "No such process";
        // -ENOENT is a negated errno, yet it keeps the program's own text rather than the
        // system's.
        QTest::newRow("ENOENT: the program's own missing file") << -ENOENT << "File not found";
        // 150 is no errno here, so the table's text stands.
        QTest::newRow("no errno of that number") << -150 << "Disk is write-protected";
        QTest::newRow("OK") << 0 << "OK";
    }

    void errorMsgOfSystemErrors()
    {
#ifdef Q_OS_WIN
        // On Windows the table's file errors already are the system's texts, so the errno rows
        // would not differ.
        QSKIP("the table's file errors are this system's own");
#endif
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(ErrorMsg(code), text);
    }

    void errorMsgFallsBackToSystemTextOnOneLine()
    {
        // A code outside the table falls back to the system's text, which must be non-empty, hold
        // no double spaces and no control characters, so it fits on one line.
        const QString text = ErrorMsg(-13); // not in the table
        QVERIFY(!text.isEmpty());
        QVERIFY(!text.contains(QLatin1String("  ")));
        for (QChar c : text)
            QVERIFY(c.unicode() >= 32);
        // A code known neither to the table nor to the system gives an empty string.
        QVERIFY(ErrorMsg(-99999).isEmpty());
    }

    void statusMsg()
    {
        QCOMPARE(StatusMsg(4701), QString("Protocol handshaking in progress"));
        // The trailing space belongs to the expected text and must be kept.
        QCOMPARE(StatusMsg(4707), QString("File skipped "));
        QCOMPARE(StatusMsg(4714), QString("At end of file"));
        QVERIFY(StatusMsg(4724).isEmpty());
        // 6006 has an error text but no status text.
        QVERIFY(StatusMsg(6006).isEmpty());
    }

    void displayNames()
    {
        QCOMPARE(ProtocolName(3), QString("Xmodem1K"));
        QCOMPARE(ProtocolName(10), QString("B+"));
        QCOMPARE(ProtocolName(11), QString("None"));
        QCOMPARE(CheckNameString(3), QString("Crc16"));
        QCOMPARE(CheckNameString(1), QString("Checksum"));
        QCOMPARE(CheckNameString(9), QString("No check"));
    }

    void formatMinSec_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        // Minutes are right-aligned in three characters with seconds in two, so 65 s is 1 minute 5
        // seconds, "  1:05".
        QTest::newRow("zero") << 0 << "  0:00";
        QTest::newRow("65 s") << 65 << "  1:05";
        QTest::newRow("75 s") << 75 << "  1:15";
        // 100 minutes fill all three characters, so no padding is added.
        QTest::newRow("6000 s, no padding") << 6000 << "100:00";
    }
    void formatMinSec()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(FormatMinSec(seconds), text);
    }
};

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
