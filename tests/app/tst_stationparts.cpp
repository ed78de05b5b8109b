// The station's parts that need no child: a port's account of its child's
// JSON lines and of its death, the summary, and the checks of the options.

#include "console/station.h"
#include "settings/inifilestore.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

using namespace vx;

namespace {

// Parses a JSON text into an object; malformed text or a non-object document gives an empty
// QJsonObject, so a typo in a fixture shows up as a line the port ignores or misreads rather than
// as a parse error.
QJsonObject entry(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// A port that has been through one unit: the child's lines, then its end.
UnitResult oneUnit(StationPort &port, const QList<QByteArray> &lines, const QString &death = {},
                   bool noUnitIfWaiting = false, double seconds = 12.34)
{
    // The unit is begun before any line is taken, so the port judges only this unit's lines;
    // nextUnitStartsAfresh relies on this to see that a second unit forgets the first one's
    // family.
    port.beginUnit();
    for (const QByteArray &line : lines)
        port.take(QJsonDocument::fromJson(line).object());
    // An empty death means the child ended without the station reporting a death; the default
    // 12.34 seconds is used wherever a test does not look at timings.
    return port.endUnit(death, seconds, noUnitIfWaiting);
}

// Names the family and speed of the link, which later results and summaries show in their Family
// column.
const QByteArray kLinked = R"({"type":"linked","family":"Series 47300C","baud":115200})";
// A success has a null step and an empty text; the summary's JSON later turns that empty text into
// null.
const QByteArray kFlashed = R"({"type":"result","outcome":"flashed","step":null,"text":"","exit":0,"family":"Series 47300C"})";
// A failure carries its step and the child's full text, which the table shows in place of the word
// flashed.
const QByteArray kChecksum = R"({"type":"result","outcome":"failed","step":"verify",)"
                             R"("text":"Upgrade stopped during the checksum verification: /i.chk failed checksum",)"
                             R"("exit":1,"family":"Series 47300C"})";

} // namespace

class TestStationParts : public QObject {
    Q_OBJECT
private slots:
    void labels_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("label");
        // A bare number is shown as a COM label, and a leading zero is dropped, so "03" and "3"
        // name the same port.
        QTest::newRow("number") << "3" << "COM 3";
        QTest::newRow("number with a leading zero") << "03" << "COM 3";
        // Anything that is not a number, such as a device path, is shown unchanged.
        QTest::newRow("device path") << "/dev/ttyUSB1" << "/dev/ttyUSB1";
    }
    void labels()
    {
        QFETCH(QString, port);
        QFETCH(QString, label);
        QCOMPARE(StationPort::labelFor(port), label);
    }

