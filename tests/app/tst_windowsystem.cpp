// The windows as the window system receives them: the program runs its demo
// on a virtual X display, and the display's own tools read every window's
// title and icon while it runs; the station window on the same display ends
// on the requests to end the program.

#include "support/sparepty.h"

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

// What the X tools say of one window, read while the program runs.
struct XWindow {
    QString name;
    QList<quint32> icon; // _NET_WM_ICON: width, height, then ARGB pixels
};

QString runTool(const QString &program, const QStringList &arguments, const QString &display)
{
    QProcess tool;
    tool.start(program, QStringList{QStringLiteral("-display"), display} + arguments);
    if (!tool.waitForFinished(10000)) {
        tool.kill();
        tool.waitForFinished();
        return {};
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

// The top-level windows and their names: lines such as
//   0x200006 "Vantorix Upgrade Utility": ("vxupgrade" "vxupgrade")  665x392+0+0  +0+0
QMap<QString, QString> topLevelWindows(const QString &display)
{
    static const QRegularExpression line(QStringLiteral(R"re(^\s*(0x[0-9a-f]+) "(.*)": \()re"),
                                         QRegularExpression::MultilineOption);
    QMap<QString, QString> windows;
    const QString listing = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")}, display);
    for (auto it = line.globalMatch(listing); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        windows.insert(match.captured(1), match.captured(2));
    }
    return windows;
}

// "_NET_WM_ICON = 32, 32, 4278190080, ..." as numbers; empty when the
// window has no icon of its own.
QList<quint32> windowIcon(const QString &id, const QString &display)
{
    const QString text = runTool(QStringLiteral("xprop"),
                                 {QStringLiteral("-id"), id, QStringLiteral("-notype"), QStringLiteral("32c"),
                                  QStringLiteral("_NET_WM_ICON")},
                                 display);
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    QList<quint32> numbers;
    if (equals < 0)
        return numbers;
    for (const QString &word : text.mid(equals + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        numbers << word.trimmed().toUInt();
    return numbers;
}

} // namespace

class TestWindowSystem : public QObject {
    Q_OBJECT
    QProcess m_server;
    QString m_display;

    // Starts the program on the server, its settings under `configHome`.
    void startOnDisplay(QProcess &program, const QString &configHome, const QStringList &arguments) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VXUPGRADE_EXE), arguments);
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "xwininfo", "xprop"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(tool))));
        // The server picks a free display number and writes it to the pipe.
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                 QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                                 QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY(m_server.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_server.canReadLine() || m_server.state() != QProcess::Running, 30000);
        const QString number = QString::fromLatin1(m_server.readLine()).trimmed();
        QVERIFY2(!number.isEmpty(), m_server.readAllStandardError().constData());
        m_display = QLatin1Char(':') + number;
    }

    void cleanupTestCase()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(10000))
            m_server.kill();
        m_server.waitForFinished();
    }

    // Titles are exactly the windows' captions, with nothing appended, and
    // the link-start dialog and the transfer status window carry the main
    // window's icon.
    void titlesAndIconsOfADemoUpgrade()
    {
        QTemporaryDir home;
        QProcess program;
        startOnDisplay(program, home.path(), {QStringLiteral("--demo")});
        QVERIFY(program.waitForStarted(10000));

        // Every window under each name it has had; its icon read when first seen.
        QMap<QString, XWindow> seen; // by id and name
        QElapsedTimer clock;
        clock.start();
        while (!program.waitForFinished(200) && clock.elapsed() < 240000) {
            const QMap<QString, QString> windows = topLevelWindows(m_display);
            for (auto it = windows.begin(); it != windows.end(); ++it) {
                const QString key = it.key() + QLatin1Char(' ') + it.value();
                if (!seen.contains(key))
                    seen.insert(key, XWindow{it.value(), windowIcon(it.key(), m_display)});
            }
        }
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
            QFAIL("the demo did not end");
        }
        QCOMPARE(program.exitCode(), 0);

        QMap<QString, QList<quint32>> iconByName;
        for (const XWindow &window : std::as_const(seen)) {
            QVERIFY2(!window.name.contains(QStringLiteral(" \u2014 ")), qPrintable(window.name));
            iconByName.insert(window.name, window.icon);
        }
        const QString statusCaptions[] = {QStringLiteral("Series 47300C may take up to 60 seconds to begin transfer..."),
                                          QStringLiteral("Please Wait..."), QStringLiteral("File Transfer in Progress...")};
        QString statusCaption;
        for (const QString &caption : statusCaptions)
            if (iconByName.contains(caption))
                statusCaption = caption;
        QVERIFY2(!statusCaption.isEmpty(), qPrintable(QStringList(iconByName.keys()).join(QStringLiteral(" | "))));
        for (const QString &caption : {QStringLiteral("Vantorix Upgrade Utility"),
                                       QStringLiteral("Initiating Communication Link"),
                                       QStringLiteral("De-Activate Unit"), QStringLiteral("Verify Serial Connection"),
                                       QStringLiteral("Reboot Series 47300C")})
            QVERIFY2(iconByName.contains(caption), qPrintable(QStringList(iconByName.keys()).join(QStringLiteral(" | "))));

        const QList<quint32> mainIcon = iconByName.value(QStringLiteral("Vantorix Upgrade Utility"));
        QVERIFY(mainIcon.size() >= 2 + 32 * 32);
        QCOMPARE(mainIcon.mid(0, 2), (QList<quint32>{32, 32}));
        QCOMPARE(iconByName.value(QStringLiteral("Initiating Communication Link")), mainIcon);
        QCOMPARE(iconByName.value(statusCaption), mainIcon);
    }

    // The station window on the display, the only window its process names:
    // asked from outside to end, it saves what it remembers in its own
    // section and the program exits 0.
    void stationWindowEndsOnRequest_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stationWindowEndsOnRequest()
    {
        QFETCH(int, signal);
        QTemporaryDir home;
        vx::test::SparePty port;
        QVERIFY(port.isOk());
        const QString image = home.filePath(QStringLiteral("unit.chk"));
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(1000, 'x')) == 1000);
        file.close();
        QProcess program;
        startOnDisplay(program, home.path(),
                       {QStringLiteral("--station"), QStringLiteral("--port"), port.path(), QStringLiteral("--file"), image});
        QVERIFY(program.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(topLevelWindows(m_display).values().contains(QStringLiteral("Vantorix Upgrade Station")),
                                 30000);
        // No window of the process goes by the main window's program name.
        const QStringList names = topLevelWindows(m_display).values();
        QVERIFY2(!names.contains(QStringLiteral("Vantorix Multi-Product Upgrade Utility")), qPrintable(names.join(QStringLiteral(" | "))));
        ::kill(pid_t(program.processId()), signal);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QSettings settings(home.filePath(QStringLiteral("Vantorix/Upgrade Utility.conf")), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("StationForm/Ports")).toString(), port.path());
        QCOMPARE(settings.value(QStringLiteral("StationForm/Image47300C")).toString(), image);
        QVERIFY(!settings.childGroups().contains(QStringLiteral("MainForm")));
    }
};

QTEST_GUILESS_MAIN(TestWindowSystem)
#include "tst_windowsystem.moc"
