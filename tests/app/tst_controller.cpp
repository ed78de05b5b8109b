// The controller without a unit: creation, the control sets, the port list,
// expert mode, the profile, and the reply handlers stage by stage.

#include "initcomm.h"
#include "mainunit.h"
#include "controlsets.h"
#include "scriptedprompts.h"
#include "windowprompts.h"

#include "link/apdexception.h"
#include "settings/inifilestore.h"
#include "settings/registrystore.h"
#include "ui/forms.h"

#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <pty.h>
#include <unistd.h>

using namespace vx;
using namespace vx::test;

namespace {

// A pseudo-terminal for the controller's port, with nobody at the far end.
class SparePty {
public:
    // openpty fills both descriptors and writes the slave's device path into m_name. No terminal
    // settings or window size are passed, so the pair starts with the system defaults. Only a zero
    // return counts as success.
    SparePty() { m_ok = ::openpty(&m_master, &m_slave, m_name, nullptr, nullptr) == 0; }
    ~SparePty()
    {
        // The descriptors are closed only after a successful open; after a failed open they still
        // hold -1.
        if (m_ok) {
            ::close(m_slave);
            ::close(m_master);
        }
    }
    bool isOk() const { return m_ok; }
    // The slave path is the device the controller's port is pointed at. The master stays open for
    // the object's lifetime and nothing reads it, so the far end stays silent.
    QString path() const { return QString::fromLocal8Bit(m_name); }

private:
    int m_master = -1, m_slave = -1;
    // Zero-filled, so path() is empty when openpty failed.
    char m_name[256] = {};
    bool m_ok = false;
};

} // namespace

