// The program as a user starts it: the command line on a machine without a
// display, the demo there, and the window ended from outside.

#include "version.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Run {
    int exitCode = -1; // -1: did not end, or ended by a signal
    QString out;
    QString err;
};

// No display at all: neither variable, and no platform chosen for Qt.
QProcessEnvironment headless(const QString &configFolder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder);
    return env;
}

Run finished(QProcess &process, int ms)
{
    Run run;
    if (!process.waitForFinished(ms)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// Whether the process handles `signal` itself, as /proc tells.
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// A pseudo-terminal pair held open for the test.
class Pty {
public:
    Pty()
    {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            return;
        // Not handed down to the programs the test starts, which would then
        // have the master side open too.
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        m_path = QString::fromLocal8Bit(name);
    }
    ~Pty()
    {
        ::close(m_slave);
        ::close(m_master);
    }
    QString path() const { return m_path; }
    // As a program that claims the device for itself alone.
    bool makeExclusive() { return ::ioctl(m_slave, TIOCEXCL) == 0; }
    // Another program claims it: one that is not the master side, as an
    // emulator holding both ends is.
    bool claimElsewhere(QProcess &claimer)
    {
        claimer.start(QStringLiteral("python3"),
                      {"-c",
                       "import fcntl, os, sys, termios, time\n"
                       "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                       "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                       "print('claimed', flush=True)\n"
                       "time.sleep(60)\n",
                       m_path});
        return claimer.waitForReadyRead(10000);
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString settingsFile() const { return m_dir.filePath(QStringLiteral("Vantorix/Upgrade Utility.conf")); }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // Help, version and mistakes need no display; the window without one
    // ends with one line saying so.
    void withoutADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("display"); // DISPLAY, when set
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");   // contained in stdout
        QTest::addColumn<QString>("error"); // the one line on stderr; empty: nothing
        const QString noDisplay = "vxupgrade: the window needs a display (DISPLAY is not set); use --batch or "
                                  "--demo to run without one";
        QTest::newRow("--help") << QStringList{"--help"} << "" << 0 << "Usage: vxupgrade" << "";
        QTest::newRow("--help-all") << QStringList{"--help-all"} << "" << 0 << "--batch" << "";
        QTest::newRow("--version") << QStringList{"--version"} << "" << 0 << "vxupgrade " VX_FILE_VERSION "\n" << "";
        for (const QStringList &option : {QStringList{"--batch"}, {"--port", "1"}, {"--json"}, {"--list-ports"}})
            QTest::addRow("--version with %s", qPrintable(option[0]))
                << QStringList{"--version"} + option << "" << 2 << ""
                << "vxupgrade: --version takes no " + option[0] + " (see --help)";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "" << 2 << ""
                                        << "vxupgrade: Unknown option 'bogus'. See --help.";
        QTest::newRow("stray argument") << QStringList{"1"} << "" << 2 << ""
                                        << "vxupgrade: unexpected argument '1' (see --help)";
        QTest::newRow("no arguments") << QStringList{} << "" << 2 << "" << noDisplay;
        QTest::newRow("window with a port") << QStringList{"--port", "2"} << "" << 2 << "" << noDisplay;
        // Options the mode has no use for are refused before any display is needed.
        for (const QStringList &option : {QStringList{"--file", "fw.chk"}, {"--yes"}, {"--link-timeout", "5"}, {"--trace"}})
            QTest::addRow("window with %s", qPrintable(option[0])) << option << "" << 2 << ""
                                                                  << "vxupgrade: " + option[0] + " needs --batch (see --help)";
        QTest::newRow("window with --json") << QStringList{"--json"} << "" << 2 << ""
                                            << "vxupgrade: --json needs --batch or --list-ports (see --help)";
        QTest::newRow("window with port 0") << QStringList{"--port", "0"} << "" << 2 << ""
                                            << "vxupgrade: port number 0 is outside 1 to 50";
        QTest::newRow("window with port 51") << QStringList{"--port", "51"} << "" << 2 << ""
                                             << "vxupgrade: port number 51 is outside 1 to 50";
        QTest::newRow("window with two ports")
            << QStringList{"--port", "1", "--port", "2"} << "" << 2 << ""
            << "vxupgrade: the window takes one --port; several need --batch (see --help)";
        QTest::newRow("--list-ports with a port") << QStringList{"--list-ports", "--port", "1"} << "" << 2 << ""
                                                  << "vxupgrade: --list-ports takes no --port (see --help)";
        for (const char *mode : {"--version", "--list-ports"})
            QTest::addRow("%s with a stray argument", mode) << QStringList{mode, "foo"} << "" << 2 << ""
                                                            << "vxupgrade: unexpected argument 'foo' (see --help)";
        for (const QStringList &option : {QStringList{"--batch"}, {"--yes"}, {"--family", "5180c"}, {"--json"}})
            QTest::addRow("station window with %s", qPrintable(option[0]))
                << QStringList{"--station"} + option << "" << 2 << ""
                << "vxupgrade: --station takes no " + option[0] + " (see --help)";
        // The demo upgrades its own instrument with its own image.
        for (const QStringList &option : {QStringList{"--port", "1"}, {"--file", "fw.chk"}, {"--yes"}, {"--family", "5180c"},
                                          {"--log", "run.jsonl"}, {"--loop"}})
            QTest::addRow("demo with %s", qPrintable(option[0]))
                << QStringList{"--demo", "5180c"} + option << "" << 2 << ""
                << "vxupgrade: --demo takes no " + option[0] + " (see --help)";
        QTest::newRow("station window with port 0") << QStringList{"--station", "--port", "0"} << "" << 2 << ""
                                                    << "vxupgrade: port number 0 is outside 1 to 50";
        QTest::newRow("station window with two images of one family")
            << QStringList{"--station", "--file", "a.chk", "--file", "b.chk"} << "" << 2 << ""
            << "vxupgrade: both images are for a Series 47300C ('a.chk', 'b.chk'): give one image per family";
        QTest::newRow("station window without a display")
            << QStringList{"--station", "--port", "1", "--port", "2", "--loop"} << "" << 2 << ""
            << "vxupgrade: the window needs a display (DISPLAY is not set); use --batch with several --port to run "
               "a station without one";
        QTest::newRow("a display that cannot be opened")
            << QStringList{} << ":97" << 2 << ""
            << "vxupgrade: the window needs a display (cannot open DISPLAY=:97); use --batch or --demo to run "
               "without one";
    }
    void withoutADisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, display);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, error);
        QProcessEnvironment env = headless(m_dir.path());
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VXUPGRADE_EXE), arguments);
        const Run run = finished(process, 30000);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
        QCOMPARE(run.err, error.isEmpty() ? QString() : error + '\n');
    }

    // The ini file beside the program maps ports to pseudo-terminals: those
    // are listed with their numbers, one held by another program (by a lock,
    // or in exclusive mode) names it, and one that is not mapped is left out.
    void listPortsShowsTheMappedPseudoTerminals_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }
    void listPortsShowsTheMappedPseudoTerminals()
    {
        QFETCH(bool, json);
        Pty held, free, unmapped, exclusive, claimed;
        QVERIFY(!held.path().isEmpty() && !free.path().isEmpty() && !unmapped.path().isEmpty());
        QVERIFY(exclusive.makeExclusive());
        QProcess claimer;
        QVERIFY(claimed.claimElsewhere(claimer));
        QProcess holder;
        holder.start(QStringLiteral("flock"), {"-n", held.path(), "sh", "-c", "echo locked; exec sleep 60"});
        QVERIFY(holder.waitForReadyRead(10000));
        const qint64 holderPid = holder.processId();
        // The program reads its ini file from its own folder.
        const QString folder = m_dir.filePath(QStringLiteral("listing"));
        const QString program = folder + QStringLiteral("/vxupgrade");
        QVERIFY(QDir().mkpath(folder));
        QFile::remove(program);
        QVERIFY(QFile::copy(QStringLiteral(VXUPGRADE_EXE), program));
        // A higher number reaching the free device by a link changes nothing.
        const QString link = folder + QStringLiteral("/free-link");
        QFile::remove(link);
        QVERIFY(QFile::link(free.path(), link));
        QFile ini(folder + QStringLiteral("/VXUpgrade.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[Ports]\nCOM3=%1\nCOM12=%2\nCOM5=/dev/vx-no-such-device\nCOM20=%3\nCOM7=%4\nCOM8=%5\n")
                      .arg(held.path(), free.path(), link, exclusive.path(), claimed.path())
                      .toLocal8Bit());
        ini.close();
        QProcess process;
        process.setProcessEnvironment(headless(m_dir.path()));
        process.start(program, json ? QStringList{"--list-ports", "--json"} : QStringList{"--list-ports"});
        const Run run = finished(process, 30000);
        holder.kill();
        holder.waitForFinished();
        const qint64 claimerPid = claimer.processId();
        claimer.kill();
        claimer.waitForFinished();
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QVERIFY2(!run.out.contains(unmapped.path() + ' ') && !run.out.contains(unmapped.path() + '"')
                     && !run.out.contains("vx-no-such-device"),
                 qPrintable(run.out));
        QMap<QString, QString> lineOf; // by device path
        for (const QString &line : run.out.split('\n', Qt::SkipEmptyParts)) {
            if (!json) {
                lineOf.insert(line.section(' ', 1, 1, QString::SectionSkipEmpty), line.simplified());
                continue;
            }
            QJsonParseError error{};
            const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8(), &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
            if (entry.value("type") == "settings") {
                lineOf.insert("settings", entry.value("file").toString());
                continue;
            }
            QCOMPARE(entry.value("type").toString(), QStringLiteral("port"));
            lineOf.insert(entry.value("path").toString(), line);
        }
        if (json) {
            const QJsonObject heldEntry = QJsonDocument::fromJson(lineOf.value(held.path()).toUtf8()).object();
            QCOMPARE(heldEntry.value("number").toInt(), 3);
            QCOMPARE(heldEntry.value("holder").toObject(),
                     (QJsonObject{{"program", "flock"}, {"pid", holderPid}}));
            QCOMPARE(heldEntry.value("vendorId"), QJsonValue(QJsonValue::Null));
            const QJsonObject freeEntry = QJsonDocument::fromJson(lineOf.value(free.path()).toUtf8()).object();
            QCOMPARE(freeEntry.value("number").toInt(), 12);
            QCOMPARE(freeEntry.value("holder"), QJsonValue(QJsonValue::Null));
            const QJsonObject exclusiveEntry = QJsonDocument::fromJson(lineOf.value(exclusive.path()).toUtf8()).object();
            QCOMPARE(exclusiveEntry.value("holder").toObject(),
                     (QJsonObject{{"program", "tst_commandline"}, {"pid", QCoreApplication::applicationPid()}}));
            const QJsonObject claimedEntry = QJsonDocument::fromJson(lineOf.value(claimed.path()).toUtf8()).object();
            QCOMPARE(claimedEntry.value("holder").toObject(), (QJsonObject{{"program", "python3"}, {"pid", claimerPid}}));
        } else {
            QCOMPARE(lineOf.value(held.path()),
                     QStringLiteral("3 %1 - - - - flock, process %2").arg(held.path()).arg(holderPid));
            QCOMPARE(lineOf.value(free.path()), QStringLiteral("12 %1 - - - - -").arg(free.path()));
            QCOMPARE(lineOf.value(exclusive.path()), QStringLiteral("7 %1 - - - - tst_commandline, process %2")
                                                         .arg(exclusive.path())
                                                         .arg(QCoreApplication::applicationPid()));
            QCOMPARE(lineOf.value(claimed.path()),
                     QStringLiteral("8 %1 - - - - python3, process %2").arg(claimed.path()).arg(claimerPid));
            QVERIFY2(run.out.startsWith("PORT"), qPrintable(run.out));
            lineOf.insert("settings", run.out.split('\n', Qt::SkipEmptyParts).constLast());
        }
        // Last, the file that mapped them.
        QCOMPARE(lineOf.value("settings"),
                 (json ? QString() : QStringLiteral("Settings file: ")) + folder + QStringLiteral("/VXUpgrade.ini"));
    }

    // Installed, the program's folder holds no ini file: --help-all and
    // --list-ports name the user's file, the one beside the program before
    // it, or the places looked in when there is none.
    void theSettingsFileInForceIsNamed_data()
    {
        QTest::addColumn<QString>("where"); // "program", "user", "unreadable user" or empty: none
        QTest::newRow("beside the program") << "program";
        QTest::newRow("the user's") << "user";
        QTest::newRow("the user's cannot be read: the system folder's") << "unreadable user";
        QTest::newRow("none") << "";
    }
    void theSettingsFileInForceIsNamed()
    {
        QFETCH(QString, where);
        const QTemporaryDir dir;
        const QString folder = dir.filePath("bin"), user = dir.filePath("config/vxupgrade");
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(user));
        QVERIFY(QFile::copy(QStringLiteral(VXUPGRADE_EXE), folder + "/vxupgrade"));
        QString file = (where == "program" ? folder : user) + "/VXUpgrade.ini";
        QString warning;
        if (where == "unreadable user") {
            // A folder in the file's place: unreadable as a file even to the superuser.
            QVERIFY(QDir().mkpath(file));
            warning = "vxupgrade: cannot read the settings file " + file + "; it is skipped\n";
            file = dir.filePath("etc/vxupgrade/VXUpgrade.ini");
            QVERIFY(QDir().mkpath(dir.filePath("etc/vxupgrade")));
        }
        if (!where.isEmpty()) {
            QFile ini(file);
            QVERIFY(ini.open(QIODevice::WriteOnly));
        }
        const QString system = "/etc/vxupgrade/VXUpgrade.ini";
        const QString expected = !where.isEmpty() ? "Settings file: " + file
                                 : QFileInfo::exists(system)
                                     ? "Settings file: " + system
                                     : "Settings file: none; looked for " + folder + "/VXUpgrade.ini, " + user
                                           + "/VXUpgrade.ini, " + dir.filePath("etc/vxupgrade/VXUpgrade.ini, ") + system;
        QProcessEnvironment env = headless(dir.filePath("config"));
        env.insert("XDG_CONFIG_DIRS", dir.filePath("etc"));
        for (const QString option : {"--help-all", "--list-ports"}) {
            QProcess process;
            process.setProcessEnvironment(env);
            process.start(folder + "/vxupgrade", {option});
            const Run run = finished(process, 30000);
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.endsWith(expected + '\n'), qPrintable(option + ": " + run.out));
            QCOMPARE(run.err, warning);
        }
    }

    // A batch run shows no window, so a window system named in the
    // environment (as some desktops export it) must not matter without a
    // display; the demo's own message says how to run it on the console.
    void batchIgnoresTheNamedWindowSystem()
    {
        QProcessEnvironment env = headless(m_dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // As in a login session, so Qt has nothing of its own to say on stderr.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VXUPGRADE_EXE),
                      {"--batch", "--port", "/nonexistent-port", "--file", "/nonexistent.chk", "--yes"});
        const Run batch = finished(process, 30000);
        QCOMPARE(batch.exitCode, 2);
        QCOMPARE(batch.err, QString("vxupgrade: cannot read the firmware image '/nonexistent.chk'\n"));

        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VXUPGRADE_EXE), {"--demo"});
        const Run demo = finished(process, 30000);
        QCOMPARE(demo.exitCode, 2);
        QVERIFY2(demo.err.endsWith("unset DISPLAY and WAYLAND_DISPLAY to run the demo on the console\n"),
                 qPrintable(demo.err));
    }

    // What a package's smoke test runs: the demo upgrade, with no display
    // and no platform chosen, ends as a confirmed flash.
    void theDemoRunsWithoutADisplay()
    {
        QProcess process;
        process.setProcessEnvironment(headless(m_dir.path()));
        process.start(QStringLiteral(VXUPGRADE_EXE), {QStringLiteral("--demo")});
        const Run run = finished(process, 180000);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.endsWith("Please Cycle Power on Series 47300C\n"), qPrintable(run.out));
    }

    // Asked from outside to end, the window closes as by its Close button:
    // it saves what it remembers and ends normally. A port given on the
    // command line is used for that run only. Started as root or from a
    // service, without XDG_RUNTIME_DIR, the window has nothing to say.
    void theWindowClosesOnASignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList{};
        QTest::newRow("SIGHUP") << int(SIGHUP) << QStringList{};
        QTest::newRow("SIGINT") << int(SIGINT) << QStringList{};
        QTest::newRow("SIGTERM, a port on the command line") << int(SIGTERM) << QStringList{"--port", "/dev/ttyUSB7"};
    }
    void theWindowClosesOnASignal()
    {
        QFETCH(int, signal);
        QFETCH(QStringList, arguments);
        QFile::remove(settingsFile());
        {
            QSettings remembered(settingsFile(), QSettings::IniFormat);
            remembered.setValue("MainForm/ComPort.ComNumber", "3");
        }
        QProcessEnvironment env = headless(m_dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VXUPGRADE_EXE), arguments);
        QVERIFY(process.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(catches(process.processId(), signal), 30000);
        ::kill(pid_t(process.processId()), signal);
        const Run run = finished(process, 30000);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QSettings saved(settingsFile(), QSettings::IniFormat);
        QVERIFY(saved.contains("MainForm/NormalPos"));
        QCOMPARE(saved.value("MainForm/ComPort.ComNumber").toString(), QString("3"));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
