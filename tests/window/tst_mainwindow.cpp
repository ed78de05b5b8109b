// The main window over the sequence: its identity, expert buttons, the port
// list, the settings it keeps, focus, the file dialog, and how the
// sequence's control sets, status and failures reach the widgets.

#include "window/initcomm.h"
#include "window/mainunit.h"
#include "window/windowrecord.h"
#include "support/controlsets.h"
#include "support/appsandbox.h"
#include "support/scriptedprompts.h"
#include "support/pacedunit.h"
#include "support/sparepty.h"
#include "linkemulator.h"
#include "virtualinstrument.h"
#include "window/windowprompts.h"

#include "core/apdexception.h"
#include "core/ticks.h"
#include "settings/inifilestore.h"
#include "settings/registrystore.h"
#include "ui/forms.h"

#include <QAbstractItemView>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMap>
#include <QJsonObject>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>


using namespace vx;
using namespace vx::test;

namespace {

// A Series 47300C that sends its banner after `beacons` beacons, behind the
// paced cable; it asks for the first block once a second.
sim::InstrumentKnobs pacedKnobs(int beacons)
{
    sim::InstrumentKnobs knobs;
    knobs.beaconsToSwitchOn = beacons;
    knobs.xmodem.requestInterval = std::chrono::milliseconds(1000);
    return knobs;
}

// The window with its link-start dialog and scripted answers, port 1 on `device`.
void wire(TMainForm &form, TInitCommForm &dialog, ScriptedPrompts &prompts, const QString &device)
{
    form.SetInitCommForm(&dialog);
    form.SetOperatorPrompts(&prompts);
    form.Sequence.ComPort.setComNumber(1);
    form.Sequence.ComPort.setDevicePath(device);
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QStringList m_shown;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QStandardPaths::setTestModeEnabled(true);
        TOvcIniFileStore::setDefaultDirectory(m_dir.path());
        setExceptionDisplay([this](const QString &text) { m_shown << text; });
    }

    void init()
    {
        QFile::remove(m_dir.filePath(QStringLiteral("VXUpgrade.ini")));
        // One store per row too: a form saves its port when destroyed.
        TOvcRegistryStore::setDefaultFileName(m_dir.filePath(
            QStringLiteral("settings-%1-%2.ini").arg(QTest::currentTestFunction(), QTest::currentDataTag())));
        m_shown.clear();
    }
    // A window that closes asks every waiting loop to quit.
    void cleanup() { ResetQuitRequest(); }

