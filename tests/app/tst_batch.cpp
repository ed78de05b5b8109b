// Batch mode as a process: exit codes and the exact lines it prints, against
// the virtual instrument program, directly or behind the emulated cable; its
// answers, interrupts and port messages.

#include <QDir>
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

// A helper program (the virtual instrument, the link emulator) that prints
// the devices to open, one a line, and runs until its standard input closes.
class Helper {
public:
    Helper(const QString &program, const QStringList &arguments, int devices = 1)
    {
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(10000))
            return;
        while (m_paths.size() < devices) {
            while (!m_process.canReadLine()) {
                if (!m_process.waitForReadyRead(10000))
                    return;
            }
            m_paths << QString::fromLocal8Bit(m_process.readLine()).trimmed();
        }
    }
    ~Helper()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString path(int index = 0) const { return m_paths.value(index); }

private:
    QProcess m_process;
    QStringList m_paths;
};

struct Instrument : Helper {
    explicit Instrument(const QStringList &arguments)
        : Helper(QStringLiteral(VXINSTRUMENT_EXE), arguments)
    {
    }
};

// The link emulator: a cable that runs at the speed the program sets, so a
// transfer takes as long as on a real line.
struct Cable : Helper {
    Cable()
        : Helper(QStringLiteral(VXLINKEMU_EXE), {QStringLiteral("--follow")}, 2)
    {
    }
    bool ok() const { return !unitEnd().isEmpty(); }
    QString programEnd() const { return path(0); }
    QString unitEnd() const { return path(1); }
};

// A batch run of the program, its output collected as it comes.
class Batch {
public:
    Batch(const QStringList &arguments, const QString &configFolder, const QStringList &wrapper = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder);
        // As in a login session, so Qt has nothing to say about it on stderr.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), configFolder + QStringLiteral("/runtime"));
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromLocal8Bit(m_process.readAllStandardOutput()); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { err += QString::fromLocal8Bit(m_process.readAllStandardError()); });
        const QStringList command = wrapper + QStringList{QStringLiteral(VXUPGRADE_EXE), QStringLiteral("--batch")}
                                    + arguments;
        m_process.start(command.constFirst(), command.mid(1));
    }
    ~Batch()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    void answer(const QByteArray &input)
    {
        m_process.write(input);
        m_process.closeWriteChannel();
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    // The exit code once the run has ended within `ms`; -1 otherwise or after a crash.
    int finish(int ms = 240000)
    {
        if (!m_process.waitForFinished(ms))
            return -1;
        out += QString::fromLocal8Bit(m_process.readAllStandardOutput());
        err += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QStringList lines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    QString out;
    QString err;

private:
    QProcess m_process;
};

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestBatch : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_image;
    QString m_bigImage;
    QString m_emptyImage;

    QString settingsFile() const { return m_dir.filePath(QStringLiteral("Vantorix/Upgrade Utility.conf")); }

    // PORT (where there is a unit), IMAGE, BIG, EMPTY and DIR in arguments
    // and texts stand for the unit's terminal, the images and a folder.
    QString expand(QString text, const QString &port) const
    {
        if (!port.isEmpty())
            text.replace("PORT", port);
        return text.replace("BIG", m_bigImage)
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
        QCOMPARE(run.lines(), (QStringList{"Turn-Off Vantorix Unit and Click OK to Continue",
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
                                       << QStringList{} << "--batch needs --port PORT and --file";
        QTest::newRow("port number out of range") << QStringList{} << QStringList{"--port", "51", "--file", "IMAGE"}
                                                  << QByteArray() << 2 << QStringList{} << "outside 1 to 50";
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
        } else {
            // Usage errors: one line on stderr and nothing else.
            QVERIFY2(run.lines().isEmpty(), qPrintable(run.out));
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
        QTest::newRow("lock file of a running program") << "lockfile";
        QTest::newRow("stale lock file") << "stale";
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
        const QString holder = QStringLiteral("%1, process %2").arg(other.program()).arg(other.processId());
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
        QVERIFY2(run.lines().isEmpty(), qPrintable(run.out));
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
        Batch run({"--port", cable.programEnd(), "--file", m_image, "--yes"}, m_dir.path());
        QCOMPARE(run.finish(), 1);
        QCOMPARE(run.lines().mid(run.lines().size() - lastLines.size()), expand(lastLines, QString()));
    }
};

QTEST_GUILESS_MAIN(TestBatch)
#include "tst_batch.moc"
