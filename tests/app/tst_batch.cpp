// Batch mode as a process: exit codes and the exact lines it prints, against
// the virtual instrument program, directly or behind the emulated cable.

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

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

struct Run {
    int exitCode = -1;
    QStringList out;
    QString err;
};

Run runBatch(const QStringList &arguments, const QString &configFolder)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VXUPGRADE_EXE), QStringList{QStringLiteral("--batch")} + arguments);
    process.closeWriteChannel();
    Run run;
    if (!process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

class TestBatch : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_image;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_image = m_dir.filePath(QStringLiteral("image.chk"));
        QByteArray image(5000, Qt::Uninitialized);
        for (char &byte : image)
            byte = char(QRandomGenerator::global()->bounded(256));
        QFile file(m_image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
    }

    void aConfirmedFlashExitsWithZero()
    {
        Instrument unit({"--family", "47300c", "--image", m_image, "--beacons", "1"});
        QVERIFY(!unit.path().isEmpty());
        const Run run = runBatch({"--port", unit.path(), "--file", m_image, "--yes"}, m_dir.path());
        const QString f = m_image;
        QCOMPARE(run.out, (QStringList{"Turn-Off Vantorix Unit and Click OK to Continue",
                                       "Connect Serial Cable Between Vantorix Unit and PC",
                                       "Negotiating with Series 47300C on COM 1",
                                       "Connected to Series 47300C on COM 1 at 115200 bps",
                                       "Starting Xmodem-1K download of " + f,
                                       f + " downloaded to Series 47300C successfully",
                                       f + " passed checksum",
                                       "Programming Flash...",
                                       f + " programmed in Series 47300C Flash successfully",
                                       "Please Cycle Power on Series 47300C"}));
        QCOMPARE(run.exitCode, 0);
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("unitArguments"); // empty: no unit
        QTest::addColumn<QStringList>("arguments");     // PORT and IMAGE stand for the unit and the image
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QString>("error");
        QTest::newRow("no banner in time") << QStringList{"--beacons", "1000"}
                                           << QStringList{"--port", "PORT", "--file", "IMAGE", "--yes",
                                                          "--link-timeout", "2"}
                                           << 1 << "No Link Established" << "";
        QTest::newRow("question cancelled") << QStringList{"--beacons", "1"}
                                            << QStringList{"--port", "PORT", "--file", "IMAGE"} << 1 << "" << "";
        QTest::newRow("missing image") << QStringList{} << QStringList{"--port", "1", "--file", "/nonexistent.chk"}
                                       << 2 << "" << "cannot read the firmware image";
        QTest::newRow("missing port") << QStringList{}
                                      << QStringList{"--port", "/dev/nonexistent-port", "--file", "IMAGE", "--yes"}
                                      << 2 << "" << "ie_BadId - Specified comport doesn't exist";
        QTest::newRow("no port given") << QStringList{} << QStringList{"--file", "IMAGE"} << 2 << ""
                                       << "--batch needs --port PORT and --file IMAGE";
        QTest::newRow("port number out of range") << QStringList{} << QStringList{"--port", "51", "--file", "IMAGE"}
                                                  << 2 << "" << "outside 1 to 50";
    }
    void failures()
    {
        QFETCH(QStringList, unitArguments);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, lastLine);
        QFETCH(QString, error);
        std::unique_ptr<Instrument> unit;
        if (!unitArguments.isEmpty()) {
            unit = std::make_unique<Instrument>(QStringList{"--family", "47300c", "--image", m_image, "--beacons", "1"}
                                                + unitArguments);
            QVERIFY(!unit->path().isEmpty());
        }
        for (QString &argument : arguments)
            argument = argument == "PORT" ? unit->path() : argument == "IMAGE" ? m_image : argument;
        const Run run = runBatch(arguments, m_dir.path());
        QCOMPARE(run.exitCode, exitCode);
        if (!lastLine.isEmpty()) {
            QVERIFY(!run.out.isEmpty());
            QCOMPARE(run.out.last(), QString(lastLine).replace("IMAGE", m_image));
        }
        QVERIFY2(run.err.contains(error), qPrintable(run.err));
    }

    // The unit refuses the checksum or the flash at its own pace, behind the
    // emulated cable: the refusal is the last line for both families (a
    // 5180C's "ERR" ends with a bare line end, which must not bring back the
    // refused step's success text).
    void replyFaults_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("unitArguments");
        QTest::addColumn<QString>("lastLine");
        for (const char *family : {"47300c", "5180c"}) {
            QTest::addRow("%s checksum rejected", family)
                << family << QStringList{"--verify-reply", "ERR"} << "IMAGE failed checksum";
            QTest::addRow("%s flash rejected", family)
                << family << QStringList{"--flash-reply", "err"} << "* Error Flashing IMAGE *";
        }
    }
    void replyFaults()
    {
        QFETCH(QString, family);
        QFETCH(QStringList, unitArguments);
        QFETCH(QString, lastLine);
        const Helper cable(QStringLiteral(VXLINKEMU_EXE), {"--follow"}, 2);
        QVERIFY(!cable.path(1).isEmpty());
        const Instrument unit(QStringList{"--family", family, "--image", m_image, "--beacons", "1", "--device",
                                          cable.path(1)}
                              + unitArguments);
        QVERIFY(!unit.path().isEmpty());
        const Run run = runBatch({"--port", cable.path(0), "--file", m_image, "--yes"}, m_dir.path());
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.out.isEmpty());
        QCOMPARE(run.out.last(), lastLine.replace("IMAGE", m_image));
    }
};

QTEST_GUILESS_MAIN(TestBatch)
#include "tst_batch.moc"