// Each private slot is a Qt Test function. initTestCase runs once, and init runs before every
// function and every data row. All of them share m_dir, which holds the ini file and the per-row
// settings files.
class TestController : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Texts that would have gone to the exception display, captured through the hook set in
    // initTestCase. init clears it, so each row sees only its own failures.
    QStringList m_shown;

    // Writes the ini file into m_dir, the directory initTestCase made the ini store's default.
    // Truncate drops any earlier content. A failed QVERIFY here returns from this helper only, but
    // it still records the test as failed.
    void writeIni(const QByteArray &text)
    {
        // Must match the name init removes; otherwise a row without ini data could read a leftover
        // file.
        QFile ini(m_dir.filePath(QStringLiteral("VXUpgrade.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(text);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Test mode points QStandardPaths at test locations, so the run stays away from the user's
        // own configuration.
        QStandardPaths::setTestModeEnabled(true);
        TOvcIniFileStore::setDefaultDirectory(m_dir.path());
        // The lambda captures this, so every shown text lands in m_shown instead of a dialog.
        setExceptionDisplay([this](const QString &text) { m_shown << text; });
    }

    void init()
    {
        // Removing the file is what lets rows without ini data, such as the "no file" row, run
        // with no ini at all.
        QFile::remove(m_dir.filePath(QStringLiteral("VXUpgrade.ini")));
        // One store per row too: a form saves its port when destroyed.
        TOvcRegistryStore::setDefaultFileName(m_dir.filePath(
            QStringLiteral("settings-%1-%2.ini").arg(QTest::currentTestFunction(), QTest::currentDataTag())));
        // For example, a function without data rows gets a file named "settings-<function>-.ini",
        // because its data tag is empty.
        m_shown.clear();
    }

    void creationFillsIdentityAndStartsIdle()
    {
        // The form is never shown here, so every check below reads the state the constructor
        // leaves.
        TMainForm form;
        Ui::MainForm *ui = form.Controls();
        QCOMPARE(ui->CompanyLabel->text(), QString("Vantorix, Inc."));
        QCOMPARE(ui->ProductLabel->text(), QString("Download Utility for Vantorix Products"));
        QCOMPARE(ui->VersionLabel->text(), QString("Version 2.0.0.3"));
        QCOMPARE(ui->DescriptionLabel->text(), QString("Firmware Upgrade Utility"));
        QCOMPARE(enabledControls(form), kIdle);
        QVERIFY(!form.Expert);
        // Checked with isHidden: an unshown widget is never visible, so isVisible would be false
        // whatever expert mode says.
        QVERIFY(ui->InitCommBtn->isHidden());
        QCOMPARE(form.Profile.DeviceIndex, qint8(0));
        QCOMPARE(form.Stage, quint8(0));
        QCOMPARE(ui->ComPortSelect->currentIndex(), -1);
        // Creating the form must not create the ini file.
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("VXUpgrade.ini"))));
    }

    // Section and key match without regard to case, and CRLF line ends are accepted. Only true, On
    // and 1 turn expert mode on; yes, 2 and a quoted value with a leading blank leave it off.
    void expertMode_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("expert");
        QTest::newRow("true") << QByteArray("[Upgrade Application Settings]\nExpertMode=true\n") << true;
        QTest::newRow("On") << QByteArray("[upgrade application settings]\r\nexpertmode=On\r\n") << true;
        QTest::newRow("1") << QByteArray("[Upgrade Application Settings]\nExpertMode=1\n") << true;
        QTest::newRow("yes") << QByteArray("[Upgrade Application Settings]\nExpertMode=yes\n") << false;
        QTest::newRow("2") << QByteArray("[Upgrade Application Settings]\nExpertMode=2\n") << false;
        QTest::newRow("quoted blank") << QByteArray("[Upgrade Application Settings]\nExpertMode=\" TRUE\"\n") << false;
        QTest::newRow("no file") << QByteArray() << false;
    }
    // The four step buttons must be shown exactly when Expert is set. The form is never shown, so
    // hidden-ness is what the buttons carry.
    void expertMode()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, expert);
        if (!ini.isEmpty())
            writeIni(ini);
        TMainForm form;
        QCOMPARE(form.Expert, expert);
        for (QWidget *button : {static_cast<QWidget *>(form.Controls()->InitCommBtn), static_cast<QWidget *>(form.Controls()->DownloadBtn),
                                static_cast<QWidget *>(form.Controls()->FlashBtn), static_cast<QWidget *>(form.Controls()->ResetBtn)})
            QCOMPARE(!button->isHidden(), expert);
    }

    // Every flag is first set away from its idle value, so each reset SetIdleState makes can be
    // observed.
    void controlSets()
    {
        TMainForm form;
        form.Profile.DeviceIndex = 2;
        form.Linked = form.ChecksumPassed = true;
        form.Stage = 3;
        form.LinkAbandoned = false;

        form.SetBusyState();
        QCOMPARE(enabledControls(form), kBusy);
        // The busy set changes the enabled controls only; the stage survives it.
        QCOMPARE(form.Stage, quint8(3));

        form.SetLinkedState();
        QCOMPARE(enabledControls(form), kLinked);
        QCOMPARE(TMainForm::WaitCaptions[1], QString("Series 5180C may take up to 60 seconds to begin transfer..."));
        // The linked set turns on both reply matchers, so a confirmation or an error reply can be
        // recognised.
        QVERIFY(form.OKAck.Enabled());
        QVERIFY(form.ErrMsg.Enabled());

        form.SetReadyState();
        QCOMPARE(enabledControls(form), kReady);

        // Started only so the idle set's stopping of it can be seen.
        form.InitTimer.start();
        form.SetIdleState();
        QCOMPARE(enabledControls(form), kIdle);
        QCOMPARE(form.Profile.DeviceIndex, qint8(0));
        QVERIFY(!form.Linked && !form.ChecksumPassed && form.LinkAbandoned);
        QCOMPARE(form.Stage, quint8(0));
        QVERIFY(!form.InitTimer.isActive());
        // The idle set leaves every matcher as it was.
        QVERIFY(form.OKAck.Enabled());
        QVERIFY(form.Controls()->CloseBtn->isEnabled());
    }

    // at() picks a column's entry by DeviceIndex. Index 0 gives the unknown-device name, empty
    // commands and 9600 as the fast baud. Index 2 uses one command for prompt, verify and reset.
    void profileColumnsFollowTheDeviceIndex()
    {
        CDeviceParms profile;
        QCOMPARE(profile.DeviceIndex, qint8(0));
        QCOMPARE(profile.at(profile.DeviceName), QString("Unknown Device"));
        for (const auto *column : {&profile.BaudCommand, &profile.PromptCommand, &profile.DownloadCommand,
                                   &profile.FlashCommand, &profile.ResetCommand, &profile.VerifyCommand})
            QVERIFY(profile.at(*column).isEmpty());
        QCOMPARE(profile.at(profile.FastBaud), 9600);
        profile.DeviceIndex = 2;
        QCOMPARE(profile.at(profile.PromptCommand), QByteArray("k\r"));
        QCOMPARE(profile.at(profile.VerifyCommand), QByteArray("k\r"));
        QCOMPARE(profile.at(profile.ResetCommand), QByteArray("k\r"));
        QCOMPARE(profile.at(profile.FlashReply), QByteArray("OK : Reboot.\r\n"));
    }

    // The advice depends on DeviceIndex alone; index 2 adds the instruction to unplug the line
    // cord.
    void rebootAdvice()
    {
        TMainForm form;
        form.Profile.DeviceIndex = 1;
        QCOMPARE(form.RebootAdvice(), QString("Please Cycle Power on Series 47300C"));
        form.Profile.DeviceIndex = 2;
        QCOMPARE(form.RebootAdvice(), QString("Please Cycle Power on Series 5180C by Unplugging AC Line Cord"));
    }

    // Setting the current index alone does not emit activated, so the signal is invoked as the
    // operator's pick would emit it. List position 1 gives port number 2: the number is the
    // position plus one.
    void portList()
    {
        TMainForm form;
        QComboBox *list = form.Controls()->ComPortSelect;
        list->setCurrentIndex(1);
        QMetaObject::invokeMethod(list, "activated", Q_ARG(int, 1));
        QCOMPARE(form.ComPort.comNumber(), 2);
        // Picking a port does not open it.
        QVERIFY(!form.ComPort.isOpen());
        form.Linked = true;
        form.SetLinkedState();
        list->setCurrentIndex(-1);
        // Called directly to reproduce edited text that names no entry. The port number drops to
        // 0, while the link flag and the linked controls stay as they were.
        form.ComPortSelectChange(); // typed text that names no entry
        QCOMPARE(form.ComPort.comNumber(), 0);
        QVERIFY(form.Linked);
        QCOMPARE(enabledControls(form), kLinked);
    }

    // Confirmations and error replies by stage, on a port without a unit. A
    // confirmation that follows an error reply confirms nothing.
    void replyHandlers_data()
    {
        // A worked row: OK at stage 1 moves to stage 2, sets ChecksumPassed and gives the ready
        // controls. ERR at stage 1 falls back to stage 0 with the linked controls.
        QTest::addColumn<bool>("confirmation");
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("stageAfter");
        QTest::addColumn<Enabled>("controls");
        QTest::addColumn<bool>("checksumPassed");
        QTest::addColumn<QString>("status");
        QTest::newRow("OK at stage 0") << true << 0 << 0 << kLinked << false << "success";
        QTest::newRow("OK at stage 1") << true << 1 << 2 << kReady << true << "success";
        QTest::newRow("OK at stage 2") << true << 2 << 2 << kReady << false << "success";
        QTest::newRow("OK at stage 3") << true << 3 << 0 << kReady << false << "success";
        QTest::newRow("ERR at stage 0") << false << 0 << 0 << kLinked << false << "error";
        QTest::newRow("ERR at stage 1") << false << 1 << 0 << kLinked << false << "error";
        QTest::newRow("ERR at stage 2") << false << 2 << 2 << kReady << false << "error";
        QTest::newRow("ERR at stage 3") << false << 3 << 0 << kReady << false << "error";
    }
    // The pty gives the port a real device, so setOpen(true) succeeds with nothing answering. The
    // busy set stands for a command in flight when the reply arrives.
    void replyHandlers()
    {
        QFETCH(bool, confirmation);
        QFETCH(int, stage);
        QFETCH(int, stageAfter);
        QFETCH(Enabled, controls);
        QFETCH(bool, checksumPassed);
        QFETCH(QString, status);
        SparePty line;
        QVERIFY(line.isOk());
        TMainForm form;
        test::ScriptedPrompts prompts;
        form.SetOperatorPrompts(&prompts);
        form.ComPort.setComNumber(1);
        // The device path set after the number decides which device the port opens.
        form.ComPort.setDevicePath(line.path());
        form.ComPort.setOpen(true);
        form.Profile.DeviceIndex = 1;
        // Short replacement texts keep the status comparison simple.
        form.SuccessText = QStringLiteral("success");
        form.ErrorText = QStringLiteral("error");
        form.Stage = quint8(stage);
        form.SetBusyState();
        QSignalSpy flash(&form, &TMainForm::flashCompleted);
        if (confirmation)
            form.OKAckPacket();
        else
            form.ErrMsgPacket();
        QCOMPARE(int(form.Stage), stageAfter);
        QCOMPARE(enabledControls(form), controls);
        QCOMPARE(form.ChecksumPassed, checksumPassed);
        QCOMPARE(form.StatusText(), status);
        // flashCompleted fires at stage 3 for a confirmation and for an error reply alike. The
        // reboot advice is told only after a confirmation.
        QCOMPARE(flash.size(), stage == 3 ? 1 : 0);
        QCOMPARE(prompts.told, stage == 3 && confirmation ? QStringList{"Please Cycle Power on Series 47300C"} : QStringList{});
        if (confirmation)
            return;
        // The checks after it repeat this row's expectations, so any state change caused by the
        // late confirmation fails them.
        form.OKAckPacket();
        QCOMPARE(int(form.Stage), stageAfter);
        QCOMPARE(enabledControls(form), controls);
        QCOMPARE(form.StatusText(), status);
        QVERIFY(prompts.told.isEmpty());
        // Closed before the pty goes out of scope at the end of the row.
        form.ComPort.setOpen(false);
    }

    // Without a link, DownloadFile returns false, keeps the idle controls and writes no status.
    void downloadNeedsALink()
    {
        TMainForm form;
        test::ScriptedPrompts prompts;
        prompts.file = QStringLiteral("/nonexistent");
        form.SetOperatorPrompts(&prompts);
        QVERIFY(!form.DownloadFile());
        QCOMPARE(enabledControls(form), kIdle);
        QVERIFY(form.StatusText().isEmpty());
    }

    // The operator chose another port while the controller was ready, which
    // closed the port; then a step's command cannot go out. The step says so
    // and gives the operator the idle controls for a new link, for the
    // download, the flash and the reset alike; nothing reaches the exception
    // display.
    void aStepCommandOnAClosedPortIsReported_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("status");
        // Each status is built as the step's error heading, then a target, then this suffix.
        // Download and flash name the firmware file; reset names the device of index 1.
        const QString closed = QStringLiteral(": ie_NOpen - device not open");
        QTest::newRow("download") << "Download File" << "** ERROR DOWNLOADING /tmp/image.chk" + closed;
        QTest::newRow("flash") << "Program Flash" << "** ERROR FLASHING /tmp/image.chk" + closed;
        QTest::newRow("reset") << "Reset Unit" << "** ERROR RESETTING Series 47300C" + closed;
    }
    // The form is first made ready at stage 2 on an open pty. Picking list position 1 then closes
    // the port, which the check confirms.
    void aStepCommandOnAClosedPortIsReported()
    {
        QFETCH(QString, step);
        QFETCH(QString, status);
        SparePty line;
        QVERIFY(line.isOk());
        {
            TMainForm form;
            test::ScriptedPrompts prompts;
            prompts.file = QStringLiteral("/tmp/image.chk");
            form.SetOperatorPrompts(&prompts);
            form.ComPort.setComNumber(1);
            form.ComPort.setDevicePath(line.path());
            form.ComPort.setOpen(true);
            form.Profile.DeviceIndex = 1;
            form.Linked = form.ChecksumPassed = true;
            form.FirmwareFile = prompts.file;
            form.Stage = 2;
            form.SetReadyState();

            QComboBox *list = form.Controls()->ComPortSelect;
            list->setCurrentIndex(1);
            QMetaObject::invokeMethod(list, "activated", Q_ARG(int, 1));
            QVERIFY(!form.ComPort.isOpen());

            // handlerFailed must stay silent: the step handles the closed port itself rather than
            // letting the failure escape.
            QSignalSpy failed(&form, &TMainForm::handlerFailed);
            const QList<QAbstractButton *> buttons{form.Controls()->DownloadBtn, form.Controls()->FlashBtn,
                                                   form.Controls()->ResetBtn};
            // The row picks its button by caption, so exactly one of the three is clicked.
            for (QAbstractButton *button : buttons) {
                if (button->text() == step)
                    button->click();
            }
            QCOMPARE(form.StatusText(), status);
            QCOMPARE(enabledControls(form), kIdle);
            QVERIFY(!form.Linked);
            QCOMPARE(form.Stage, quint8(0));
            QCOMPARE(failed.size(), 0);
            QVERIFY(m_shown.isEmpty());
        }
    }

    // An empty image is refused before anything is sent: the operator is
    // told, and the controls are as before the download.
    void anEmptyImageIsRefused()
    {
        // A file opened for writing and closed at once has zero length.
        const QString empty = m_dir.filePath(QStringLiteral("empty.chk"));
        QFile file(empty);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        TMainForm form;
        test::ScriptedPrompts prompts;
        prompts.file = empty;
        form.SetOperatorPrompts(&prompts);
        form.Profile.DeviceIndex = 1;
        form.Linked = true;
        form.SetLinkedState();
        QVERIFY(!form.DownloadFile());
        QCOMPARE(prompts.told, QStringList{"The firmware file " + empty + " is empty. Choose another file."});
        // The linked controls set before the download are still in place, and no transfer was
        // started.
        QCOMPARE(enabledControls(form), kLinked);
        QVERIFY(form.StatusText().isEmpty());
        QVERIFY(!form.DownloadProtocol.InProgress());
    }

    // A port named on the command line is used for the run; the remembered
    // one stays unless the operator picks an entry of the port list, which
    // then also replaces a device path.
    void aCommandLinePortIsNotRemembered_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("picked"); // list position the operator picks; -1: none
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("remembered");
        // Port "2" opens /dev/ttyS1, the number minus one. Picking position 3 names Com 4, so
        // /dev/ttyS3 opens and 4 is remembered.
        QTest::newRow("number") << "2" << -1 << "/dev/ttyS1" << "3";
        QTest::newRow("device path") << "/dev/ttyUSB7" << -1 << "/dev/ttyUSB7" << "3";
        QTest::newRow("device path, then Com 4 picked") << "/dev/ttyUSB7" << 3 << "/dev/ttyS3" << "4";
    }
    // The store is written before the form exists, so the form starts from port 3. The store's
    // file is the per-row one that init chose.
    void aCommandLinePortIsNotRemembered()
    {
        QFETCH(QString, port);
        QFETCH(int, picked);
        QFETCH(QString, device);
        QFETCH(QString, remembered);
        TOvcRegistryStore store;
        store.WriteString(QStringLiteral("MainForm"), QStringLiteral("ComPort.ComNumber"), QStringLiteral("3"));
        {
            TMainForm form;
            form.UseCommandLinePort(port);
            if (picked >= 0) {
                form.Controls()->ComPortSelect->setCurrentIndex(picked);
                QMetaObject::invokeMethod(form.Controls()->ComPortSelect, "activated", Q_ARG(int, picked));
            }
            QCOMPARE(form.ComPort.portName(), device);
        } // closing saves
        QCOMPARE(store.ReadString(QStringLiteral("MainForm"), QStringLiteral("ComPort.ComNumber"), QString()),
                 remembered);
    }

    // The ini file's port map decides which device a port number opens, and
    // the chooser offered for port 0 lists the mapped ports that open.
    void portMap()
    {
        // The map sends COM3 to the pty. COM4 has no entry and falls back to the numbered device.
        SparePty line;
        QVERIFY(line.isOk());
        writeIni("[Ports]\nCOM3=" + line.path().toLocal8Bit() + "\n");
        {
            TMainForm form;
            form.ComPort.setComNumber(3);
            QCOMPARE(form.ComPort.portName(), line.path());
            form.ComPort.setOpen(true);
            QVERIFY(form.ComPort.isOpen());
            form.ComPort.setOpen(false);
            form.ComPort.setComNumber(4);
            QCOMPARE(form.ComPort.portName(), QString("/dev/ttyS3"));

            QList<int> offered;
            // The chooser is a static setting, and the lambda refers to a local list, so it is
            // cleared once the open has been tried.
            TApdComPort::setPortChooser([&](const QList<int> &ports) {
                offered = ports;
                // Returning 0 is the cancelled choice the failure message refers to.
                return 0;
            });
            form.ComPort.setComNumber(0);
            try {
                form.ComPort.setOpen(true);
                QFAIL("a cancelled choice must fail the open");
            } catch (const EAPDException &e) {
                QCOMPARE(e.code(), -2011);
            }
            TApdComPort::setPortChooser(nullptr);
            QVERIFY(offered.contains(3));
            QVERIFY(!form.ComPort.isOpen());
        }
    }

    // A port chosen after creation, as the command line and the demo do,
    // shows in the port list when the window appears; choosing it there is no
    // operator change, so the port keeps its number and device.
    void portListShowsThePortChosenBeforeShowing_data()
    {
        // Number 2 sits at position 1 as "Com 2". Number 7 has no entry, and 0 means none; both
        // leave no selection, and the list shows its "Com Port" text.
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("device"); // empty: the number's own
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("text");
        QTest::newRow("port number") << 2 << QString() << 1 << "Com 2";
        QTest::newRow("device path as port 1") << 1 << "/dev/ttyUSB7" << 0 << "Com 1";
        QTest::newRow("number beyond the list") << 7 << QString() << -1 << "Com Port";
        QTest::newRow("none") << 0 << QString() << -1 << "Com Port";
    }
    void portListShowsThePortChosenBeforeShowing()
    {
        QFETCH(int, number);
        QFETCH(QString, device);
        QFETCH(int, position);
        QFETCH(QString, text);
        TMainForm form;
        form.ComPort.setComNumber(number);
        if (!device.isEmpty())
            form.ComPort.setDevicePath(device);
        const QString portName = form.ComPort.portName();
        // The list is brought into line with the port when the window appears, so the checks wait
        // until it is exposed.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.Controls()->ComPortSelect->currentIndex(), position);
        QCOMPARE(form.Controls()->ComPortSelect->currentText(), text);
        QCOMPARE(form.ComPort.comNumber(), number);
        // Number and name are unchanged, so the selection the list made on showing was not taken
        // as an operator change.
        QCOMPARE(form.ComPort.portName(), portName);
    }

    // A key pressed before the operator clicks anywhere goes to the terminal:
    // a stray Space must start neither a link nor its questions.
    void startsWithTheTerminalFocused_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::newRow("normal mode") << QByteArray();
        QTest::newRow("expert mode") << QByteArray("[Upgrade Application Settings]\nExpertMode=1\n");
    }
    // The device path does not exist, so a link started by the key would fail its open and show up
    // in m_shown. Empty questions, no shown texts and the idle controls together show that nothing
    // started.
    void startsWithTheTerminalFocused()
    {
        QFETCH(QByteArray, ini);
        if (!ini.isEmpty())
            writeIni(ini);
        TMainForm form;
        TInitCommForm dialog;
        form.SetInitCommForm(&dialog);
        test::ScriptedPrompts prompts;
        form.SetOperatorPrompts(&prompts);
        form.ComPort.setComNumber(1);
        form.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("no-such-device")));
        form.show();
        // Only an active window has a focus widget to compare.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(QApplication::focusWidget(), form.Controls()->TermWindow);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(prompts.asked, QStringList());
        QCOMPARE(m_shown, QStringList());
        QCOMPARE(enabledControls(form), kIdle);
    }

    // The file dialog lists each filter by its own text, once, while the
    // patterns behind it also find upper-case names.
    void fileDialogShowsEachFilterOnce()
    {
        // ChooseFile runs the dialog modally and blocks. The timer callback polls every 10 ms
        // until the modal widget is a QFileDialog, reads its filter texts and the model's name
        // patterns, then rejects it, so ChooseFile returns false. whenOpen is a std::function so
        // that it can reschedule itself.
        TMainForm form;
        QStringList shown, patterns;
        std::function<void()> whenOpen = [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog) {
                QTimer::singleShot(10, whenOpen);
                return;
            }
            if (auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
                for (int i = 0; i < types->count(); ++i)
                    shown << types->itemText(i);
            if (auto *files = dialog->findChild<QFileSystemModel *>())
                patterns = files->nameFilters();
            dialog->reject();
        };
        QTimer::singleShot(10, whenOpen);
        WindowPrompts prompts(&form);
        QVERIFY(!prompts.ChooseFile(form.FileOpenDlg));
        QCOMPARE(shown, (QStringList{"Checksummed Files (*.chk, *.bic)", "All Files (*.*)"}));
        // Each pattern is also listed in upper case, which is how upper-case names are found.
        QCOMPARE(patterns, (QStringList{"*.chk", "*.CHK", "*.bic", "*.BIC"}));
    }

    void aFailedOpenLeavesThePortListUsable_data()
    {
        QTest::addColumn<bool>("held"); // else missing
        QTest::newRow("missing device") << false;
        QTest::newRow("port 1 held by another program") << true;
    }
    // In the held row the ini maps COM1 to the pty, and flock takes the lock on it. flock prints
    // "locked" only after taking the lock, so waiting for output makes sure the lock is held
    // before the click.
    void aFailedOpenLeavesThePortListUsable()
    {
        QFETCH(bool, held);
        SparePty pty;
        QVERIFY(pty.isOk());
        QProcess holder;
        QString expected;
        if (held) {
            writeIni("[Ports]\nCOM1=" + pty.path().toLocal8Bit() + '\n');
            holder.start("flock", {"-n", pty.path(), "sh", "-c", "echo locked; exec sleep 60"});
            QVERIFY(holder.waitForReadyRead(10000));
            expected = QStringLiteral("COM 1 (%1) is in use by flock, process %2").arg(pty.path()).arg(holder.processId());
        }
        TMainForm form;
        TInitCommForm dialog;
        form.SetInitCommForm(&dialog);
        form.ComPort.setComNumber(1);
        // In the missing row the port points at a file in m_dir that does not exist.
        if (!held) {
            form.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("no-such-device")));
            expected = "ie_BadId - Specified comport doesn't exist: " + form.ComPort.devicePath();
        }
        // click() works on a hidden button too, so this runs in normal mode as well.
        form.Controls()->InitCommBtn->click(); // the handler boundary shows the failure
        // The holder is only needed for the open attempt; waitForFinished reaps it.
        holder.kill();
        holder.waitForFinished();
        QCOMPARE(m_shown, QStringList{expected});
        QCOMPARE(enabledControls(form), kIdle);
        QVERIFY(!dialog.isVisible());
    }
};

// QTEST_MAIN supplies main, which creates the application object and runs every test slot. The moc
// include is needed because the Q_OBJECT class is declared in this file.
QTEST_MAIN(TestController)
#include "tst_controller.moc"