    void creationFillsIdentityAndStartsIdle()
    {
        TMainForm form;
        Ui::MainForm *ui = form.Controls();
        QCOMPARE(ui->CompanyLabel->text(), QString("Vantorix, Inc."));
        QCOMPARE(ui->ProductLabel->text(), QString("Download Utility for Vantorix Products"));
        QCOMPARE(ui->VersionLabel->text(), QString("Version 2.0.0.3"));
        QCOMPARE(ui->DescriptionLabel->text(), QString("Firmware Upgrade Utility"));
        QCOMPARE(enabledControls(form), kIdle);
        QVERIFY(!form.Sequence.Expert);
        QVERIFY(ui->InitCommBtn->isHidden());
        QCOMPARE(form.Sequence.Profile.DeviceIndex, qint8(0));
        QCOMPARE(form.Sequence.Stage, quint8(0));
        QCOMPARE(ui->ComPortSelect->currentIndex(), -1);
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("VXUpgrade.ini"))));
    }

    // Expert mode (read by the sequence) shows the single-step buttons.
    void expertMode_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("expert");
        QTest::newRow("expert") << QByteArray("[Upgrade Application Settings]\nExpertMode=true\n") << true;
        QTest::newRow("no file") << QByteArray() << false;
    }
    void expertMode()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, expert);
        if (!ini.isEmpty())
            QVERIFY(writeIni(m_dir, ini));
        TMainForm form;
        QCOMPARE(form.Sequence.Expert, expert);
        for (QWidget *button : {static_cast<QWidget *>(form.Controls()->InitCommBtn), static_cast<QWidget *>(form.Controls()->DownloadBtn),
                                static_cast<QWidget *>(form.Controls()->FlashBtn), static_cast<QWidget *>(form.Controls()->ResetBtn)})
            QCOMPARE(!button->isHidden(), expert);
    }

    void portList()
    {
        TMainForm form;
        QComboBox *list = form.Controls()->ComPortSelect;
        list->setCurrentIndex(1);
        QMetaObject::invokeMethod(list, "activated", Q_ARG(int, 1));
        QCOMPARE(form.Sequence.ComPort.comNumber(), 2);
        QVERIFY(!form.Sequence.ComPort.isOpen());
        form.Sequence.Linked = true;
        form.Sequence.SetLinkedState();
        list->setCurrentIndex(-1);
        QMetaObject::invokeMethod(list, "activated", Q_ARG(int, -1)); // typed text that names no entry
        QCOMPARE(form.Sequence.ComPort.comNumber(), 0);
        QVERIFY(form.Sequence.Linked);
        QCOMPARE(enabledControls(form), kLinked);
    }

    // An entry the ini file maps shows its device; typing its name alone
    // still chooses it.
    void portListShowsTheMappedDevices()
    {
        QVERIFY(writeIni(m_dir, "[Ports]\nCOM3=/dev/ttyUSB0\n"));
        TMainForm form;
        QComboBox *list = form.Controls()->ComPortSelect;
        QStringList texts;
        for (int position = 0; position < list->count(); ++position)
            texts << list->itemText(position);
        QCOMPARE(texts, (QStringList{"Com 1", "Com 2", "Com 3 (/dev/ttyUSB0)", "Com 4"}));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.activateWindow();
        list->setFocus();
        QTRY_VERIFY(list->hasFocus());
        list->lineEdit()->clear();
        QTest::keyClicks(list->lineEdit(), "com 3");
        QCOMPARE(list->currentIndex(), 2);
        QCOMPARE(form.Sequence.ComPort.comNumber(), 3);
        // The list is narrower than that entry: its tooltip and drop-down
        // show it whole.
        QHelpEvent hover(QEvent::ToolTip, QPoint(4, 4), list->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(list, &hover);
        QCOMPARE(list->toolTip(), QString("Com 3 (/dev/ttyUSB0)"));
        QVERIFY(list->width() < list->fontMetrics().horizontalAdvance(list->currentText()));
        list->showPopup();
        QTRY_VERIFY(list->view()->isVisible());
        QVERIFY2(list->view()->viewport()->width() >= list->view()->sizeHintForColumn(0),
                 qPrintable(QStringLiteral("%1 < %2")
                                .arg(list->view()->viewport()->width())
                                .arg(list->view()->sizeHintForColumn(0))));
        list->hidePopup();
    }

    // What the sequence says reaches the widgets: each control set, the
    // status line, the terminal's state and the transfer window's caption.
    void theWidgetsFollowTheSequence()
    {
        TMainForm form;
        UpgradeSequence &seq = form.Sequence;
        seq.Profile.DeviceIndex = 1;
        seq.SetBusyState();
        QCOMPARE(enabledControls(form), kBusy);
        seq.SetLinkedState();
        QCOMPARE(enabledControls(form), kLinked);
        QVERIFY(form.Controls()->TermWindow->active());
        seq.SetReadyState();
        QCOMPARE(enabledControls(form), kReady);
        seq.SetIdleState();
        QCOMPARE(enabledControls(form), kIdle);
        QVERIFY(form.Controls()->CloseBtn->isEnabled());
        seq.StatusTimerTick();
        QCOMPARE(form.ProtocolStatus.caption(), seq.WaitCaptions[0]);
        seq.OKAck.SetEnabled(false);
        seq.SuccessText = QStringLiteral("done");
        seq.OKAckPacket();
        QCOMPARE(form.StatusText(), QString("done"));
    }

    // The status line keeps its width; a text it cuts is whole in its tooltip.
    void statusLineTooltip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toolTip"); // TEXT: the text itself
        QTest::newRow("fits") << "No Link Established" << "Status";
        QTest::newRow("lost connection advice")
            << "Lost connection on /dev/ttyUSB0: the adapter was unplugged or the unit lost power: check the cable "
               "and run the upgrade again"
            << "TEXT";
    }
    void statusLineTooltip()
    {
        QFETCH(QString, text);
        QFETCH(QString, toolTip);
        TMainForm form;
        const QLabel *line = form.Controls()->StatusBar;
        const QRect before = line->geometry();
        emit form.Sequence.statusChanged(text);
        QCOMPARE(form.StatusText(), text);
        QCOMPARE(line->toolTip(), toolTip == "TEXT" ? text : toolTip);
        QCOMPARE(line->geometry(), before);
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
        QTest::addColumn<QString>("firstEntry"); // port 1 in the list; the ini file maps it to /dev/ttyUSB0
        QTest::newRow("number") << "2" << -1 << "/dev/ttyS1" << "3" << "Com 1 (/dev/ttyUSB0)";
        QTest::newRow("device path") << "/dev/ttyUSB7" << -1 << "/dev/ttyUSB7" << "3" << "Com 1 (/dev/ttyUSB7)";
        QTest::newRow("device path, then Com 4 picked")
            << "/dev/ttyUSB7" << 3 << "/dev/ttyS3" << "4" << "Com 1 (/dev/ttyUSB7)";
    }
    void aCommandLinePortIsNotRemembered()
    {
        QFETCH(QString, port);
        QFETCH(int, picked);
        QFETCH(QString, device);
        QFETCH(QString, remembered);
        QFETCH(QString, firstEntry);
        QVERIFY(writeIni(m_dir, "[Ports]\nCOM1=/dev/ttyUSB0\n"));
        TOvcRegistryStore store;
        store.WriteString(QStringLiteral("MainForm"), QStringLiteral("ComPort.ComNumber"), QStringLiteral("3"));
        {
            TMainForm form;
            form.UseCommandLinePort(port);
            if (picked >= 0) {
                form.Controls()->ComPortSelect->setCurrentIndex(picked);
                QMetaObject::invokeMethod(form.Controls()->ComPortSelect, "activated", Q_ARG(int, picked));
            }
            QCOMPARE(form.Sequence.ComPort.portName(), device);
            QCOMPARE(form.Controls()->ComPortSelect->itemText(0), firstEntry);
        } // closing saves
        QCOMPARE(store.ReadString(QStringLiteral("MainForm"), QStringLiteral("ComPort.ComNumber"), QString()),
                 remembered);
    }

    // A port chosen after creation, as the command line and the demo do,
    // shows in the port list when the window appears; choosing it there is no
    // operator change, so the port keeps its number and device.
    void portListShowsThePortChosenBeforeShowing_data()
    {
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
        form.Sequence.ComPort.setComNumber(number);
        if (!device.isEmpty())
            form.Sequence.ComPort.setDevicePath(device);
        const QString portName = form.Sequence.ComPort.portName();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.Controls()->ComPortSelect->currentIndex(), position);
        QCOMPARE(form.Controls()->ComPortSelect->currentText(), text);
        QCOMPARE(form.Sequence.ComPort.comNumber(), number);
        QCOMPARE(form.Sequence.ComPort.portName(), portName);
    }

    // A key pressed before the operator clicks anywhere goes to the terminal:
    // a stray Space must start neither a link nor its questions.
    void startsWithTheTerminalFocused_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::newRow("normal mode") << QByteArray();
        QTest::newRow("expert mode") << QByteArray("[Upgrade Application Settings]\nExpertMode=1\n");
    }
    void startsWithTheTerminalFocused()
    {
        QFETCH(QByteArray, ini);
        if (!ini.isEmpty())
            QVERIFY(writeIni(m_dir, ini));
        TMainForm form;
        TInitCommForm dialog;
        form.SetInitCommForm(&dialog);
        test::ScriptedPrompts prompts;
        form.SetOperatorPrompts(&prompts);
        form.Sequence.ComPort.setComNumber(1);
        form.Sequence.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("no-such-device")));
        form.show();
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
        QVERIFY(!prompts.ChooseFile(form.Sequence.FileOpenDlg));
        QCOMPARE(shown, (QStringList{"Checksummed Files (*.chk, *.bic)", "All Files (*.*)"}));
        QCOMPARE(patterns, (QStringList{"*.chk", "*.CHK", "*.bic", "*.BIC"}));
    }

    // A question about a risky step has Cancel as its default: Enter cancels.
    void aRiskyStepIsCancelledByEnter()
    {
        TMainForm form;
        WindowPrompts prompts(&form);
        QString defaultButton;
        std::function<void()> whenOpen = [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                QTimer::singleShot(10, whenOpen);
                return;
            }
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            QTest::keyClick(box, Qt::Key_Return);
        };
        QTimer::singleShot(10, whenOpen);
        QVERIFY(!prompts.ConfirmRisk(QStringLiteral("Send it anyway?"), QStringLiteral("Download File")));
        QCOMPARE(defaultButton.remove(QLatin1Char('&')), QString("Cancel"));
    }

    // Every message box the window shows is wide enough for its whole title
    // in a title bar: the title in the bold title face beside at least four
    // buttons of the title's height (window menu, minimise, maximise, close).
    // A box without a caption of its own is titled as the main window.
    void messageBoxesShowTheirWholeTitle_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        QTest::newRow("switch-off question") << "ask" << "Turn-Off Vantorix Unit and Click OK to Continue"
                                             << "De-Activate Unit";
        QTest::newRow("cable question") << "ask" << "Connect Serial Cable Between Vantorix Unit and PC"
                                        << "Verify Serial Connection";
        QTest::newRow("reboot advice") << "tell" << "Cycle power." << "Reboot Series 47300C";
        QTest::newRow("exception") << "exception" << "Cannot open AVI" << QString();
    }

    void messageBoxesShowTheirWholeTitle()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        TMainForm form;
        WindowPrompts prompts(&form);
        QString title;
        QSize size, minimum, maximum;
        Qt::WindowFlags flags;
        std::function<void()> whenOpen = [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) {
                QTimer::singleShot(10, whenOpen);
                return;
            }
            title = box->windowTitle();
            size = box->size();
            minimum = box->minimumSize();
            maximum = box->maximumSize();
            flags = box->windowFlags();
            box->done(QMessageBox::Ok);
        };
        QTimer::singleShot(10, whenOpen);
        if (kind == QLatin1String("ask"))
            prompts.AskOkCancel(text, caption);
        else if (kind == QLatin1String("tell"))
            prompts.TellOk(text, caption);
        else
            ShowExceptionMessage(text);

        QCOMPARE(title, caption.isEmpty() ? form.windowTitle() : caption);
        QFont face = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        face.setBold(true);
        const QFontMetrics metrics(face);
        const int needed = metrics.horizontalAdvance(title) + 4 * metrics.height();
        QVERIFY2(size.width() >= needed, qPrintable(QStringLiteral("%1 < %2").arg(size.width()).arg(needed)));
        // A box of fixed size asks for no maximise or minimise button.
        QCOMPARE(minimum, maximum);
        QVERIFY(!(flags & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint)));
    }

    // The windows of fixed size ask the window manager for no maximise or
    // minimise button, which would do nothing.
    void fixedSizeWindowsHaveNoSizeButtons()
    {
        TMainForm form;
        TInitCommForm linkDialog;
        const QMap<QString, QWidget *> windows{{QStringLiteral("main window"), &form},
                                               {QStringLiteral("link-start dialog"), &linkDialog},
                                               {QStringLiteral("transfer status window"), form.ProtocolStatus.display()}};
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            QWidget *window = it.value();
            QVERIFY2(window->minimumSize() == window->maximumSize(), qPrintable(it.key()));
            QVERIFY2(!(window->windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint)),
                     qPrintable(it.key()));
        }
        QCOMPARE(form.windowTitle(), QStringLiteral("Vantorix Upgrade Utility"));
    }

    // Closing the window while the image goes out: the operator is asked
    // first (No keeps the upgrade going), a signal does not ask; either way
    // the transfer is cancelled where the unit hears it, the window closes,
    // and the record says why the upgrade stopped.
    void closingDuringATransfer_data()
    {
        QTest::addColumn<QString>("reason"); // given by the program; empty: the operator closes
        QTest::addColumn<QString>("recorded");
        QTest::newRow("the operator closes, says No, then Yes") << QString() << "closed by the operator";
        QTest::newRow("SIGTERM") << "ended by SIGTERM" << "ended by SIGTERM";
    }
    void closingDuringATransfer()
    {
        QFETCH(QString, reason);
        QFETCH(QString, recorded);
        PacedUnit paced(pacedKnobs(1));
        sim::VirtualInstrument &unit = paced.unit;
        const QString imagePath = m_dir.filePath(QStringLiteral("closing.chk"));
        QFile file(imagePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64 * 1024, '\x33'));
        file.close();
        const QString log = m_dir.filePath(QStringLiteral("closing-%1.log").arg(QTest::currentDataTag()));

        TMainForm form;
        TInitCommForm dialog;
        ScriptedPrompts prompts;
        prompts.file = imagePath;
        wire(form, dialog, prompts, paced.programPath());
        WindowRecord record(form.Sequence, log);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QStringList answers{"No", "Yes"};
        QStringList asked;
        qint64 bytesAtNo = -1;
        bool closeQueued = false;
        QTimer operatorHand;
        QObject::connect(&operatorHand, &QTimer::timeout, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                asked << box->text();
                const QString answer = answers.takeFirst();
                if (answer == "No")
                    bytesAtNo = form.Sequence.DownloadProtocol.BytesTransferred();
                box->button(answer == "No" ? QMessageBox::No : QMessageBox::Yes)->click();
                return;
            }
            const qint64 bytes = form.Sequence.DownloadProtocol.BytesTransferred();
            if (closeQueued || !form.isVisible() || bytes < 8192 || (bytesAtNo >= 0 && bytes <= bytesAtNo + 4096))
                return;
            // Closed from an event of its own: the question's wait must see
            // this timer again.
            closeQueued = true;
            QTimer::singleShot(0, &form, [&] {
                if (reason.isEmpty())
                    form.close();
                else
                    form.CloseFor(reason);
                closeQueued = false;
            });
        });
        operatorHand.start(50);
        form.Sequence.OneClickBtnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 30000);
        operatorHand.stop();

        QCOMPARE(asked, reason.isEmpty() ? QStringList(2, "An upgrade is running. Stop it and close?") : QStringList());
        QVERIFY(!form.Sequence.DownloadProtocol.InProgress());
        QTRY_VERIFY_WITH_TIMEOUT(unit.received().contains("\x18\x18"), 10000);
        QCOMPARE(unit.downloads(), 0);
        QFile written(log);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The unit may still answer a block that was on the wire when the
        // cancel went out: its bytes are recorded after the result.
        QJsonObject result;
        for (const QByteArray &line : written.readAll().trimmed().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value("type").toString() == QLatin1String("result"))
                result = entry;
        }
        QCOMPARE(result.value("outcome").toString(), QString("failed"));
        QCOMPARE(result.value("text").toString(), recorded);
        form.Sequence.ComPort.setOpen(false);
    }

    // Closing the window while the link-start dialog, which stays on top,
    // waits for the unit's banner: the question is that dialog's own, so it
    // shows above it rather than hidden beneath.
    void theCloseQuestionShowsAboveTheLinkDialog()
    {
        SparePty pty; // nobody answers: the dialog waits
        QVERIFY(pty.isOk());
        TMainForm form;
        TInitCommForm dialog;
        ScriptedPrompts prompts;
        wire(form, dialog, prompts, pty.path());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QWidget *questionOver = nullptr;
        bool closeQueued = false;
        QTimer operatorHand;
        QObject::connect(&operatorHand, &QTimer::timeout, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                questionOver = box->parentWidget() ? box->parentWidget()->window() : nullptr;
                box->button(QMessageBox::Yes)->click();
            } else if (dialog.isVisible() && !closeQueued) {
                closeQueued = true;
                QTimer::singleShot(0, &form, &QWidget::close);
            }
        });
        operatorHand.start(50);
        form.Sequence.OneClickBtnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 30000);
        operatorHand.stop();
        QCOMPARE(questionOver, &dialog);
        form.Sequence.ComPort.setOpen(false);
    }

    void aFailedOpenLeavesThePortListUsable_data()
    {
        QTest::addColumn<bool>("held"); // else missing
        QTest::newRow("missing device") << false;
        QTest::newRow("port 1 held by another program") << true;
    }
    void aFailedOpenLeavesThePortListUsable()
    {
        QFETCH(bool, held);
        SparePty pty;
        QVERIFY(pty.isOk());
        QProcess holder;
        QString expected;
        if (held) {
            QVERIFY(writeIni(m_dir, "[Ports]\nCOM1=" + pty.path().toLocal8Bit() + '\n'));
            holder.start("flock", {"-n", pty.path(), "sh", "-c", "echo locked; exec sleep 60"});
            QVERIFY(holder.waitForReadyRead(10000));
            expected = QStringLiteral("COM 1 (%1) is in use by flock, process %2").arg(pty.path()).arg(holder.processId());
        }
        TMainForm form;
        TInitCommForm dialog;
        form.SetInitCommForm(&dialog);
        form.Sequence.ComPort.setComNumber(1);
        if (!held) {
            form.Sequence.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("no-such-device")));
            expected = "ie_BadId - Specified comport doesn't exist: " + form.Sequence.ComPort.devicePath();
        }
        form.Controls()->InitCommBtn->click(); // the handler boundary shows the failure
        holder.kill();
        holder.waitForFinished();
        QCOMPARE(m_shown, QStringList{expected});
        QCOMPARE(enabledControls(form), kIdle);
        QVERIFY(!dialog.isVisible());
    }

    // Pictures of the window through an upgrade paced at real line speeds, for
    // people to look at: idle, linked, during the transfer (with the transfer
    // status window and the link-start dialog).
    void screenshotsOfAnUpgrade()
    {
        const QString folder = qEnvironmentVariable("VX_TEST_ARTIFACTS", m_dir.path());
        PacedUnit paced(pacedKnobs(2));
        sim::VirtualInstrument &unit = paced.unit;

        TMainForm form;
        TInitCommForm dialog;
        test::ScriptedPrompts prompts;
        QByteArray image(64 * 1024, '\x5a');
        const QString imagePath = m_dir.filePath(QStringLiteral("firmware-v2.chk"));
        QFile file(imagePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        unit.setExpectedImage(image);
        prompts.file = imagePath;
        wire(form, dialog, prompts, paced.programPath());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.grab().save(folder + "/upgrade-idle.png"));

        QMap<QString, bool> taken;
        QTimer camera;
        QObject::connect(&camera, &QTimer::timeout, [&] {
            if (dialog.isVisible() && !taken.value("dialog")) {
                taken["dialog"] = dialog.grab().save(folder + "/upgrade-link-dialog.png");
            } else if (form.Sequence.Linked && form.Sequence.Stage == 0 && !form.Sequence.DownloadProtocol.InProgress() && !taken.value("linked")) {
                taken["linked"] = form.grab().save(folder + "/upgrade-linked.png");
            } else if (form.Sequence.DownloadProtocol.BytesTransferred() > 24000 && !taken.value("transfer")) {
                form.ProtocolStatus.display()->grab().save(folder + "/upgrade-transfer-status.png");
                taken["transfer"] = form.grab().save(folder + "/upgrade-transfer.png");
            }
        });
        camera.start(50);
        QSignalSpy flashed(&form.Sequence, &UpgradeSequence::flashCompleted);
        form.Sequence.OneClickBtnClick();
        QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, 60000);
        camera.stop();
        QVERIFY(form.grab().save(folder + "/upgrade-done.png"));
        QCOMPARE(taken.keys(), (QStringList{"dialog", "linked", "transfer"}));
        QVERIFY(!taken.values().contains(false));
        form.Sequence.ComPort.setOpen(false);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
