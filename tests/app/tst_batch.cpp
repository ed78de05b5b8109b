// Batch mode as a process: exit codes and the exact lines it prints, against
// the virtual instrument program, directly or behind the emulated cable; its
// answers, interrupts and port messages.

#include "processes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// JSON lines, each an object with a type, a time and the seconds since the
// start; empty when any line is not.
QList<QJsonObject> jsonLines(const QByteArray &text)
{
    QList<QJsonObject> entries;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        const QJsonObject entry = document.object();
        if (error.error != QJsonParseError::NoError || !document.isObject() || !entry.value("type").isString()
            || !entry.value("time").isString() || !entry.value("elapsed").isDouble()) {
            qWarning("not an entry: %s", line.constData());
            return {};
        }
        entries << entry;
    }
    return entries;
}

QList<QJsonObject> ofType(const QList<QJsonObject> &entries, const QString &type)
{
    QList<QJsonObject> found;
    for (const QJsonObject &entry : entries) {
        if (entry.value("type").toString() == type)
            found << entry;
    }
    return found;
}

} // namespace

class TestBatch : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_image;
    QString m_bigImage;
    QString m_emptyImage;
    QString m_bicImage;
    QString m_ownBic; // a 5180C image of its own, not the 47300C image renamed

    QString settingsFile() const { return m_dir.filePath(QStringLiteral("Vantorix/Upgrade Utility.conf")); }

    // PORT (where there is a unit), IMAGE, BIG, EMPTY and DIR in arguments
    // and texts stand for the unit's terminal, the images and a folder.
    QString expand(QString text, const QString &port) const
    {
        if (!port.isEmpty())
            text.replace("PORT", port);
        return text.replace("BIG", m_bigImage)
            .replace("BIC", m_bicImage)
            .replace("EMPTY", m_emptyImage)
            .replace("IMAGE", m_image)
            .replace("DIR", m_dir.path());
    }
    QStringList expand(QStringList texts, const QString &port) const
    {
        for (QString &text : texts)
            text = expand(text, port);
        return texts;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_image = m_dir.filePath(QStringLiteral("image.chk"));
        m_bigImage = m_dir.filePath(QStringLiteral("big.chk"));
        m_emptyImage = m_dir.filePath(QStringLiteral("empty.chk"));
        QVERIFY(writeFile(m_image, randomBytes(5000)));
        QVERIFY(writeFile(m_bigImage, randomBytes(100 * 1024)));
        QVERIFY(writeFile(m_emptyImage, {}));
        m_bicImage = m_dir.filePath(QStringLiteral("image.BIC"));
        QVERIFY(QFile::copy(m_image, m_bicImage));
        m_ownBic = m_dir.filePath(QStringLiteral("fw5180.bic"));
        QVERIFY(writeFile(m_ownBic, randomBytes(3000)));
        QVERIFY(QDir(m_dir.path()).mkdir("runtime"));
        // The runs' lock files, and those of the programs that hold a port.
        QVERIFY(QDir(m_dir.path()).mkdir("locks"));
        qputenv("VXUPGRADE_LOCK_DIR", QFile::encodeName(m_dir.filePath("locks")));
        QVERIFY(QFile::setPermissions(m_dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // The whole run's lines; and a batch run leaves what the window
    // remembers as it was.
    void aConfirmedFlashExitsWithZero()
    {
        {
            QSettings remembered(settingsFile(), QSettings::IniFormat);
            remembered.setValue("MainForm/ComPort.ComNumber", "3");
            remembered.setValue("MainForm/FileOpenDlg.FileName", "/firmware/previous.chk");
        }
        QFile settings(settingsFile());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray before = settings.readAll();
        settings.close();

        Instrument unit({"--family", "47300c", "--image", m_image, "--beacons", "1"});
        QVERIFY(!unit.path().isEmpty());
        Batch run({"--port", unit.path(), "--file", m_image, "--yes"}, m_dir.path());
        QCOMPARE(run.finish(), 0);
        const QString f = m_image;
        const QString p = unit.path();
        QCOMPARE(run.lines(), (QStringList{"Image " + f + ": 5000 bytes, SHA-256 " + sha256Of(f),
                                           "Turn-Off Vantorix Unit and Click OK to Continue",
                                           "Connect Serial Cable Between Vantorix Unit and PC",
                                           "Please Turn-On Vantorix device...",
                                           "Negotiating with Series 47300C on " + p,
                                           "Connected to Series 47300C on " + p + " at 115200 bps",
                                           "Starting Xmodem-1K download of " + f,
                                           f + " downloaded to Series 47300C successfully",
                                           f + " passed checksum",
                                           "Programming Flash...",
                                           f + " programmed in Series 47300C Flash successfully",
                                           "Please Cycle Power on Series 47300C"}));
        // The transfer's last report: all of it, and a rate only where one
        // was measured.
        const QStringList progress = run.err.split('\n', Qt::SkipEmptyParts);
        QVERIFY(!progress.isEmpty());
        QVERIFY2(QRegularExpression(R"(^\[#{20}\] 100%  4\.9/4\.9 KiB(  [1-9][0-9.]* (B|KiB)/s  0:00 left)?$)")
                     .match(progress.last())
                     .hasMatch(),
                 qPrintable(progress.last()));

        QVERIFY(settings.open(QIODevice::ReadOnly));
        QCOMPARE(settings.readAll(), before);
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("unitArguments"); // empty: no unit
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lastLines");
        QTest::addColumn<QString>("error");
        const QStringList yes{"--port", "PORT", "--file", "IMAGE", "--yes"};
        const QStringList asked{"--port", "PORT", "--file", "IMAGE", "--link-timeout", "1"};
        const QString noBanner = "Upgrade stopped during the wait for the unit's banner: no banner from the unit "
                                 "within 1 s on PORT; check that the unit is switched on, that the serial cable is "
                                 "connected, and that PORT is the port it is connected to";
        QTest::newRow("no banner in time") << QStringList{"--beacons", "1000"} << yes + QStringList{"--link-timeout", "1"}
                                           << QByteArray() << 1
                                           << QStringList{"Please Turn-On Vantorix device...", "No Link Established", noBanner}
                                           << "";
        QTest::newRow("question answered y") << QStringList{"--beacons", "1000"} << asked << QByteArray("y\n\n") << 1
                                             << QStringList{"No Link Established", noBanner} << "";
        QTest::newRow("question answered yes") << QStringList{"--beacons", "1000"} << asked << QByteArray("YES\nyes\n")
                                               << 1 << QStringList{"No Link Established", noBanner} << "";
        QTest::newRow("question answered n")
            << QStringList{"--beacons", "1"} << asked << QByteArray("n\n") << 1
            << QStringList{"Upgrade stopped during the link start: \"Turn-Off Vantorix Unit and Click OK to Continue\" "
                           "was answered \"n\" (Enter or y answers OK)"}
            << "";
        QTest::newRow("question at the end of input")
            << QStringList{"--beacons", "1"} << asked << QByteArray("\n") << 1
            << QStringList{"Upgrade stopped during the link start: no answer to \"Connect Serial Cable Between Vantorix "
                           "Unit and PC\" before the end of input (--yes answers the questions)"}
            << "";
        QTest::newRow("missing image") << QStringList{} << QStringList{"--port", "1", "--file", "/nonexistent.chk"}
                                       << QByteArray() << 2 << QStringList{} << "cannot read the firmware image";
        // Refused before the port is opened: the missing port is never noticed.
        QTest::newRow("empty image") << QStringList{}
                                     << QStringList{"--port", "/dev/nonexistent-port", "--file", "EMPTY", "--yes"}
                                     << QByteArray() << 2 << QStringList{} << "the firmware image 'EMPTY' is empty";
        QTest::newRow("missing port") << QStringList{}
                                      << QStringList{"--port", "/dev/nonexistent-port", "--file", "IMAGE", "--yes"}
                                      << QByteArray() << 2 << QStringList{}
                                      << "ie_BadId - Specified comport doesn't exist: /dev/nonexistent-port";
        QTest::newRow("a folder as the port") << QStringList{} << QStringList{"--port", "DIR", "--file", "IMAGE", "--yes"}
                                              << QByteArray() << 2 << QStringList{}
                                              << "ie_BadId - DIR is not a serial device";
        QTest::newRow("no port given") << QStringList{} << QStringList{"--file", "IMAGE"} << QByteArray() << 2
                                       << QStringList{} << "--port missing";
        QTest::newRow("no image given") << QStringList{} << QStringList{"--port", "1"} << QByteArray() << 2
                                        << QStringList{} << "--file missing";
        QTest::newRow("link timeout not a number")
            << QStringList{} << QStringList{"--port", "1", "--file", "IMAGE", "--link-timeout", "abc"} << QByteArray() << 2
            << QStringList{} << "vxupgrade: --link-timeout abc: not a number of seconds\n";
        QTest::newRow("port number out of range") << QStringList{} << QStringList{"--port", "51", "--file", "IMAGE"}
                                                  << QByteArray() << 2 << QStringList{} << "outside 1 to 50";
        QTest::newRow("unknown family") << QStringList{} << QStringList{"--port", "1", "--file", "IMAGE", "--family", "5100c"}
                                        << QByteArray() << 2 << QStringList{}
                                        << "--family takes 47300c or 5180c, not '5100c'";
        QTest::newRow("a folder as the log") << QStringList{} << QStringList{"--port", "1", "--file", "IMAGE", "--log", "DIR"}
                                             << QByteArray() << 2 << QStringList{} << "cannot open the log file 'DIR': ";
    }
    void failures()
    {
        QFETCH(QStringList, unitArguments);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lastLines);
        QFETCH(QString, error);
        std::unique_ptr<Instrument> unit;
        if (!unitArguments.isEmpty()) {
            unit = std::make_unique<Instrument>(QStringList{"--family", "47300c", "--image", m_image, "--beacons", "1"}
                                                + unitArguments);
            QVERIFY(!unit->path().isEmpty());
        }
        const QString port = unit ? unit->path() : QString();
        Batch run(expand(arguments, port), m_dir.path());
        run.answer(input);
        QCOMPARE(run.finish(), exitCode);
        if (exitCode == 0)
            return;
        if (exitCode == 1) {
            QCOMPARE(run.lines().mid(run.lines().size() - lastLines.size()), expand(lastLines, port));
            // A question is seen at the terminal with the output redirected,
            // and only the questions go there.
            const QString choices = " [Enter or y = OK, c = Cancel] ";
            QVERIFY2(!run.out.contains(choices), qPrintable(run.out));
            if (!input.isEmpty()) {
                QVERIFY2(run.err.startsWith("Turn-Off Vantorix Unit and Click OK to Continue" + choices + '\n'),
                         qPrintable(run.err));
                for (const QString &line : run.err.split('\n', Qt::SkipEmptyParts))
                    QVERIFY2(line.endsWith(choices), qPrintable(run.err));
            }
        } else {
            // Usage errors: one line on stderr, and nothing else but the
            // image's line once the image has been read.
            QVERIFY2(run.lines().isEmpty() || (run.lines().size() == 1 && run.lines().constFirst().startsWith("Image ")),
                     qPrintable(run.out));
            QVERIFY2(run.err.endsWith('\n') && run.err.count('\n') == 1, qPrintable(run.err));
            QVERIFY2(run.err.contains(expand(error, port)), qPrintable(run.err));
        }
    }

    // A port another program holds is refused before anything is sent, naming
    // the holder; a lock file left by a process that is gone does not count.
    void aPortInUseIsRefused_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::newRow("locked by flock") << "flock";
        // The lock's taker has ended; the shell it was taken for holds it.
        QTest::newRow("flock of a script") << "script";
        QTest::newRow("lock file of a running program") << "lockfile";
        QTest::newRow("stale lock file") << "stale";
        // A lock file that names nobody may be another program's in the
        // making: refused, not taken over. (A folder stands for a file that
        // cannot be read, which the superuser could read otherwise.)
        QTest::newRow("empty lock file") << "empty";
        QTest::newRow("unreadable lock file") << "unreadable";
    }
    void aPortInUseIsRefused()
    {
        QFETCH(QString, hold);
        Instrument unit({"--family", "47300c", "--image", m_image, "--beacons", "1"});
        QVERIFY(!unit.path().isEmpty());
        const QString lockFile = m_dir.filePath("locks/LCK.." + unit.path().mid(5).replace('/', '_'));
        QProcess other;
        if (hold == "flock") {
            other.start("flock", {"-n", unit.path(), "sh", "-c", "echo locked; exec sleep 60"});
            QVERIFY(other.waitForReadyRead(10000));
        } else if (hold == "script") {
            other.start("sh", {"-c", "exec 9<>\"$0\"; flock -n 9; echo locked; exec sleep 60", unit.path()});
            QVERIFY(other.waitForReadyRead(10000));
        } else if (hold == "empty") {
            QFile lock(lockFile);
            QVERIFY(lock.open(QIODevice::WriteOnly));
        } else if (hold == "unreadable") {
            QVERIFY(QDir().mkpath(lockFile));
        } else {
            other.start(hold == "stale" ? "true" : "sleep", {"60"});
            QVERIFY(other.waitForStarted());
            QFile lock(lockFile);
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.write(QByteArray::number(other.processId()).rightJustified(10, ' ') + '\n');
            lock.close();
            if (hold == "stale")
                QVERIFY(other.waitForFinished());
        }
        const QString program = hold == "script" ? QStringLiteral("sleep") : other.program();
        const QString holder = QStringLiteral("%1, process %2").arg(program).arg(other.processId());
        Batch run({"--port", unit.path(), "--file", m_image, "--yes"}, m_dir.path());
        const int exitCode = run.finish();
        other.kill();
        other.waitForFinished();
        if (hold == "stale") {
            QCOMPARE(exitCode, 0);
            QVERIFY(!QFile::exists(lockFile)); // replaced by the run's own, which went with it
            return;
        }
        QCOMPARE(exitCode, 2);
        // Nothing is said of the unit: the image's line is the only one.
        QCOMPARE(run.lines().size(), 1);
        QVERIFY2(run.out.startsWith(QStringLiteral("Image %1: 5000 bytes").arg(m_image)), qPrintable(run.out));
        if (hold == "empty" || hold == "unreadable") {
            QCOMPARE(run.err, QStringLiteral("vxupgrade: %1 is locked by %2, which %3: remove it if no program uses the port\n")
                                  .arg(unit.path(), lockFile, hold == "empty" ? "is empty" : "cannot be read"));
            QVERIFY(QFileInfo::exists(lockFile));
            QVERIFY(QDir().rmdir(lockFile) || QFile::remove(lockFile));
            return;
        }
        QCOMPARE(run.err, QStringLiteral("vxupgrade: %1 is in use by %2\n").arg(unit.path(), holder));
        QFile::remove(lockFile);
    }

    // A device in exclusive mode refuses every other opener but the
    // superuser; the holder's files are out of the user's sight.
    void aPortInExclusiveModeIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run as another user");
        if (qEnvironmentVariable("TSAN_OPTIONS").contains(QLatin1String("suppressions")))
            QSKIP("the thread sanitizer's suppressions are not for another user to read");
        int master = -1, slave = -1;
        char name[256] = {};
        QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        QVERIFY(::chmod(name, 0666) == 0);
        QVERIFY(::ioctl(slave, TIOCEXCL) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
        const QString port = QString::fromLocal8Bit(name);
        Batch run({"--port", port, "--file", m_image, "--yes"}, m_dir.path(),
                  {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
        QCOMPARE(run.finish(30000), 2);
        // (Qt may first say that the runtime folder is not the user's.)
        const QString refusal = QStringLiteral("vxupgrade: %1 is in use by another program\n").arg(port);
        QVERIFY2(run.err.endsWith(refusal), qPrintable(run.err));
        ::close(slave);
        ::close(master);
    }

    // Ctrl+C ends the run within moments at every step, and the last line
    // says it was interrupted and where. During the link wait it acts as the
    // Abort button; a running transfer is cancelled first.
    void interrupts_data()
    {
        QTest::addColumn<QStringList>("unitArguments");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("paced"); // behind the emulated cable
        QTest::addColumn<QString>("await"); // in stdout and stderr, before Ctrl+C
        QTest::addColumn<QStringList>("lastLines");
        const QStringList yes{"--port", "PORT", "--file", "IMAGE", "--yes"};
        QTest::newRow("at a question") << QStringList{} << QStringList{"--port", "PORT", "--file", "IMAGE"} << false
                                       << "Turn-Off Vantorix Unit and Click OK to Continue \\["
                                       << QStringList{"Upgrade interrupted by Ctrl+C during the link start"};
        QTest::newRow("during the link wait")
            << QStringList{"--beacons", "1000"} << yes << false << "Please Turn-On Vantorix device..."
            << QStringList{"No Link Established", "Upgrade interrupted by Ctrl+C during the wait for the unit's banner"};
        QTest::newRow("during the negotiation") << QStringList{"--silent"} << yes << false << "Negotiating with"
                                                << QStringList{"Upgrade interrupted by Ctrl+C during the negotiation"};
        QTest::newRow("during the transfer")
            << QStringList{} << QStringList{"--port", "PORT", "--file", "BIG", "--yes"} << true << "\\] +[1-9][0-9]*% "
            << QStringList{"Upgrade interrupted by Ctrl+C during the download"};
        QTest::newRow("during the flash wait")
            << QStringList{"--flash-reply", "silent"} << yes << false << "Programming Flash"
            << QStringList{"Upgrade interrupted by Ctrl+C during the flash programming"};
    }
    void interrupts()
    {
        QFETCH(QStringList, unitArguments);
        QFETCH(QStringList, arguments);
        QFETCH(bool, paced);
        QFETCH(QString, await);
        QFETCH(QStringList, lastLines);
        std::unique_ptr<Cable> cable;
        if (paced) {
            cable = std::make_unique<Cable>();
            QVERIFY(cable->ok());
            unitArguments << "--device" << cable->unitEnd();
        }
        Instrument unit(QStringList{"--family", "47300c", "--beacons", "1"} + unitArguments);
        QVERIFY(!unit.path().isEmpty());
        Batch run(expand(arguments, cable ? cable->programEnd() : unit.path()), m_dir.path());
        const QRegularExpression awaited(await);
        QTRY_VERIFY_WITH_TIMEOUT(awaited.match(run.out + run.err).hasMatch(), 60000);
        run.signal(SIGINT);
        // Well inside the 60 s that the unit's answers are waited for.
        QCOMPARE(run.finish(20000), 1);
        const QStringList lines = run.lines();
        QCOMPARE(lines.mid(lines.size() - lastLines.size()), lastLines);
    }

    // Without the rights to a device, the message says what to do about it:
    // join the device's group where that gives access, otherwise who may use it.
    void noPermission_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("inGroup");
        QTest::addColumn<QString>("error");
        QTest::newRow("the group grants, the user lacks it")
            << 0660 << false
            << "ie_Open - no permission to use PORT: add your user to the \"dialout\" group "
               "(sudo usermod -aG dialout $USER), then log in again";
        QTest::newRow("only the owner may") << 0600 << false
                                            << "ie_Open - no permission to use PORT (owner root, group dialout, mode crw-------)";
        QTest::newRow("only the owner may, the user has the group")
            << 0600 << true << "ie_Open - no permission to use PORT (owner root, group dialout, mode crw-------)";
    }
    void noPermission()
    {
        QFETCH(int, mode);
        QFETCH(bool, inGroup);
        QFETCH(QString, error);
        if (::geteuid() != 0)
            QSKIP("needs root to give a device away and to run as another user");
        // A sanitizer build's child would read its suppressions as that user,
        // from a folder the user may not reach.
        if (qEnvironmentVariable("TSAN_OPTIONS").contains(QLatin1String("suppressions")))
            QSKIP("the thread sanitizer's suppressions are not for another user to read");
        const group *dialout = ::getgrnam("dialout");
        if (!dialout)
            QSKIP("no dialout group here");
        int master = -1, slave = -1;
        char name[256] = {};
        QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        const QString port = QString::fromLocal8Bit(name);
        QVERIFY(::chown(name, 0, dialout->gr_gid) == 0);
        QVERIFY(::chmod(name, mode_t(mode)) == 0);
        // The unprivileged user must reach the image.
        QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
        const QStringList asNobody{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                   inGroup ? "--groups=dialout" : "--clear-groups", "--"};
        Batch run({"--port", port, "--file", m_image, "--yes"}, m_dir.path(), asNobody);
        QCOMPARE(run.finish(30000), 2);
        QVERIFY2(run.err.contains(expand(error, port)), qPrintable(run.err));
        ::close(slave);
        ::close(master);
    }

    // The unit refuses the checksum or the flash at its own pace, behind the
    // emulated cable: the refusal is the last line for both families (a
    // 5180C's "ERR" ends with a bare line end, which must not bring back the
    // refused step's success text).
    void replyFaults_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("unitArguments");
        QTest::addColumn<QStringList>("lastLines");
        for (const char *family : {"47300c", "5180c"}) {
            QTest::addRow("%s checksum rejected", family)
                << family << QStringList{"--verify-reply", "ERR"}
                << QStringList{"IMAGE failed checksum",
                               "Upgrade stopped during the checksum verification: IMAGE failed checksum"};
            QTest::addRow("%s flash rejected", family)
                << family << QStringList{"--flash-reply", "err"}
                << QStringList{"Upgrade stopped during the flash programming: * Error Flashing IMAGE *"};
        }
    }
    void replyFaults()
    {
        QFETCH(QString, family);
        QFETCH(QStringList, unitArguments);
        QFETCH(QStringList, lastLines);
        const Cable cable;
        QVERIFY(cable.ok());
        const Instrument unit(QStringList{"--family", family, "--image", m_image, "--beacons", "1", "--device",
                                          cable.unitEnd()}
                              + unitArguments);
        QVERIFY(!unit.path().isEmpty());
        // The image named as the family's own.
        const QString image = family == "5180c" ? m_bicImage : m_image;
        Batch run({"--port", cable.programEnd(), "--file", image, "--yes"}, m_dir.path());
        QCOMPARE(run.finish(), 1);
        lastLines.replaceInStrings("IMAGE", image);
        QCOMPARE(run.lines().mid(run.lines().size() - lastLines.size()), lastLines);
    }

    // A whole upgrade through the emulated cable, as the program's own record
    // of the line shows it: the same commands in the same order for each
    // family, with the pause after the banner and the settle wait after the
    // speed change of at least 19 ticks each.
    void theDialogueOnTheWire_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QString>("speedCommand");
        QTest::newRow("47300C") << "47300c" << "*E1\\rR 115200\\r\\rX\\rY\\rZ\\r"
                                << "47300C\\r\\n" << "R 115200\\r";
        QTest::newRow("5180C") << "5180c" << "*k\\rR 38400\\rk\\rXZ\\rk\\rB\\r" << "5100C\\r\\n"
                               << "R 38400\\r";
    }
    void theDialogueOnTheWire()
    {
        QFETCH(QString, family);
        QFETCH(QString, sent);
        QFETCH(QString, banner);
        QFETCH(QString, speedCommand);
        const Cable cable;
        QVERIFY(cable.ok());
        const Instrument unit(
            {"--family", family, "--image", m_image, "--beacons", "1", "--device", cable.unitEnd()});
        QVERIFY(!unit.path().isEmpty());
        const QString image = family == "5180c" ? m_bicImage : m_image;
        Batch run({"--port", cable.programEnd(), "--file", image, "--yes", "--json", "--trace"}, m_dir.path());
        QCOMPARE(run.finish(), 0);

        QString out;
        double bannerAt = -1, openingAt = -1, speedAt = -1, promptAt = -1;
        for (const QJsonObject &entry : ofType(jsonLines(run.out.toUtf8()), "wire")) {
            const QString bytes = entry.value("bytes").toString();
            const double at = entry.value("elapsed").toDouble();
            if (entry.value("dir").toString() == "in") {
                if (bannerAt < 0 && bytes.contains(banner))
                    bannerAt = at;
                continue;
            }
            if (bannerAt >= 0 && openingAt < 0)
                openingAt = at;
            if (speedAt >= 0 && promptAt < 0)
                promptAt = at;
            if (bytes == speedCommand)
                speedAt = at;
            out += bytes;
        }
        QCOMPARE(out, sent);
        const double pause = 19 * 0.055;
        QVERIFY2(openingAt - bannerAt >= pause - 0.005 && openingAt - bannerAt < pause + 1.5,
                 QByteArray::number(openingAt - bannerAt));
        QVERIFY2(promptAt - speedAt >= pause - 0.005 && promptAt - speedAt < pause + 2.0,
                 QByteArray::number(promptAt - speedAt));
    }

    // A unit of the other family than the image's extension, or than
    // --family, gets no download command; --force lets the extension pass.
    void familyCheck_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("refusal"); // empty: the run flashes
        const QString chk = "Upgrade stopped during the negotiation: the unit is a Series 5180C, but the image IMAGE "
                            "is for a Series 47300C (--force sends it anyway)";
        QTest::newRow("5180C unit, .chk image") << "5180c" << QStringList{"--file", "IMAGE"} << chk;
        QTest::newRow("47300C unit, .BIC image")
            << "47300c" << QStringList{"--file", "BIC"}
            << "Upgrade stopped during the negotiation: the unit is a Series 47300C, but the image BIC is for a "
               "Series 5180C (--force sends it anyway)";
        QTest::newRow("5180C unit, .chk image, --force") << "5180c" << QStringList{"--file", "IMAGE", "--force"} << "";
        QTest::newRow("--family 5180c, 47300C unit")
            << "47300c" << QStringList{"--file", "IMAGE", "--family", "5180C"}
            << "Upgrade stopped during the negotiation: the unit is a Series 47300C, not the Series 5180C that "
               "--family names";
        QTest::newRow("--family 5180c, --force, 47300C unit")
            << "47300c" << QStringList{"--file", "IMAGE", "--family", "5180c", "--force"}
            << "Upgrade stopped during the negotiation: the unit is a Series 47300C, not the Series 5180C that "
               "--family names";
    }
    void familyCheck()
    {
        QFETCH(QString, family);
        QFETCH(QStringList, arguments);
        QFETCH(QString, refusal);
        const Instrument unit({"--family", family, "--image", m_image, "--beacons", "1"});
        QVERIFY(!unit.path().isEmpty());
        Batch run(expand(arguments, QString()) + QStringList{"--port", unit.path(), "--yes", "--json"}, m_dir.path());
        const int exitCode = run.finish();
        const QList<QJsonObject> entries = jsonLines(run.out.toUtf8());
        QVERIFY2(!entries.isEmpty(), qPrintable(run.out));
        const QJsonObject result = entries.constLast();
        QCOMPARE(result.value("type").toString(), "result");
        QCOMPARE(result.value("family").toString(), "Series " + family.toUpper());
        if (refusal.isEmpty()) {
            QCOMPARE(exitCode, 0);
            QCOMPARE(result.value("outcome").toString(), "flashed");
            return;
        }
        QCOMPARE(exitCode, 1);
        QCOMPARE(result.value("step").toString(), "negotiation");
        QCOMPARE(result.value("text").toString(), expand(refusal, QString()));
        // Stopped before the download command.
        for (const QJsonObject &status : ofType(entries, "status"))
            QVERIFY2(!status.value("text").toString().startsWith("Starting Xmodem"), qPrintable(run.out));
    }

    // Both images given: the unit gets its own family's, once, and nothing
    // is asked; the console names both images, the record's start both with
    // their hashes, and its link the one this unit gets.
    void oneImagePerFamily_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("image"); // the unit's own
        QTest::addColumn<int>("blocks");    // the image's 1024-byte blocks
        QTest::newRow("47300C unit") << "47300c" << m_image << 5;
        QTest::newRow("5180C unit") << "5180c" << m_ownBic << 3;
    }
    void oneImagePerFamily()
    {
        QFETCH(QString, family);
        QFETCH(QString, image);
        QFETCH(int, blocks);
        Instrument unit({"--family", family, "--image", image, "--beacons", "1"});
        QVERIFY(!unit.path().isEmpty());
        const QString log = m_dir.filePath("family.log");
        QFile::remove(log);
        Batch run({"--port", unit.path(), "--file", m_ownBic, "--file", m_image, "--yes", "--log", log}, m_dir.path());
        QCOMPARE(run.finish(), 0);
        QVERIFY2(run.lines().mid(0, 2)
                     == (QStringList{"Image " + m_ownBic + ": 3000 bytes, SHA-256 " + sha256Of(m_ownBic),
                                     "Image " + m_image + ": 5000 bytes, SHA-256 " + sha256Of(m_image)}),
                 qPrintable(run.out));
        QVERIFY2(run.lines().contains("Starting Xmodem-1K download of " + image), qPrintable(run.out));
        QVERIFY2(unit.finish().contains(QStringLiteral("1 download(s), image %1 bytes, 0 block(s) rejected, "
                                                       "0 duplicate(s); verify OK, flash OK")
                                            .arg(blocks * 1024)),
                 qPrintable(unit.finish()));

        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QJsonObject> entries = jsonLines(file.readAll());
        const QJsonObject start = ofType(entries, "start").value(0);
        QVERIFY(start.value("image").isNull() && start.value("sha256").isNull());
        QCOMPARE(start.value("images").toArray(),
                 (QJsonArray{QJsonObject{{"image", m_ownBic}, {"family", "Series 5180C"}, {"size", 3000},
                                         {"sha256", sha256Of(m_ownBic)}},
                             QJsonObject{{"image", m_image}, {"family", "Series 47300C"}, {"size", 5000},
                                         {"sha256", sha256Of(m_image)}}}));
        const QList<QJsonObject> linked = ofType(entries, "linked");
        QCOMPARE(linked.size(), 1);
        QCOMPARE(linked[0].value("image").toString(), image);
        QCOMPARE(linked[0].value("sha256").toString(), sha256Of(image));
    }

    // A batch run is a console program: whatever window system the
    // environment names, it loads none (no platform plugin is mapped).
    void aBatchRunLoadsNoWindowSystem()
    {
        const Instrument unit({"--family", "47300c", "--image", m_image, "--beacons", "1000"});
        QVERIFY(!unit.path().isEmpty());
        qputenv("QT_QPA_PLATFORM", "xcb");
        Batch run({"--port", unit.path(), "--file", m_image, "--yes"}, m_dir.path());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QTRY_VERIFY_WITH_TIMEOUT(run.out.contains("Please Turn-On Vantorix device..."), 30000);
        QFile maps(QStringLiteral("/proc/%1/maps").arg(run.pid()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(mapped.contains("libQt6Core"));
        QVERIFY2(!mapped.contains("/platforms/"), mapped.constData());
        run.signal(SIGINT);
        QCOMPARE(run.finish(30000), 1);
    }

    // The record of a good run: every line an entry, the image's hash in the
    // start, the dialogue's commands in order outside the data phase, the
    // transfer's counts, and the result last; a second run appends.
    void logRecordsTheDialogue()
    {
        const QString log = m_dir.filePath("session.log");
        QFile::remove(log);
        for (int run = 1; run <= 2; ++run) {
            const Instrument unit({"--family", "47300c", "--image", m_image, "--beacons", "1"});
            QVERIFY(!unit.path().isEmpty());
            Batch batch({"--port", unit.path(), "--file", m_image, "--yes", "--log", log, "--trace"}, m_dir.path());
            QCOMPARE(batch.finish(), 0);
            // The console's lines stay as they are; the dialogue is on stderr.
            QVERIFY2(batch.lines().constFirst().startsWith("Image "), qPrintable(batch.out));
            QVERIFY2(batch.err.contains("> E1\\r\n"), qPrintable(batch.err));
            QVERIFY2(batch.err.contains("< OK\\r\\n\n< \\r\\n>\n"), qPrintable(batch.err));
        }
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QJsonObject> entries = jsonLines(file.readAll());
        QVERIFY(!entries.isEmpty());
        QCOMPARE(ofType(entries, "start").size(), 2);
        QCOMPARE(ofType(entries, "result").size(), 2);
        const int secondStart = int(entries.indexOf(ofType(entries, "start").constLast()));
        const QList<QJsonObject> first = entries.mid(0, secondStart);
        QCOMPARE(first.constFirst().value("type").toString(), "start");
        QCOMPARE(first.constFirst().value("sha256").toString(), sha256Of(m_image));
        QCOMPARE(first.constFirst().value("size").toInt(), 5000);
        QCOMPARE(first.constLast().value("type").toString(), "result");
        QCOMPARE(first.constLast().value("outcome").toString(), "flashed");
        QCOMPARE(first.constLast().value("exit").toInt(), 0);

        // (The unit's echo of the download command is there only when it was
        // read before the transfer's start flushed the input: not checked.)
        QStringList sent;
        for (const QJsonObject &wire : ofType(first, "wire")) {
            const QString bytes = wire.value("bytes").toString();
            if (wire.value("dir").toString() == "out")
                sent << bytes;
            // Blocks (STX, SOH), their acknowledgements and the unit's
            // requests for them are the data phase.
            QVERIFY2(!bytes.startsWith("\\x02") && !bytes.startsWith("\\x01") && bytes != "\\x06" && !bytes.startsWith('C'),
                     qPrintable(bytes));
        }
        const QStringList commands{"*", "E1\\r", "R 115200\\r", "\\r", "X\\r", "Y\\r", "Z\\r"};
        qsizetype at = 0;
        for (const QString &command : commands) {
            at = sent.indexOf(command, at);
            QVERIFY2(at >= 0, qPrintable(command + " not in order in: " + sent.join(" | ")));
        }
        const QList<QJsonObject> transfer = ofType(first, "transfer");
        QCOMPARE(transfer.size(), 1);
        QCOMPARE(transfer[0].value("blocks").toInt(), 5);
        QCOMPARE(transfer[0].value("code").toInt(), 0);
        QVERIFY(transfer[0].value("fallback").isNull());
        QVERIFY(transfer[0].value("resent").toInt() >= 0);
        QVERIFY(ofType(first, "progress").isEmpty());
    }

    // --json: stdout holds entries only, the result last, for good and
    // failed runs alike.
    void json_data()
    {
        QTest::addColumn<QStringList>("unitArguments"); // empty: no unit
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("text");
        const QStringList yes{"--port", "PORT", "--file", "IMAGE", "--yes", "--json"};
        QTest::newRow("flashed") << QStringList{"--beacons", "1"} << yes << 0 << "" << "";
        QTest::newRow("checksum rejected")
            << QStringList{"--beacons", "1", "--verify-reply", "ERR"} << yes << 1 << "verify"
            << "Upgrade stopped during the checksum verification: IMAGE failed checksum";
        QTest::newRow("missing image") << QStringList{} << QStringList{"--port", "1", "--file", "/nonexistent.chk", "--json"}
                                       << 2 << "image" << "cannot read the firmware image '/nonexistent.chk'";
        QTest::newRow("missing port") << QStringList{}
                                      << QStringList{"--port", "/dev/nonexistent-port", "--file", "IMAGE", "--json"} << 2
                                      << "port" << "ie_BadId - Specified comport doesn't exist: /dev/nonexistent-port";
        const QStringList twoOfAFamily{"--port", "1", "--file", "/a.chk", "--file", "/b.chk", "--json"};
        const QString twoOfAFamilyText = "both images are for a Series 47300C ('/a.chk', '/b.chk'): give one image per family";
        QTest::newRow("two images of a family") << QStringList{} << twoOfAFamily << 2 << "arguments" << twoOfAFamilyText;
        QTest::newRow("two images of a family, with a log")
            << QStringList{} << twoOfAFamily + QStringList{"--log", "DIR/two.log"} << 2 << "arguments" << twoOfAFamilyText;
    }
    // Nobody reads the run's output any more (a pipe into a program that has
    // ended, a supervisor that died): the upgrade still goes to its end.
    void aClosedOutputDoesNotStopTheRun()
    {
        Instrument unit({"--family", "47300c", "--image", m_image});
        QVERIFY(!unit.path().isEmpty());
        Batch run({"--port", unit.path(), "--file", m_image, "--yes"}, m_dir.path(),
                  {"bash", "-c", "set -o pipefail; \"$@\" | true", "bash"});
        QCOMPARE(run.finish(), 0);
    }

    void json()
    {
        QFETCH(QStringList, unitArguments);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, step);
        QFETCH(QString, text);
        std::unique_ptr<Instrument> unit;
        if (!unitArguments.isEmpty()) {
            unit = std::make_unique<Instrument>(QStringList{"--family", "47300c", "--image", m_image} + unitArguments);
            QVERIFY(!unit->path().isEmpty());
        }
        Batch run(expand(arguments, unit ? unit->path() : QString()), m_dir.path());
        QCOMPARE(run.finish(), exitCode);
        const QList<QJsonObject> entries = jsonLines(run.out.toUtf8());
        QVERIFY2(!entries.isEmpty(), qPrintable(run.out));
        QVERIFY(ofType(entries, "wire").isEmpty()); // only with --trace
        const QJsonObject result = entries.constLast();
        QCOMPARE(result.value("type").toString(), "result");
        QCOMPARE(result.value("exit").toInt(), exitCode);
        QCOMPARE(ofType(entries, "result").size(), 1);
        if (exitCode == 0) {
            QCOMPARE(result.value("outcome").toString(), "flashed");
            QVERIFY(result.value("step").isNull());
            QCOMPARE(ofType(entries, "linked").constFirst().value("baud").toInt(), 115200);
            QCOMPARE(ofType(entries, "question").size(), 2);
            const QList<QJsonObject> progress = ofType(entries, "progress");
            QVERIFY(!progress.isEmpty());
            QCOMPARE(progress.constLast().value("total").toInt(), 5000);
            // At most twice a second (the times are whole milliseconds),
            // and never past the end of the file.
            for (qsizetype i = 0; i < progress.size(); ++i) {
                QVERIFY(progress[i].value("bytes").toInt() <= progress[i].value("total").toInt());
                if (i > 0)
                    QVERIFY(progress[i].value("elapsed").toDouble() - progress[i - 1].value("elapsed").toDouble() >= 0.499);
            }
            QVERIFY(run.err.isEmpty()); // no progress bar
            return;
        }
        QCOMPARE(result.value("outcome").toString(), "failed");
        QCOMPARE(result.value("step").toString(), step);
        QVERIFY2(result.value("text").toString().contains(expand(text, QString())), qPrintable(run.out));
        if (exitCode == 2) {
            // The error is an entry as well as a line on stderr.
            const QList<QJsonObject> errors = ofType(entries, "error");
            QCOMPARE(errors.size(), 1);
            QVERIFY2(run.err.contains(errors[0].value("text").toString()), qPrintable(run.err));
        }
    }
};

QTEST_GUILESS_MAIN(TestBatch)
#include "tst_batch.moc"