    // What each way a child can end leaves as the unit's result.
    void unitResults_data()
    {
        // The lines the child printed for one unit, fed in order.
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QString>("death");
        // When true, a unit that never got past waiting for a device is not counted at all.
        QTest::addColumn<bool>("noUnitIfWaiting");
        QTest::addColumn<bool>("flashed");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("family");
        // Whether the unit enters the port's results; unitResults checks this against the size of
        // results().
        QTest::addColumn<bool>("counted");
        // The status a loop prints while it waits for the next device to be switched on.
        const QByteArray waiting = R"({"type":"status","text":"Please Turn-On Vantorix device..."})";
        // The child's answer to an interrupt, with a null family because no device linked.
        const QByteArray interrupted =
            R"({"type":"result","outcome":"failed","step":"interrupted","text":"Ctrl+C","exit":1,"family":null})";
        QTest::newRow("flashed") << QList<QByteArray>{kLinked, kFlashed} << "" << false << true << "" << ""
                                 << "Series 47300C" << true;
        // The step and text of a failed result pass through to the unit's result unchanged.
        QTest::newRow("checksum rejected") << QList<QByteArray>{kLinked, kChecksum} << "" << false << false << "verify"
                                           << "Upgrade stopped during the checksum verification: /i.chk failed checksum"
                                           << "Series 47300C" << true;
        // A result printed before the child died stands.
        QTest::newRow("killed after its result") << QList<QByteArray>{kLinked, kFlashed}
                                                 << "the child process was killed by signal 9" << false << true << ""
                                                 << "" << "Series 47300C" << true;
        // No result line came, so the death text becomes the result's text and its step is
        // "process"; the family still comes from the linked line.
        QTest::newRow("killed in the transfer")
            << QList<QByteArray>{kLinked, R"({"type":"progress","bytes":1024,"total":4096,"cps":11000,"left":1})"}
            << "the child process was killed by signal 9" << false << false << "process"
            << "the child process was killed by signal 9" << "Series 47300C" << true;
        // No linked line gives an empty family, and the last error line is appended to the death
        // text in parentheses.
        QTest::newRow("died after an error")
            << QList<QByteArray>{R"({"type":"error","text":"ie_Open - cannot open"})"}
            << "the child process ended with exit status 134 without a result" << false << false << "process"
            << "the child process ended with exit status 134 without a result (its last error: ie_Open - cannot open)"
            << "" << true;
        // Only a waiting status came before the interrupt, so with noUnitIfWaiting the unit is not
        // counted and results stay empty.
        QTest::newRow("loop ended while waiting for a unit") << QList<QByteArray>{waiting, interrupted} << "" << true
                                                             << false << "interrupted" << "Ctrl+C" << "" << false;
        // Once a device linked, the same interrupt is counted as a failed unit even in a loop.
        QTest::newRow("loop ended while flashing a unit") << QList<QByteArray>{waiting, kLinked, interrupted} << ""
                                                          << true << false << "interrupted" << "Ctrl+C"
                                                          << "Series 47300C" << true;
        // Without noUnitIfWaiting, an interrupt while waiting still counts as a failed unit.
        QTest::newRow("ended while waiting, not in a loop") << QList<QByteArray>{waiting, interrupted} << "" << false
                                                            << false << "interrupted" << "Ctrl+C" << "" << true;
    }
    void unitResults()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QString, death);
        QFETCH(bool, noUnitIfWaiting);
        StationPort port(QStringLiteral("3"));
        const UnitResult result = oneUnit(port, lines, death, noUnitIfWaiting);
        QTEST(result.flashed, "flashed");
        QTEST(result.step, "step");
        QTEST(result.text, "text");
        QTEST(result.family, "family");
        QTEST(result.counted, "counted");
        // A counted unit adds exactly one entry to results; an uncounted one adds none.
        QCOMPARE(port.results().size(), result.counted ? 1 : 0);
    }

    // A unit's lines do not carry over into the next one's result.
    void nextUnitStartsAfresh()
    {
        StationPort port(QStringLiteral("/dev/ttyUSB1"));
        QVERIFY(oneUnit(port, {kLinked, kFlashed}).flashed);
        // A unit with no lines and only a death fails, and its empty family shows that the first
        // unit's kLinked line did not carry over.
        const UnitResult second = oneUnit(port, {}, QStringLiteral("the child process was killed by signal 15"));
        QVERIFY(!second.flashed);
        QCOMPARE(second.family, QString());
        // unit() counts units begun on this port, here two, while flashed() and failed() tally
        // their outcomes one each.
        QCOMPARE(port.unit(), 2);
        QCOMPARE(port.flashed(), 1);
        QCOMPARE(port.failed(), 1);
    }

    void progressBecomesTheLine()
    {
        StationPort port(QStringLiteral("3"));
        port.beginUnit();
        // A status line replaces the port's state line word for word.
        port.take(entry(R"({"type":"status","text":"Starting Xmodem-1K download of /i.chk"})"));
        QCOMPARE(port.state(), QStringLiteral("Starting Xmodem-1K download of /i.chk"));
        // Progress replaces the status with a bar of 20 marks: 2048 of 4096 bytes is 50 percent,
        // so 10 marks; 11264 cps over 1024 is 11.0 KiB/s, and 0.2 seconds left is shown as 0:01.
        port.take(entry(R"({"type":"progress","bytes":2048,"total":4096,"cps":11264,"left":0.2})"));
        QCOMPARE(port.state(), QStringLiteral("[##########..........]  50%  2.0/4.0 KiB  11.0 KiB/s  0:01 left"));
    }

    void summaries()
    {
        // The ports are held by value in a QList, so each oneUnit call below works on the element
        // in the list.
        QList<StationPort> ports{StationPort(QStringLiteral("3")), StationPort(QStringLiteral("/dev/ttyUSB1")),
                                 StationPort(QStringLiteral("12"))};
        // 9.96 seconds appears as 10.0 in the table and 0.25 as 0.3, rounded to one decimal, while
        // the JSON keeps 9.96 as given.
        oneUnit(ports[0], {kLinked, kFlashed}, {}, false, 9.96);
        oneUnit(ports[1], {kLinked, kChecksum}, {}, false, 10.5);
        oneUnit(ports[2], {}, QStringLiteral("the child process was killed by signal 9"), false, 0.25);
        // Columns are padded to their widest entry plus two spaces; a port with no linked line
        // shows "-" for its family, and the killed unit's text is prefixed by its step "process".
        QCOMPARE(SummaryTable(ports, false),
                 (QStringList{"Port          Family         Seconds  Result",
                              "COM 3         Series 47300C  10.0     flashed",
                              "/dev/ttyUSB1  Series 47300C  10.5     Upgrade stopped during the checksum verification: "
                              "/i.chk failed checksum",
                              "COM 12        -              0.3      process: the child process was killed by signal 9"}));
        // One failed port is enough for exit code 1.
        QCOMPARE(StationExitCode(ports, false), 1);
        // The killed port is dropped, so the JSON below covers only the flashed and the checksum
        // ports.
        ports.removeLast();
        // The exit code is passed in and copied into the entry's "exit" field; the compact output
        // lists keys in sorted order, and the success's empty text comes out as null.
        const QJsonObject json = SummaryEntry(ports, false, 1);
        QCOMPARE(QJsonDocument(json).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"exit":1,"ports":[)"
                            R"({"family":"Series 47300C","outcome":"flashed","port":"3","seconds":9.96,"step":null,"text":null},)"
                            R"({"family":"Series 47300C","outcome":"failed","port":"/dev/ttyUSB1","seconds":10.5,)"
                            R"("step":"verify","text":"Upgrade stopped during the checksum verification: /i.chk failed checksum"}],)"
                            R"("type":"summary"})"));

        // A second unit on the /dev/ttyUSB1 port flashes, so that port now has one flashed and one
        // failed unit.
        oneUnit(ports[1], {kLinked, kFlashed});
        // In a loop the table counts outcomes per port, and Last failure names the failing unit by
        // its number, here unit 1, before its text.
        QCOMPARE(SummaryTable(ports, true),
                 (QStringList{"Port          Family         Flashed  Failed  Last failure",
                              "COM 3         Series 47300C  1        0       -",
                              "/dev/ttyUSB1  Series 47300C  1        1       unit 1, Upgrade stopped during the checksum "
                              "verification: /i.chk failed checksum"}));
        // A loop still exits with 1 when any unit on any port failed, even if a later unit on that
        // port flashed.
        QCOMPARE(StationExitCode(ports, true), 1);
        // The loop's JSON gives only the counts per port, with no family, seconds or text.
        QCOMPARE(QJsonDocument(SummaryEntry(ports, true, 1)).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"exit":1,"ports":[{"failed":0,"flashed":1,"port":"3"},)"
                            R"({"failed":1,"flashed":1,"port":"/dev/ttyUSB1"}],"type":"summary"})"));
    }

    void exitCodes_data()
    {
        QTest::addColumn<QList<QByteArray>>("results"); // one unit each, on one port
        QTest::addColumn<bool>("loop");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("all flashed") << QList<QByteArray>{kFlashed, kFlashed} << false << 0;
        QTest::newRow("one failed") << QList<QByteArray>{kFlashed, kChecksum} << false << 1;
        QTest::newRow("loop, all flashed") << QList<QByteArray>{kFlashed, kFlashed} << true << 0;
        QTest::newRow("loop, one failed") << QList<QByteArray>{kChecksum, kFlashed} << true << 1;
        // A loop that saw no unit at all exits with 0.
        QTest::newRow("loop, no unit came") << QList<QByteArray>{} << true << 0;
    }
    void exitCodes()
    {
        QFETCH(QList<QByteArray>, results);
        QFETCH(bool, loop);
        QList<StationPort> ports;
        // In a loop every result is a further unit on port "1"; otherwise each result gets its own
        // port, named "1", "2" and so on in turn.
        if (loop) {
            ports.append(StationPort(QStringLiteral("1")));
            for (const QByteArray &result : results)
                oneUnit(ports[0], {kLinked, result});
        } else {
            for (const QByteArray &result : results) {
                ports.append(StationPort(QString::number(ports.size() + 1)));
                oneUnit(ports.last(), {kLinked, result});
            }
        }
        QTEST(StationExitCode(ports, loop), "exitCode");
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("loop");
        QTest::addColumn<QString>("linkTimeout");
        // "good", "empty", "missing" or "none" (not given); a second, .bic
        // image after a comma is missing
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("error");
        // Two distinct ports; several ports are allowed only together with --yes.
        const QStringList two{"1", "/dev/ttyUSB1"};
        // An empty expected error means the options pass all checks.
        QTest::newRow("sound") << two << true << false << "30" << "good" << "";
        QTest::newRow("sound loop") << QStringList{"1"} << true << true << "" << "good" << "";
        QTest::newRow("several ports without --yes") << two << false << false << "" << "good"
                                                     << "several ports need --yes: their questions cannot be asked on one console";
        QTest::newRow("loop without --yes") << QStringList{"1"} << false << true << "" << "good"
                                            << "--loop needs --yes: no questions are asked between units";
        QTest::newRow("loop with a link timeout") << QStringList{"1"} << true << true << "30" << "good"
                                                  << "--link-timeout does not apply with --loop, which waits for each unit without a bound";
        QTest::newRow("bad link timeout") << two << true << false << "soon" << "good"
                                          << "--link-timeout soon: not a number of seconds";
        QTest::newRow("negative link timeout") << two << true << false << "-1" << "good"
                                               << "--link-timeout -1: not 0 or more seconds";
        // An empty port list is reported before the image is looked at.
        QTest::newRow("no port") << QStringList{} << true << false << "" << "good" << "--port missing";
        QTest::newRow("no image") << two << true << false << "" << "none" << "--file missing";
        // "3" and "03" share the label COM 3, and the message names the port by its label.
        QTest::newRow("same port twice") << QStringList{"3", "/dev/ttyUSB1", "03"} << true << false << "" << "good"
                                         << "COM 3 is given twice";
        // The ini file beside the program maps port 3 to DEV; LINK leads to DEV.
        QTest::newRow("a port number and the device it maps") << QStringList{"3", "DEV"} << true << false << "" << "good"
                                                              << "COM 3 is given twice, also as DEV";
        QTest::newRow("a link and the device it leads to") << QStringList{"DEV", "LINK"} << true << false << "" << "good"
                                                           << "DEV is given twice, also as LINK";
        QTest::newRow("same path twice") << QStringList{"/dev/ttyUSB1", "/dev/ttyUSB1"} << true << false << "" << "good"
                                         << "/dev/ttyUSB1 is given twice";
        // Port numbers must lie between 1 and 50; 51 is the first value rejected.
        QTest::newRow("port number out of range") << QStringList{"1", "51"} << true << false << "" << "good"
                                                  << "port number 51 is outside 1 to 50";
        QTest::newRow("missing image") << two << true << false << "" << "missing"
                                       << "cannot read the firmware image 'IMAGE'";
        QTest::newRow("empty image") << two << true << false << "" << "empty" << "the firmware image 'IMAGE' is empty";
        // Two images are given, but only the .chk one is written, so the .bic one cannot be read.
        QTest::newRow("second image missing") << two << true << false << "" << "good, missing"
                                              << "cannot read the firmware image 'BIC'";
    }
    void usageErrors()
    {
        QFETCH(QStringList, ports);
        QFETCH(bool, yes);
        QFETCH(bool, loop);
        QFETCH(QString, linkTimeout);
        QFETCH(QString, image);
        QFETCH(QString, error);
        // Everything the test writes lives in this directory, which is removed when the test
        // function returns.
        QTemporaryDir dir;
        // "device" is a plain file standing for a serial device, and "link" is a link that leads
        // to it.
        const QString device = dir.filePath("device"), link = dir.filePath("link");
        QFile ini(dir.filePath("VXUpgrade.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The ini file's [Ports] section maps COM3 to the device file, so port 3 and DEV resolve
        // to the same place.
        ini.write("[Ports]\nCOM3=" + device.toLocal8Bit() + "\n");
        ini.close();
        QFile deviceFile(device);
        // Opening for writing creates the device file, so it exists before the link to it is made.
        QVERIFY(deviceFile.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(device, link));
        // Only entries that are exactly DEV or LINK are replaced, because of the anchors; other
        // ports are left as given.
        ports.replaceInStrings(QRegularExpression("^DEV$"), device).replaceInStrings(QRegularExpression("^LINK$"), link);
        // The expected message is rewritten the same way, so it names the real temporary paths.
        error.replace("DEV", device).replace("LINK", link);
        // The ini store reads VXUpgrade.ini from the temporary directory; the scope guard puts
        // back the empty default even when a failing check returns early.
        TOvcIniFileStore::setDefaultDirectory(dir.path());
        const auto restore = qScopeGuard([] { TOvcIniFileStore::setDefaultDirectory(QString()); });
        StationOptions options;
        options.ports = ports;
        options.assumeYes = yes;
        options.loop = loop;
        options.linkTimeout = linkTimeout;
        const QString chk = dir.filePath(QStringLiteral("image.chk")), bic = dir.filePath(QStringLiteral("image.bic"));
        // "good, missing" splits into two kinds: the first describes the .chk file, and the second
        // only makes a .bic path be given.
        const QStringList kinds = image.split(QStringLiteral(", "));
        // "none" leaves the file list empty, which gives "--file missing".
        if (image != QLatin1String("none"))
            options.files = kinds.size() == 1 ? QStringList{chk} : QStringList{chk, bic};
        // "missing" writes no .chk file, "empty" creates it with zero bytes, and "good" writes
        // eight bytes into it.
        if (kinds[0] == QLatin1String("good") || kinds[0] == QLatin1String("empty")) {
            QFile file(chk);
            QVERIFY(file.open(QIODevice::WriteOnly));
            if (kinds[0] == QLatin1String("good"))
                file.write("firmware");
        }
        // The IMAGE and BIC placeholders become the two image paths before the comparison.
        QCOMPARE(StationUsageError(options), error.replace(QLatin1String("IMAGE"), chk).replace(QLatin1String("BIC"), bic));
    }
};

// A main without a GUI application, since none of these checks shows a window.
QTEST_GUILESS_MAIN(TestStationParts)
#include "tst_stationparts.moc"
