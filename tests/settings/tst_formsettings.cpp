#include "core/apdexception.h"
#include "settings/componentstate.h"
#include "settings/formevents.h"
#include "window/formstate.h"
#include "settings/registrystore.h"

#include <QCloseEvent>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <memory>

using namespace vx;

namespace {

// Stands in for the main window: the store, the two state components
// attached in the program's order, the two stored properties, and the
// window's own clean-up as the first destruction handler.
class MainWindow : public QWidget {
public:
    // formDestroy becomes the OnDestroy handler; left empty when a test has no need to observe
    // destruction.
    explicit MainWindow(std::function<void()> formDestroy = {})
    {
        resize(400, 300);
        move(30, 40);
        // destructionSavesBeforeTheWindowsOwnCleanUp expects all eight values to be in the store
        // already when this handler runs.
        events.OnDestroy = std::move(formDestroy);
        // The setter records pos() at the moment the port is set, so a test can tell whether the
        // window state had been restored before this property.
        ComponentState.RegisterProperty(
            "ComPort.ComNumber", [this] { return comNumber; },
            [this](int n) {
                comNumber = n;
                posWhenPortSet = pos();
            });
        ComponentState.RegisterProperty(
            "FileOpenDlg.FileName", [this] { return fileName; }, [this](const QString &f) { fileName = f; });
        // Form state is attached before component state; secondStartRestoresPortFileAndPosition
        // relies on this order, expecting the position to be back before the port setter last
        // runs.
        FormState.Attach(events);
        ComponentState.Attach(events);
        // The test comparing posWhenPortSet expects the setter's last call to see the restored
        // position, which the creation event below provides.
        guarded([this] { ComponentState.RestoreState(); }); // during construction
        events.Create();
    }
    // Saves at destruction if close did not; closeWritesOnlyOnce expects no second write after a
    // saved close, while unwritableStore expects a retry here.
    ~MainWindow() override { events.Destroy(); }

    // Declared before the two components so it is constructed before they take a reference to it,
    // and destroyed after them.
    TOvcRegistryStore RegistryStore;
    TOvcFormState FormState{*this, RegistryStore};
    TOvcComponentState ComponentState{RegistryStore};
    TFormEvents events;
    int comNumber = 0;
    QString fileName;
    QPoint posWhenPortSet;

protected:
    // The close query decides whether the close is accepted, so QWidget::close() returns its
    // verdict.
    void closeEvent(QCloseEvent *event) override
    {
        bool canClose = true;
        events.CloseQuery(canClose);
        event->setAccepted(canClose);
    }
};

// The keys storedNames() must equal: six from the window state, which savesOnlyAfterARestore
// counts alone, plus the two stored properties.
const QStringList kAllValues{"Color", "ComPort.ComNumber", "DefaultMonitor", "FileOpenDlg.FileName",
                             "Flags", "NormalPos", "PixelsPerInch", "ShowCmd"};

// Gives left, top, left+width and top+height, so a 400 x 330 frame at 100,120 becomes
// "100,120,500,450".
QString placement(const QRect &frame)
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(frame.left())
        .arg(frame.top())
        .arg(frame.left() + frame.width())
        .arg(frame.top() + frame.height());
}

} // namespace

class TestFormSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Set anew by init() for each test, so no test sees another's store.
    QString m_storePath;
    // Every text given to the exception display during a test, in order.
    QStringList m_shown;

    // Merges string values into the MainForm group without removing other keys; QSettings writes
    // them out when it is destroyed at the end of the call.
    void storeValues(const QMap<QString, QString> &values)
    {
        QSettings file(m_storePath, QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            file.setValue("MainForm/" + it.key(), it.value());
    }
    // Gives an empty string for a missing key.
    QString stored(const QString &name) const
    {
        return QSettings(m_storePath, QSettings::IniFormat).value("MainForm/" + name).toString();
    }
    QStringList storedNames() const
    {
        QSettings file(m_storePath, QSettings::IniFormat);
        file.beginGroup("MainForm");
        return file.childKeys();
    }

private slots:
    // Points the standard locations at test paths for the whole run, so nothing lands in the
    // user's real settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_storePath = m_dir->filePath("registry.conf");
        TOvcRegistryStore::setDefaultFileName(m_storePath);
        m_shown.clear();
        // Capturing rather than showing lets tests count and inspect the reports.
        setExceptionDisplay([this](const QString &text) { m_shown << text; });
    }
    void cleanup()
    {
        // Cleared so a later test's display does not call into a finished test's m_shown.
        setExceptionDisplay({});
        TOvcRegistryStore::setDefaultFileName(QString());
    }

    void firstRunLeavesTheEightValues()
    {
        MainWindow window;
        QCOMPARE(window.comNumber, 0);
        // No stored position, so the auto-centre property stays unset and the window is left to
        // centre itself.
        QVERIFY(!window.property(kAutoCenterProperty).isValid()); // nothing to restore: centred
        window.comNumber = 3;
        window.fileName = "  /fw/image 1.chk ";
        window.show();
        QVERIFY(window.close());

        // Checks the exact key set, so an extra or missing value fails here.
        QCOMPARE(storedNames(), kAllValues);
        QSettings file(m_storePath, QSettings::IniFormat);
        for (const QString &name : kAllValues)
            QCOMPARE(file.value("MainForm/" + name).typeId(), QMetaType::QString);
        QCOMPARE(stored("PixelsPerInch"), QString("96"));
        QCOMPARE(stored("DefaultMonitor"), QString("3"));
        QCOMPARE(stored("Color"), QString("-2147483633"));
        QCOMPARE(stored("Flags"), QString("0"));
        QCOMPARE(stored("ShowCmd"), QString("1"));
        QCOMPARE(stored("NormalPos"), placement(window.frameGeometry()));
        QCOMPARE(stored("ComPort.ComNumber"), QString("3"));
        // The surrounding blanks of the file name are dropped when it is saved.
        QCOMPARE(stored("FileOpenDlg.FileName"), QString("/fw/image 1.chk"));
        QCOMPARE(m_shown, QStringList());
    }

    void closeWritesOnlyOnce()
    {
        {
            MainWindow window;
            window.show();
            QVERIFY(window.close());
            // Overwrites the port after the saved close; the 9 surviving destruction shows the
            // close counted as the only save.
            storeValues({{"ComPort.ComNumber", "9"}});
            window.comNumber = 4;
        }
        QCOMPARE(stored("ComPort.ComNumber"), QString("9"));
    }

    void secondStartRestoresPortFileAndPosition()
    {
        {
            MainWindow first;
            first.move(100, 120);
            first.comNumber = 2;
            first.fileName = "/fw/a.bic";
            first.show();
            QVERIFY(first.close());
        }
        MainWindow second;
        QCOMPARE(second.comNumber, 2);
        QCOMPARE(second.fileName, QString("/fw/a.bic"));
        QCOMPARE(second.pos(), QPoint(100, 120));
        // False here means the position was restored and centring is off.
        QCOMPARE(second.property(kAutoCenterProperty), QVariant(false));
        // At the creation event the window state comes back first.
        QCOMPARE(second.posWhenPortSet, QPoint(100, 120));
        second.show();
        QCoreApplication::processEvents();
        QVERIFY(!second.isMinimized() && !second.isMaximized());
    }

    void otherPixelsPerInchKeepsOnlyPortAndFile()
    {
        {
            MainWindow first;
            first.move(100, 120);
            first.comNumber = 4;
            first.fileName = "/fw/b.chk";
            first.showMaximized();
            QVERIFY(first.close());
        }
        // A maximised window is stored with ShowCmd 3.
        QCOMPARE(stored("ShowCmd"), QString("3"));
        // A resolution other than the 96 just saved makes the window state stale, while the stored
        // properties still apply.
        storeValues({{"PixelsPerInch", "120"}, {"DefaultMonitor", "1"}});
        MainWindow second;
        QCOMPARE(second.comNumber, 4);
        QCOMPARE(second.fileName, QString("/fw/b.chk"));
        // Position, maximised state and monitor are all left as a first start would have them.
        QCOMPARE(second.pos(), QPoint(30, 40));
        QVERIFY(!second.property(kAutoCenterProperty).isValid());
        QVERIFY(!second.isMaximized());
        QVERIFY(!second.property(kDefaultMonitorProperty).isValid());
    }

    void closedMinimisedStartsMinimised()
    {
        {
            MainWindow first;
            first.show();
            first.showMinimized();
            QTRY_VERIFY(first.isMinimized());
            QVERIFY(first.close());
        }
        // A minimised window is stored with ShowCmd 2.
        QCOMPARE(stored("ShowCmd"), QString("2"));
        MainWindow second;
        // Restoring only asks for the state, so the window minimises after it is shown and the
        // event loop runs.
        QVERIFY(!second.isMinimized()); // a request, served once the program runs
        second.show();
        QTRY_VERIFY(second.isMinimized());
    }

    // The screen here is 800 x 800 from 0,0; the window 400 x 300, at 30,40
    // until restored.
    void restoresPosition_data()
    {
        QTest::addColumn<QString>("normalPos");
        QTest::addColumn<QPoint>("expected"); // 30,40 and centred when shown: not restored
        // Equal to the move(30,40) in the constructor, so an unchanged position reads as not
        // restored.
        const QPoint notRestored(30, 40);
        QTest::newRow("two numbers and a blank") << "100 200" << QPoint(100, 200);
        QTest::newRow("saved placement") << "100,200,500,600" << QPoint(100, 200);
        // Blanks and commas both separate the words, empty words are skipped and any after the
        // second are ignored, giving 150,250.
        QTest::newRow("blanks and commas mixed") << " , 150 ,  250,9" << QPoint(150, 250);
        QTest::newRow("negative") << "-8,-6,800,600" << QPoint(-8, -6);
        // Each coordinate is taken on its own: the bad x stays 30 while y becomes 200.
        QTest::newRow("first word not a number") << "x 200" << QPoint(30, 200);
        QTest::newRow("second word not a number") << "100 y" << QPoint(100, 40);
        QTest::newRow("one number") << "100" << QPoint(100, 40);
        QTest::newRow("partly past the left edge") << "-150,100,250,400" << QPoint(-150, 100);
        QTest::newRow("partly past the bottom") << "100,700,500,1000" << QPoint(100, 700);
        // A 400 x 300 window at 2000,100 lies entirely off the 800 x 800 screen.
        QTest::newRow("on a screen that is gone") << "2000,100,2400,400" << notRestored;
        QTest::newRow("title bar above the screen") << "100,-200,500,100" << notRestored;
        // Only 150 of the 400 pixels of the top edge would be on the screen.
        QTest::newRow("title bar mostly past the right edge") << "650,100,1050,400" << notRestored;
        QTest::newRow("below the screen") << "100,900,500,1200" << notRestored;
    }
    void restoresPosition()
    {
        QFETCH(QString, normalPos);
        QFETCH(QPoint, expected);
        storeValues({{"NormalPos", normalPos}});
        MainWindow window;
        // The restored position is already in place when the constructor returns, before any show.
        QCOMPARE(window.pos(), expected);
        // A position that is not restored leaves the window to centre itself.
        QCOMPARE(window.property(kAutoCenterProperty), expected == QPoint(30, 40) ? QVariant() : QVariant(false));
    }

    // The display settings of a user's desktop reach a program through its
    // environment when it starts, so each run is a process of its own: the
    // first saves the window at a place, the second restores what it can and
    // saves again.
    void desktopDisplaySettings_data()
    {
        // Rows whose settings say nothing get the plain offscreen platform with one screen.
        QTest::addColumn<QStringList>("firstRun"); // environment; TWO_SCREENS: 800 x 600 and 1024 x 768 beside it
        QTest::addColumn<QStringList>("secondRun");
        QTest::addColumn<QPoint>("savedAt");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<QString>("pixelsPerInch"); // what the second run stores

        const QPoint p(100, 120);
        // 96 is what the stored resolution comes to in an unscaled run.
        QTest::newRow("same desktop") << QStringList() << QStringList() << p << true << "96";
        // A factor of 1.25 makes the stored resolution 96 × 1.25 = 120, which no longer matches
        // the first run's 96.
        QTest::newRow("scale factor switched on") << QStringList() << QStringList{"QT_SCALE_FACTOR=1.25"} << p << false << "120";
        QTest::newRow("font resolution raised") << QStringList() << QStringList{"QT_FONT_DPI=120"} << p << false << "120";
        QTest::newRow("scaled both times") << QStringList{"QT_SCALE_FACTOR=1.25"} << QStringList{"QT_SCALE_FACTOR=1.25"} << p
                                           << true << "120";
        QTest::newRow("scaling switched off") << QStringList{"QT_SCALE_FACTOR=1.5"} << QStringList() << p << false << "96";
        QTest::newRow("on the second screen") << QStringList{"TWO_SCREENS"} << QStringList{"TWO_SCREENS"}
                                              << QPoint(1000, 100) << true << "96";
        QTest::newRow("second screen gone") << QStringList{"TWO_SCREENS"} << QStringList() << QPoint(1000, 100) << false
                                            << "96";
    }
    void desktopDisplaySettings()
    {
        QFETCH(QStringList, firstRun);
        QFETCH(QStringList, secondRun);
        QFETCH(QPoint, savedAt);
        QFETCH(bool, restored);
        QFETCH(QString, pixelsPerInch);

        // Screen layout for the offscreen platform: the left screen from 0 to 800, the right one
        // from 800 to 1824 wide.
        const QString screens = m_dir->filePath("screens.json");
        QFile config(screens);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(R"({"screens": [{"name": "left", "x": 0, "y": 0, "width": 800, "height": 600},
                                     {"name": "right", "x": 800, "y": 0, "width": 1024, "height": 768}]})");
        config.close();
        const auto run = [&](const QStringList &settings, const QPoint &at) {
            // Scaling variables inherited from the test runner are removed, so only the row's
            // settings reach the child.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const char *name : {"QT_SCALE_FACTOR", "QT_FONT_DPI", "QT_SCREEN_SCALE_FACTORS", "QT_SCALE_FACTOR_ROUNDING_POLICY"})
                env.remove(name);
            env.insert("QT_QPA_PLATFORM", "offscreen");
            for (const QString &setting : settings) {
                if (setting == "TWO_SCREENS")
                    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + screens);
                else
                    env.insert(setting.section('=', 0, 0), setting.section('=', 1));
            }
            QProcess child;
            child.setProcessEnvironment(env);
            // FORMSTATE_CHILD_EXE names the child program; it gets the store path and the position
            // to move to.
            child.start(FORMSTATE_CHILD_EXE, {m_storePath, QString::number(at.x()), QString::number(at.y())});
            // A timeout or failure only logs the child's error output; the comparisons below then
            // fail on its output or on the store.
            if (!child.waitForFinished(60000) || child.exitCode() != 0)
                qWarning() << "formstatechild:" << child.readAllStandardError();
            return QString::fromLatin1(child.readAllStandardOutput()).trimmed();
        };

        // The store is fresh, so the first run has nothing to restore.
        QCOMPARE(run(firstRun, savedAt), QString("centred"));
        // The first two fields of NormalPos are the position the first run moved to.
        QCOMPARE(stored("NormalPos").section(',', 0, 1), QString("%1,%2").arg(savedAt.x()).arg(savedAt.y()));
        // The second run always moves to 50,60 before closing, so the store ends with that
        // position whether or not it restored.
        QCOMPARE(run(secondRun, QPoint(50, 60)),
                 restored ? QString("restored %1 %2").arg(savedAt.x()).arg(savedAt.y()) : QString("centred"));
        QCOMPARE(stored("PixelsPerInch"), pixelsPerInch);
        QCOMPARE(stored("NormalPos").section(',', 0, 1), QString("50,60"));
    }

    void restoresShowState_data()
    {
        QTest::addColumn<QString>("showCmd");
        QTest::addColumn<Qt::WindowState>("state");
        // Only the two minimised rows expect the monitor property to stay unset.
        QTest::addColumn<QVariant>("defaultMonitor"); // invalid: left unset
        QTest::newRow("normal") << "1" << Qt::WindowNoState << QVariant(1);
        QTest::newRow("maximised") << "3" << Qt::WindowMaximized << QVariant(1);
        QTest::newRow("minimised") << "2" << Qt::WindowMinimized << QVariant();
        QTest::newRow("minimised without activation") << "6" << Qt::WindowMinimized << QVariant();
        // A ShowCmd that is not a number, or zero, leaves the window in its normal state.
        QTest::newRow("not a number") << "max" << Qt::WindowNoState << QVariant(1);
        QTest::newRow("zero") << "0" << Qt::WindowNoState << QVariant(1);
    }
    void restoresShowState()
    {
        QFETCH(QString, showCmd);
        QFETCH(Qt::WindowState, state);
        QFETCH(QVariant, defaultMonitor);
        storeValues({{"ShowCmd", showCmd}, {"DefaultMonitor", "1"}});
        MainWindow window;
        window.show();
        if (state == Qt::WindowMinimized) {
            QTRY_VERIFY(window.isMinimized());
        } else {
            // Served before comparing, so a posted state change would show; WindowActive is masked
            // out since activation is left to the platform.
            QCoreApplication::processEvents(); // any posted request is served here
            QCOMPARE(window.windowState() & ~Qt::WindowActive, Qt::WindowStates(state));
        }
        QCOMPARE(window.property(kDefaultMonitorProperty), defaultMonitor);
    }

    void restoresStoredProperties_data()
    {
        QTest::addColumn<QString>("portText"); // "<none>": no value stored
        QTest::addColumn<int>("port");
        QTest::newRow("digit with blanks") << " 2 " << 2;
        // Text that is not a number, and empty text, both restore as 0.
        QTest::newRow("letter") << "x" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("negative") << "-1" << -1;
        // With no stored port the setter is not applied, so the 4 set below stays.
        QTest::newRow("missing keeps the current value") << "<none>" << 4;
    }
    void restoresStoredProperties()
    {
        QFETCH(QString, portText);
        QFETCH(int, port);
        storeValues({{"FileOpenDlg.FileName", "  /fw/c d.bic  "}});
        if (portText != "<none>")
            storeValues({{"ComPort.ComNumber", portText}});
        // Component state with no window and no events, restored by a direct call.
        TOvcRegistryStore store;
        TOvcComponentState state(store);
        int comNumber = 4;
        QString fileName = "old";
        state.RegisterProperty("ComPort.ComNumber", [&] { return comNumber; }, [&](int n) { comNumber = n; });
        state.RegisterProperty("FileOpenDlg.FileName", [&] { return fileName; }, [&](const QString &f) { fileName = f; });
        state.RestoreState();
        QCOMPARE(comNumber, port);
        QCOMPARE(fileName, QString("/fw/c d.bic"));
    }

    void badEntryLeavesOnlyItsPropertyUnchanged()
    {
        QFile file(m_storePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // QSettings reads "1, 2" in an INI file as a list of two strings, which cannot become the
        // port number.
        file.write("[MainForm]\nComPort.ComNumber=1, 2\nFileOpenDlg.FileName=/fw/e.chk\n");
        file.close();
        TOvcRegistryStore store;
        TOvcComponentState state(store);
        // A listed name with no registered property is passed over without stopping the others.
        state.setStoredProperties({"Unknown.Property", "ComPort.ComNumber", "FileOpenDlg.FileName"});
        int comNumber = 4;
        QString fileName;
        state.RegisterProperty("ComPort.ComNumber", [&] { return comNumber; }, [&](int n) { comNumber = n; });
        state.RegisterProperty("FileOpenDlg.FileName", [&] { return fileName; }, [&](const QString &f) { fileName = f; });
        state.RestoreState();
        QCOMPARE(comNumber, 4);
        QCOMPARE(fileName, QString("/fw/e.chk"));
    }

    void wrongTypeStopsTheWindowStateAtStartup()
    {
        QFile file(m_storePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // "0, 0" is read as a list, so the Flags value has the wrong type while NormalPos is well
        // formed.
        file.write("[MainForm]\nPixelsPerInch=96\nFlags=0, 0\nNormalPos=100 200\nComPort.ComNumber=2\n");
        file.close();
        MainWindow window;
        // A single report, naming Flags.
        QCOMPARE(m_shown.size(), 1);
        QVERIFY2(m_shown.first().contains("Flags"), qPrintable(m_shown.first()));
        // The whole window state is abandoned, even the valid position, while the component state
        // still restores the port.
        QCOMPARE(window.pos(), QPoint(30, 40));
        QCOMPARE(window.comNumber, 2);
    }

    void unwritableStoreReportsAndTheWindowStillCloses()
    {
        // Tests run as root, which ignores file modes: put the store below
        // a plain file instead.
        QFile plain(m_dir->filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // A path below a plain file cannot be created as a directory, so every write fails.
        TOvcRegistryStore::setDefaultFileName(m_dir->filePath("plain/registry.conf"));
        bool formDestroyed = false;
        auto window = std::make_unique<MainWindow>([&] { formDestroyed = true; });
        // A store that cannot be read gives the defaults without any report.
        QCOMPARE(m_shown, QStringList()); // reads give the defaults
        window->show();
        QVERIFY(window->close());
        // Close still succeeds although both saves fail.
        QCOMPARE(m_shown.size(), 2); // window state, then stored properties
        QVERIFY2(m_shown[0].contains("Flags"), qPrintable(m_shown[0]));
        QVERIFY2(m_shown[1].contains("ComPort.ComNumber"), qPrintable(m_shown[1]));
        window.reset();
        // Two more reports, one from each component retrying at destruction, and the window's own
        // handler still runs.
        QCOMPARE(m_shown.size(), 4); // neither counts as saved: both try again
        QVERIFY(formDestroyed);
    }

    void destructionSavesBeforeTheWindowsOwnCleanUp()
    {
        QStringList namesAtFormDestroy;
        {
            MainWindow window([&] { namesAtFormDestroy = storedNames(); });
            window.comNumber = 1;
        }
        // Destruction without a close saves all eight values before the window's handler runs.
        QCOMPARE(namesAtFormDestroy, kAllValues);
        QCOMPARE(stored("ComPort.ComNumber"), QString("1"));
    }

    // A restore arms the window state for one save; a component left inactive does not save.
    void savesOnlyAfterARestore()
    {
        QWidget window;
        TOvcRegistryStore store;
        TOvcFormState formState(window, store);
        TOvcComponentState componentState(store);
        // No stored properties, so only the six window-state values can appear.
        componentState.setStoredProperties({});
        TFormEvents events;
        formState.Attach(events);
        componentState.Attach(events);

        bool canClose = true;
        events.CloseQuery(canClose);
        events.Destroy();
        // Without a prior restore neither close nor destruction writes anything.
        QVERIFY(!QFile::exists(m_storePath));

        formState.RestoreState();
        QVERIFY(!formState.Saved());
        formState.setActive(false);
        events.CloseQuery(canClose);
        QVERIFY(!QFile::exists(m_storePath));

        formState.setActive(true);
        events.CloseQuery(canClose);
        QVERIFY(formState.Saved());
        QCOMPARE(storedNames().size(), 6);
        formState.RestoreState();
        // A new restore re-arms saving: Saved() goes back to false.
        QVERIFY(!formState.Saved());
    }

    void vetoedCloseSavesNothing()
    {
        QWidget window;
        TOvcRegistryStore store;
        TOvcFormState formState(window, store);
        TFormEvents events;
        // The window's own handler vetoes the close, and the state component then saves nothing.
        events.OnCloseQuery = [](bool &canClose) { canClose = false; };
        formState.Attach(events);
        formState.RestoreState();
        bool canClose = true;
        events.CloseQuery(canClose);
        QVERIFY(!canClose);
        QVERIFY(!QFile::exists(m_storePath));
    }
};

// QTEST_MAIN builds a full application object, which the widgets in these tests need.
QTEST_MAIN(TestFormSettings)
#include "tst_formsettings.moc"
