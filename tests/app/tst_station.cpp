// Station mode as a process: several virtual instruments upgraded at once,
// a child killed in the middle, units one after another in loop mode, ports
// no child can use, and the arguments refused before anything starts.

#include "processes.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The child processes of `parent` whose command line holds `word`.
QList<qint64> childrenWith(qint64 parent, const QString &word)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
            continue;
        // pid (name) state ppid ...: the name may hold blanks, the rest not.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == parent && command.readAll().split('\0').contains(word.toLocal8Bit()))
            found << pid;
    }
    return found;
}

// Each port's result entries, in their order.
QMap<QString, QList<QJsonObject>> resultsByPort(const QList<QJsonObject> &entries)
{
    QMap<QString, QList<QJsonObject>> results;
    for (const QJsonObject &entry : entries) {
        if (entry.value("type") == "result")
            results[entry.value("port").toString()] << entry;
    }
    return results;
}

// Ports no child can use, kept so while the object lives: a device path that
// does not exist, a pseudo-terminal another program holds, one only its owner
// (root) may open.
class UnusablePorts {
public:
    ~UnusablePorts()
    {
        if (m_holder.state() != QProcess::NotRunning) {
            m_holder.kill();
            m_holder.waitForFinished();
        }
        for (int fd : m_fds)
            ::close(fd);
    }
    // The port's path, empty when it could not be made.
    QString add(const QString &kind)
    {
        if (kind == "missing")
            return QStringLiteral("/dev/nonexistent-port-%1").arg(++m_missing);
        const QString path = openPty();
        if (path.isEmpty())
            return {};
        if (kind == "busy") {
            m_holder.start("flock", {"-n", path, "sh", "-c", "echo locked; exec sleep 60"});
            return m_holder.waitForReadyRead(10000) ? path : QString();
        }
        return ::chmod(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
    }

private:
    QString openPty()
    {
        int master = -1, slave = -1;
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return {};
        m_fds << master << slave;
        return QString::fromLocal8Bit(name);
    }

    QProcess m_holder; // the one program holding a busy port
    QList<int> m_fds;
    int m_missing = 0;
};

} // namespace

class TestStation : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_image;
    QString m_bigImage;
    QString m_bicImage; // the 5180C image beside the 47300C's m_image

    QStringList unitArguments(const QString &image) const
    {
        return {"--family", "47300c", "--image", image, "--beacons", "1"};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_image = m_dir.filePath(QStringLiteral("image.chk"));
        m_bigImage = m_dir.filePath(QStringLiteral("big.chk"));
        QVERIFY(writeFile(m_image, randomBytes(5000)));
        QVERIFY(writeFile(m_bigImage, randomBytes(100 * 1024)));
        m_bicImage = m_dir.filePath(QStringLiteral("image.bic"));
        QVERIFY(writeFile(m_bicImage, randomBytes(3000)));
        QVERIFY(QDir(m_dir.path()).mkdir("runtime"));
        // The children's lock files, kept out of the system's folder.
        QVERIFY(QDir(m_dir.path()).mkdir("locks"));
        qputenv("VXUPGRADE_LOCK_DIR", QFile::encodeName(m_dir.filePath("locks")));
        QVERIFY(QFile::setPermissions(m_dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Two good units and one that rejects the checksum, all at once: every
    // line names its port, the summary has each port's result, and each unit
    // received the image once, whole.
    void threePortsAtOnce()
    {
        Instrument good1(unitArguments(m_image));
        Instrument good2(unitArguments(m_image));
        Instrument rejecting(unitArguments(m_image) + QStringList{"--verify-reply", "ERR"});
        const QStringList ports{good1.path(), good2.path(), rejecting.path()};
        QVERIFY(!ports.contains(QString()));
        Program run({"--batch", "--port", ports[0], "--port", ports[1], "--port", ports[2], "--file", m_image, "--yes"},
                    m_dir.path());
        QCOMPARE(run.finish(), 1);

        const QStringList lines = run.lines();
        QVERIFY2(lines.size() > 4, qPrintable(run.out));
        const QStringList summary = lines.mid(lines.size() - 4);
        QVERIFY2(QRegularExpression("^Port +Family +Seconds +Result$").match(summary[0]).hasMatch(), qPrintable(run.out));
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(ports[i])
                                        + " +Series 47300C +[0-9]+\\.[0-9] +flashed$")
                         .match(summary[i + 1])
                         .hasMatch(),
                     qPrintable(run.out));
        }
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(ports[2]) + " +Series 47300C +[0-9]+\\.[0-9] +Upgrade stopped during the checksum verification: "
                                    + QRegularExpression::escape(m_image) + " failed checksum$")
                     .match(summary[3])
                     .hasMatch(),
                 qPrintable(run.out));
        // Before the summary and its blank line, every line starts with its port.
        for (const QString &line : lines.mid(0, lines.size() - 4)) {
            QVERIFY2(std::any_of(ports.cbegin(), ports.cend(), [&](const QString &p) { return line.startsWith(p + ": "); }),
                     qPrintable(line));
        }
        for (Helper *unit : {&good1, &good2})
            QVERIFY2(unit->finish().contains("1 download(s), image 5120 bytes, 0 block(s) rejected, 0 duplicate(s); "
                                             "verify OK, flash OK, 1 flash(es) confirmed"),
                     qPrintable(unit->finish()));
        QVERIFY2(rejecting.finish().contains("1 download(s), image 5120 bytes, 0 block(s) rejected, 0 duplicate(s); "
                                             "verify ERR, flash not asked"),
                 qPrintable(rejecting.finish()));
    }

    // A child killed in the middle of its transfer fails its own port only,
    // and says so; the station's JSON lines name each entry's port.
    void killedChildFailsItsPortOnly()
    {
        // In UTC, where an offset is most easily left out.
        qputenv("TZ", "UTC");
        const Cable cable;
        QVERIFY(!cable.unitEnd().isEmpty());
        Instrument slow(unitArguments(m_bigImage) + QStringList{"--device", cable.unitEnd()});
        Instrument good1(unitArguments(m_bigImage));
        Instrument good2(unitArguments(m_bigImage));
        const QString victim = cable.programEnd();
        const QStringList ports{good1.path(), victim, good2.path()};
        Program run({"--batch", "--port", ports[0], "--port", ports[1], "--port", ports[2], "--file", m_bigImage,
                     "--yes", "--json"},
                    m_dir.path());
        const auto victimSending = [&] {
            const QList<QJsonObject> entries = run.entries();
            return std::any_of(entries.cbegin(), entries.cend(), [&](const QJsonObject &e) {
                return e.value("type") == "progress" && e.value("port") == victim && e.value("bytes").toInteger() > 0;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(victimSending(), 60000);
        const QList<qint64> children = childrenWith(run.pid(), victim);
        QCOMPARE(children.size(), 1);
        // The killed child's lock file goes with it; the others' are theirs.
        QFile lock(m_dir.filePath("locks/LCK.." + victim.mid(5).replace('/', '_')));
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QCOMPARE(lock.readAll().trimmed().toLongLong(), children[0]);
        lock.close();
        QVERIFY(::kill(pid_t(children[0]), SIGKILL) == 0);
        QCOMPARE(run.finish(), 1);
        QVERIFY(!lock.exists());

        const QList<QJsonObject> entries = run.entries();
        // Every time, the station's own too, carries its offset from UTC as the children write it.
        const QRegularExpression time(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
        for (const QJsonObject &entry : entries)
            QVERIFY2(time.match(entry.value("time").toString()).hasMatch(), QJsonDocument(entry).toJson().constData());
        // Every entry but the summary names its port; the dialogue stays out without --trace.
        for (const QJsonObject &entry : entries.mid(0, entries.size() - 1)) {
            QVERIFY2(ports.contains(entry.value("port").toString()), QJsonDocument(entry).toJson().constData());
            QVERIFY(entry.value("type") != "wire");
        }
        const QJsonObject summary = entries.last();
        QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value("exit").toInt(), 1);
        const QJsonArray rows = summary.value("ports").toArray();
        QCOMPARE(rows.size(), 3);
        for (int i : {0, 2}) {
            QCOMPARE(rows[i].toObject().value("port").toString(), ports[i]);
            QCOMPARE(rows[i].toObject().value("outcome").toString(), QStringLiteral("flashed"));
        }
        const QJsonObject killed = rows[1].toObject();
        QCOMPARE(killed.value("port").toString(), victim);
        QCOMPARE(killed.value("outcome").toString(), QStringLiteral("failed"));
        QCOMPARE(killed.value("step").toString(), QStringLiteral("process"));
        QCOMPARE(killed.value("text").toString(), QStringLiteral("the child process was killed by signal 9"));
        QVERIFY(childrenWith(run.pid(), victim).isEmpty());
        for (Helper *unit : {&good1, &good2})
            QVERIFY2(unit->finish().contains("flash OK"), qPrintable(unit->finish()));
    }

    // A child stopped (SIGSTOP) while it waits for its unit still hears the
    // request to end, as the station heard it: the station ends instead of
    // waiting for it for ever.
    void stoppedChildHearsTheRequest_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("name");
        QTest::newRow("Ctrl+C") << SIGINT << "Ctrl+C";
        QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM";
        QTest::newRow("SIGHUP") << SIGHUP << "SIGHUP";
    }
    void stoppedChildHearsTheRequest()
    {
        QFETCH(int, number);
        QFETCH(QString, name);
        // The thread sanitizer runs a signal's handler only when the thread
        // next calls into the C library. The station, waiting in poll() with
        // no timer and its one child stopped, makes no such call: the
        // request is never seen (strace shows the signal arrive and no write
        // to the signal pipe). The other builds run the test.
        if (qEnvironmentVariable("TSAN_OPTIONS").contains(QLatin1String("suppressions")))
            QSKIP("the thread sanitizer defers signal handlers, and here nothing wakes the station");
        const Cable cable;
        QVERIFY(!cable.programEnd().isEmpty());
        const QString port = cable.programEnd();
        Program run({"--batch", "--loop", "--port", port, "--file", m_image, "--yes", "--json"}, m_dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("\"type\":\"status\""), 60000);
        const QList<qint64> children = childrenWith(run.pid(), port);
        QCOMPARE(children.size(), 1);
        QVERIFY(::kill(pid_t(children[0]), SIGSTOP) == 0);
        run.signal(number);
        QCOMPARE(run.finish(60000), 0);
        const QList<QJsonObject> entries = run.entries();
        QVERIFY2(entries.size() >= 2, qPrintable(run.out));
        // No unit came to the port: its wait ended, which is no unit.
        const QJsonObject waitEnd = entries[entries.size() - 2];
        QCOMPARE(waitEnd.value("type").toString(), QStringLiteral("wait"));
        QCOMPARE(waitEnd.value("outcome").toString(), QStringLiteral("no unit"));
        QVERIFY2(!waitEnd.contains("exit") && !waitEnd.contains("step"), qPrintable(run.out));
        QVERIFY2(waitEnd.value("text").toString().startsWith("Upgrade interrupted by " + name), qPrintable(run.out));
        QCOMPARE(entries.last().value("ports").toArray(),
                 (QJsonArray{QJsonObject{{"port", port}, {"flashed", 0}, {"failed", 0}}}));
    }

    // Loop mode: three units in a row on one port, then Ctrl+C while the
    // port waits for a fourth that never comes.
    void loopThreeUnits()
    {
        Instrument line(unitArguments(m_image) + QStringList{"--units", "3"});
        QVERIFY(!line.path().isEmpty());
        const QString log = m_dir.filePath(QStringLiteral("loop.log"));
        Program run({"--batch", "--loop", "--port", line.path(), "--file", m_image, "--yes", "--log", log},
                    m_dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(run.out.contains(line.path() + ": unit 3 flashed"), 120000);
        run.signal(SIGINT);
        QCOMPARE(run.finish(30000), 0);
        const QStringList lines = run.lines();
        QVERIFY2(lines.size() >= 2, qPrintable(run.out));
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{"Port" + QString(line.path().size() - 2, ' ') + "Family         Flashed  Failed  Last failure",
                              line.path() + "  Series 47300C  3        0       -"}));
        QVERIFY2(line.finish().contains("3 download(s)") && line.finish().contains("3 flash(es) confirmed"),
                 qPrintable(line.finish()));

        // The record: a start and a result per unit, each with its port and
        // unit; the wait for a fourth unit, ended by Ctrl+C, is no unit.
        QFile record(log);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QStringList startsAndResults;
        int wire = 0;
        for (const QByteArray &text : record.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(text).object();
            const QString type = entry.value("type").toString();
            if (type == "wire" && entry.value("port") == line.path())
                ++wire;
            if (type == "start" || type == "result" || type == "wait") {
                QCOMPARE(entry.value("port").toString(), line.path());
                startsAndResults << QStringLiteral("%1 %2 %3").arg(entry.value("unit").toInt()).arg(type,
                                                                    entry.value("outcome").toString());
            }
        }
        // The dialogue is in the record, though not on the console.
        QVERIFY(wire > 0);
        QVERIFY2(!run.out.contains("E1"), qPrintable(run.out));
        QCOMPARE(startsAndResults, (QStringList{"1 start ", "1 result flashed", "2 start ", "2 result flashed",
                                                "3 start ", "3 result flashed", "4 start ", "4 wait no unit"}));
    }

    // Loop mode on ports no child can use: no unit ever came there, so each
    // child's end is a wait's, no unit's; the port leaves the loop and says
    // why, and a run with no other port ends by itself, failing. A child
    // started again there would fail the same way at once, for ever.
    void unusablePortsLeaveTheLoop_data()
    {
        QTest::addColumn<QStringList>("kinds");
        QTest::newRow("missing device") << QStringList{"missing"};
        QTest::newRow("busy") << QStringList{"busy"};
        QTest::newRow("no permission") << QStringList{"no permission"};
        QTest::newRow("missing and busy") << QStringList{"missing", "busy"};
    }
    void unusablePortsLeaveTheLoop()
    {
        QFETCH(QStringList, kinds);
        QStringList wrapper;
        if (kinds.contains("no permission")) {
            if (::geteuid() != 0)
                QSKIP("needs root to run the station as a user the port is closed to");
            // A sanitizer build's child would read its suppressions as that user,
            // from a folder the user may not reach.
            if (qEnvironmentVariable("TSAN_OPTIONS").contains(QLatin1String("suppressions")))
                QSKIP("the thread sanitizer's suppressions are not for another user to read");
            // The user must reach the program: a checkout in a folder closed
            // to others (such as one made by mktemp -d) cannot run this row.
            for (QDir dir = QFileInfo(QStringLiteral(VXUPGRADE_EXE)).absoluteDir(); !dir.isRoot(); dir.cdUp()) {
                if (!(QFileInfo(dir.path()).permissions() & QFileDevice::ExeOther))
                    QSKIP("the program lies in a folder other users cannot enter");
            }
            // The user must reach the image.
            QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
            wrapper = QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        }
        UnusablePorts unusable;
        QStringList ports;
        for (const QString &kind : std::as_const(kinds))
            ports << unusable.add(kind);
        QVERIFY(!ports.contains(QString()));
        QStringList arguments{"--batch", "--loop", "--file", m_image, "--yes", "--json"};
        for (const QString &port : std::as_const(ports))
            arguments << "--port" << port;
        Program run(arguments, m_dir.path(), wrapper);
        // Bounded: a loop that starts its children again never ends.
        QCOMPARE(run.finish(30000), 1);

        const QList<QJsonObject> entries = run.entries();
        QVERIFY2(resultsByPort(entries).isEmpty(), qPrintable(run.out));
        QJsonArray rows;
        for (const QString &port : std::as_const(ports)) {
            QStringList ends;
            QString why;
            for (const QJsonObject &entry : entries) {
                if (entry.value("port") != port || (entry.value("type") != "wait" && entry.value("type") != "left"))
                    continue;
                ends << entry.value("type").toString() + " " + entry.value("outcome").toString();
                why = entry.value("text").toString();
            }
            QCOMPARE(ends, (QStringList{"wait no unit", "left "}));
            QVERIFY2(why.contains(port), qPrintable(run.out));
            rows.append(QJsonObject{{"port", port}, {"flashed", 0}, {"failed", 0}, {"left", why}});
        }
        QCOMPARE(entries.last().value("ports").toArray(), rows);
    }

    // On the console, a port that leaves the loop says so in one line, and
    // the summary gives the reason in place of a unit's failure.
    void leavingTheLoopIsSaid()
    {
        const QString missing = QStringLiteral("/dev/nonexistent-port-said");
        Program run({"--batch", "--loop", "--port", missing, "--file", m_image, "--yes"}, m_dir.path());
        QCOMPARE(run.finish(30000), 1);
        const QStringList said = run.lines().filter(QRegularExpression("^" + QRegularExpression::escape(missing)
                                                                       + ": (left the loop|unit)"));
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].startsWith(missing + ": left the loop: ") && said[0].count(missing) == 2, qPrintable(run.out));
        QVERIFY2(run.lines().constLast().startsWith(missing + "  -       0        0       left the loop: "),
                 qPrintable(run.out));
    }

    // A unit unplugged in the middle of its transfer is one failed unit; the
    // port went with it, so the next wait ends at once, counts no unit and
    // takes the port out of the loop.
    void unpluggedUnitIsOneUnit()
    {
        Cable cable;
        QVERIFY(cable.ok());
        Instrument unit(unitArguments(m_bigImage) + QStringList{"--device", cable.unitEnd()});
        // Named by a link that goes with the adapter, as its by-id link does:
        // the pseudo-terminal's number may soon serve another test's line.
        const QString port = m_dir.filePath("unplugged-adapter");
        QFile::remove(port);
        QVERIFY(QFile::link(cable.programEnd(), port));
        Program run({"--batch", "--loop", "--port", port, "--file", m_bigImage, "--yes", "--json"}, m_dir.path());
        const auto sending = [&] {
            const QList<QJsonObject> entries = run.entries();
            return std::any_of(entries.cbegin(), entries.cend(), [](const QJsonObject &e) {
                return e.value("type") == "progress" && e.value("bytes").toInteger() > 0;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(sending(), 60000);
        QVERIFY(QFile::remove(port));
        cable.finish();
        QCOMPARE(run.finish(60000), 1);
        QStringList ends;
        QString why;
        for (const QJsonObject &entry : run.entries()) {
            const QString type = entry.value("type").toString();
            if (type == "result" || type == "wait" || type == "left")
                ends << QStringLiteral("%1 %2 %3").arg(entry.value("unit").toInt()).arg(type,
                                                        entry.value(type == "result" ? "step" : "outcome").toString());
            if (type == "left")
                why = entry.value("text").toString();
        }
        QCOMPARE(ends, (QStringList{"1 result transfer", "2 wait no unit", "2 left "}));
        QCOMPARE(run.entries().last().value("ports").toArray(),
                 (QJsonArray{QJsonObject{{"port", port}, {"flashed", 0}, {"failed", 1}, {"left", why}}}));
    }

    // A good port beside a missing one and one whose cable goes while it
    // waits for its unit: the good port goes on with unit after unit, the
    // other two have left the loop with no unit counted, and the run fails.
    void goodPortLoopsOnBesideUnusableOnes()
    {
        Instrument good(unitArguments(m_image) + QStringList{"--units", "2"});
        Cable lostCable;
        QVERIFY(!good.path().isEmpty() && lostCable.ok());
        const QString missing = QStringLiteral("/dev/nonexistent-port");
        const QString lost = lostCable.programEnd();
        Program run({"--batch", "--loop", "--port", good.path(), "--port", missing, "--port", lost, "--file", m_image,
                     "--yes", "--json"},
                    m_dir.path());
        const auto waiting = [&] {
            const QList<QJsonObject> entries = run.entries();
            return std::any_of(entries.cbegin(), entries.cend(), [&](const QJsonObject &e) {
                return e.value("port") == lost && e.value("text") == "Please Turn-On Vantorix device...";
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(waiting(), 30000);
        lostCable.finish();
        QTRY_COMPARE_WITH_TIMEOUT(resultsByPort(run.entries()).value(good.path()).size(), 2, 120000);

        const QMap<QString, QList<QJsonObject>> results = resultsByPort(run.entries());
        for (const QJsonObject &result : results.value(good.path()))
            QCOMPARE(result.value("outcome").toString(), QStringLiteral("flashed"));
        QVERIFY(results.value(missing).isEmpty());
        QVERIFY(results.value(lost).isEmpty());
        const auto leftWhy = [&](const QString &port) {
            for (const QJsonObject &entry : run.entries()) {
                if (entry.value("port") == port && entry.value("type") == "left")
                    return entry.value("text").toString();
            }
            return QString();
        };
        QVERIFY2(leftWhy(lost).contains("Lost connection on " + lost), qPrintable(run.out));
        // The good port waits for its third unit, in a child started once
        // the last one's end is seen; the others have no child.
        QTRY_COMPARE_WITH_TIMEOUT(childrenWith(run.pid(), good.path()).size(), 1, 30000);
        QVERIFY(childrenWith(run.pid(), missing).isEmpty());
        QVERIFY(childrenWith(run.pid(), lost).isEmpty());

        run.signal(SIGINT);
        QCOMPARE(run.finish(30000), 1);
        QCOMPARE(run.entries().last().value("ports").toArray(),
                 (QJsonArray{QJsonObject{{"port", good.path()}, {"flashed", 2}, {"failed", 0}},
                             QJsonObject{{"port", missing}, {"flashed", 0}, {"failed", 0}, {"left", leftWhy(missing)}},
                             QJsonObject{{"port", lost}, {"flashed", 0}, {"failed", 0}, {"left", leftWhy(lost)}}}));
    }

    // A bench with both families and both images, all ports at once or unit
    // after unit: every unit gets its own family's image once per unit, and
    // each unit's record names both images and the one it got.
    void mixedFamilies_data()
    {
        QTest::addColumn<bool>("loop");
        QTest::addColumn<int>("units"); // per port
        QTest::newRow("station") << false << 1;
        QTest::newRow("loop") << true << 2;
    }
    void mixedFamilies()
    {
        QFETCH(bool, loop);
        QFETCH(int, units);
        const QString count = QString::number(units);
        Instrument unit47300(unitArguments(m_image) + QStringList{"--units", count});
        Instrument unit5180({"--family", "5180c", "--image", m_bicImage, "--beacons", "1", "--units", count});
        const QMap<QString, QString> imageOf{{unit47300.path(), m_image}, {unit5180.path(), m_bicImage}};
        QVERIFY(!imageOf.contains(QString()));
        const QString log = m_dir.filePath(QStringLiteral("mixed.log"));
        QFile::remove(log);
        QStringList arguments{"--batch", "--port", unit5180.path(), "--port", unit47300.path(), "--file", m_image,
                              "--file", m_bicImage, "--yes", "--json", "--log", log};
        if (loop)
            arguments << "--loop";
        Program run(arguments, m_dir.path());
        if (loop) {
            // Every unit ended, and each port's child for the next unit has
            // begun its record: Ctrl+C ends that wait.
            const auto allEnded = [&] {
                const QList<QJsonObject> entries = run.entries();
                const QMap<QString, QList<QJsonObject>> results = resultsByPort(entries);
                QMap<QString, int> starts;
                for (const QJsonObject &entry : entries) {
                    if (entry.value("type") == "start")
                        ++starts[entry.value("port").toString()];
                }
                return std::all_of(imageOf.keyBegin(), imageOf.keyEnd(), [&](const QString &port) {
                    return results.value(port).size() >= units && starts.value(port) > units;
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(allEnded(), 120000);
            run.signal(SIGINT);
        }
        QCOMPARE(run.finish(), 0);
        for (Helper *unit : {&unit47300, &unit5180}) {
            const QString summary = unit->finish();
            QVERIFY2(summary.contains(count + " download(s)") && summary.contains("verify OK, flash OK, " + count
                                                                                 + " flash(es) confirmed"),
                     qPrintable(summary));
        }

        QFile record(log);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QMap<QString, int> starts, links;
        for (const QByteArray &text : record.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(text).object();
            const QString port = entry.value("port").toString();
            if (entry.value("type") == "start") {
                ++starts[port];
                QStringList images;
                for (const QJsonValue &image : entry.value("images").toArray())
                    images << image.toObject().value("image").toString() + ' '
                                  + image.toObject().value("sha256").toString();
                QCOMPARE(images, (QStringList{m_image + ' ' + sha256Of(m_image), m_bicImage + ' ' + sha256Of(m_bicImage)}));
            } else if (entry.value("type") == "linked") {
                ++links[port];
                QCOMPARE(entry.value("image").toString(), imageOf.value(port));
                QCOMPARE(entry.value("sha256").toString(), sha256Of(imageOf.value(port)));
            }
        }
        // In loop mode the wait for one more unit, ended by Ctrl+C, has its start too.
        for (const QString &port : imageOf.keys()) {
            QCOMPARE(links.value(port), units);
            QCOMPARE(starts.value(port), units + (loop ? 1 : 0));
        }
        // The station's own summary follows the children's results.
        const QJsonArray rows = run.entries().last().value("ports").toArray();
        QCOMPARE(rows.size(), 2);
        if (!loop) {
            QCOMPARE(rows[0].toObject().value("family").toString(), QStringLiteral("Series 5180C"));
            QCOMPARE(rows[1].toObject().value("family").toString(), QStringLiteral("Series 47300C"));
        }
    }

    // Images that do not make one per family are refused before any run
    // starts, whether one port (a batch run), several, or in a loop: exit
    // status 2 and one line saying why, and no unit hears a thing.
    void imagesThatDoNotGoTogether_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("error");
        const QString bin = m_dir.filePath("image.bin");
        const QString otherChk = m_dir.filePath("other.chk");
        QTest::newRow("two of one family") << QStringList{m_image, otherChk} << QStringList{}
                                           << "both images are for a Series 47300C";
        QTest::newRow("a family that cannot be told")
            << QStringList{m_image, bin} << QStringList{} << "the family of the image '" + bin + "' cannot be told";
        QTest::newRow("--family with two") << QStringList{m_image, m_bicImage} << QStringList{"--family", "47300c"}
                                           << "--family does not combine with two images";
        QTest::newRow("a third --file") << QStringList{m_image, m_bicImage, otherChk} << QStringList{}
                                        << "--file is given 3 times";
    }
    void imagesThatDoNotGoTogether()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, options);
        QFETCH(QString, error);
        for (const QString &file : files)
            QVERIFY(QFile::exists(file) || writeFile(file, randomBytes(2000)));
        Instrument unit47300(unitArguments(m_image));
        Instrument unit5180({"--family", "5180c", "--image", m_bicImage, "--beacons", "1"});
        QVERIFY(!unit47300.path().isEmpty() && !unit5180.path().isEmpty());
        QStringList images;
        for (const QString &file : files)
            images << "--file" << file;
        const QList<QStringList> modes{{"--port", unit47300.path()},
                                       {"--port", unit47300.path(), "--port", unit5180.path()},
                                       {"--loop", "--port", unit47300.path(), "--port", unit5180.path()}};
        for (const QStringList &mode : modes) {
            Program run(QStringList{"--batch", "--yes"} + mode + images + options, m_dir.path());
            QCOMPARE(run.finish(30000), 2);
            QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
            QVERIFY2(run.err.count('\n') == 1 && run.err.contains(error), qPrintable(run.err));
        }
        for (Helper *unit : {&unit47300, &unit5180})
            QVERIFY2(unit->finish().contains("vxinstrument: 0 bytes received"), qPrintable(unit->finish()));
    }

    // Refused before any child starts: a unit on the port hears nothing.
    void argumentErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("same port twice") << QStringList{"--batch", "--port", "UNIT", "--port", "UNIT", "--file", "IMAGE", "--yes"}
                                         << "UNIT is given twice";
        QTest::newRow("several ports without --yes") << QStringList{"--batch", "--port", "UNIT", "--port", "2", "--file", "IMAGE"}
                                                     << "several ports need --yes";
        QTest::newRow("loop with a link timeout")
            << QStringList{"--batch", "--loop", "--port", "UNIT", "--file", "IMAGE", "--yes", "--link-timeout", "5"}
            << "--link-timeout does not apply with --loop";
        QTest::newRow("loop without --batch") << QStringList{"--loop", "--port", "UNIT"} << "--loop needs --batch";
        QTest::newRow("one bad port number") << QStringList{"--batch", "--port", "UNIT", "--port", "0", "--file", "IMAGE", "--yes"}
                                             << "port number 0 is outside 1 to 50";
        QTest::newRow("bad family") << QStringList{"--batch", "--port", "UNIT", "--port", "2", "--file", "IMAGE", "--yes", "--family", "9999"}
                                    << "--family takes 47300c or 5180c, not '9999'";
        QTest::newRow("missing image") << QStringList{"--batch", "--port", "UNIT", "--port", "2", "--file", "/nonexistent.chk", "--yes"}
                                       << "cannot read the firmware image '/nonexistent.chk'";
    }
    void argumentErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        Instrument unit(unitArguments(m_image));
        QVERIFY(!unit.path().isEmpty());
        for (QString &argument : arguments)
            argument.replace("UNIT", unit.path()).replace("IMAGE", m_image);
        Program run(arguments, m_dir.path());
        QCOMPARE(run.finish(30000), 2);
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
        QVERIFY2(run.err.count('\n') == 1 && run.err.contains(error.replace("UNIT", unit.path())), qPrintable(run.err));
        QVERIFY2(unit.finish().contains("vxinstrument: 0 bytes received"), qPrintable(unit.finish()));

        // With --json the same refusal ends the JSON lines: the error, then a summary of no ports.
        if (!arguments.contains("--batch"))
            return;
        Program json(arguments + QStringList{"--json"}, m_dir.path());
        QCOMPARE(json.finish(30000), 2);
        const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QJsonObject errorEntry = QJsonDocument::fromJson(lines[0].toUtf8()).object();
        const QJsonObject summary = QJsonDocument::fromJson(lines[1].toUtf8()).object();
        QCOMPARE(errorEntry.value("type").toString(), QStringLiteral("error"));
        QVERIFY2(errorEntry.value("text").toString().contains(error), qPrintable(lines[0]));
        QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value("exit").toInt(), 2);
        QCOMPARE(summary.value("ports").toArray().size(), 0);
        QVERIFY(summary.contains("time") && summary.contains("elapsed"));
    }
};

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
