// Whole upgrades on a real pseudo-terminal against the virtual instrument:
// the status texts in order, the bytes the program sent, the image that
// arrived, and how each failure leaves the controls.

#include "initcomm.h"
#include "mainunit.h"
#include "appsandbox.h"
#include "controlsets.h"
#include "scriptedprompts.h"

#include "link/apdexception.h"
#include "link/ticks.h"
#include "ui/fonts.h"
#include "ui/forms.h"
#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace vx;
using namespace vx::test;
using sim::Family;

namespace {
// The bound on each wait for a step of the upgrade, in milliseconds.
constexpr int kStepMs = 30000; // generous: the machine may be busy


// One instrument, one controller on its pseudo-terminal, one scripted operator.
struct Rig {
    sim::VirtualInstrument unit;
    TMainForm form;
    TInitCommForm dialog;
    test::ScriptedPrompts prompts;
    // Each text the form emits through statusChanged, in the order it was emitted.
    QStringList statuses;
    QByteArray image;
    QString imagePath;

    // The generator is seeded with the image size, so every rig of the same size gets the same
    // bytes; the 47300C family gets a .chk file and any other family a .bic file.
    Rig(const sim::InstrumentKnobs &knobs, const QString &folder, int imageSize = 20000)
        : unit(knobs)
    {
        image.resize(imageSize);
        QRandomGenerator generator(imageSize);
        for (char &byte : image)
            byte = char(generator.bounded(256));
        imagePath = folder + (knobs.family == Family::F47300C ? "/image.chk" : "/image.bic");
        QFile file(imagePath);
        // If the file cannot be opened, nothing is written and the rig goes on; the upgrade then
        // fails and the test's checks report it.
        if (file.open(QIODevice::WriteOnly))
            file.write(image);
        // The instrument compares the image that arrives against these bytes.
        unit.setExpectedImage(image);
        unit.start();
        form.SetInitCommForm(&dialog);
        form.SetOperatorPrompts(&prompts);
        // The scripted prompts answer with this path when the form asks for the firmware file.
        prompts.file = imagePath;
        // Port 1 stands for the unit's terminal, as the ini file's port map would have it.
        form.ComPort.setPortResolver([path = QString::fromStdString(unit.devicePath())](int) { return path; });
        form.ComPort.setComNumber(1);
        // The lambda keeps this Rig's address, so the Rig must stay where it was built while the
        // form can emit.
        QObject::connect(&form, &TMainForm::statusChanged, [this](const QString &text) { statuses << text; });
    }
    ~Rig()
    {
        if (form.ComPort.isOpen())
            form.ComPort.setOpen(false);
        unit.stop();
    }
    QString name() const { return form.Profile.DeviceName[size_t(form.Profile.DeviceIndex)]; }
};

// One beacon switches the unit on, so the link forms at once, and the unit repeats its Xmodem
// start request every second.
sim::InstrumentKnobs knobsFor(Family family)
{
    sim::InstrumentKnobs knobs;
    knobs.family = family;
    knobs.beaconsToSwitchOn = 1;
    knobs.xmodem.requestInterval = std::chrono::milliseconds(1000);
    return knobs;
}

// Skips the leading run of '*' beacons; "**E1\r" gives "E1\r", and a buffer of beacons alone gives
// an empty array.
QByteArray bytesAfterBeacons(const QByteArray &received)
{
    qsizetype i = 0;
    while (i < received.size() && received[i] == '*')
        ++i;
    return received.mid(i);
}

} // namespace

class TestUpgrade : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Filled through the sandbox set up in initTestCase; a clean one-click upgrade must leave it
    // empty.
    QStringList m_shown;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        InstallFonts();
        test::useSandbox(m_dir, m_shown);
    }
    void init()
    {
        // Each test starts with nothing shown and no quit request, since
        // aQuitRequestEndsTheSequence leaves a quit request pending.
        m_shown.clear();
        ResetQuitRequest();
    }

    void oneClickUpgrade_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QList<QByteArray>>("commands");
        QTest::addColumn<QString>("advice");
        // The 47300C negotiates at 115200 bps and goes through the X, Y and Z commands; the 5180C
        // runs at 38400 bps with its own command set.
        QTest::newRow("47300C") << int(Family::F47300C) << "Series 47300C" << 115200
                                << QList<QByteArray>{"E1\r", "R 115200\r", "\r", "X\r", "Y\r", "Z\r"}
                                << "Please Cycle Power on Series 47300C";
        QTest::newRow("5180C") << int(Family::F5180C) << "Series 5180C" << 38400
                               << QList<QByteArray>{"k\r", "R 38400\r", "k\r", "XZ\r", "k\r", "B\r"}
                               << "Please Cycle Power on Series 5180C by Unplugging AC Line Cord";
    }
    void oneClickUpgrade()
    {
        QFETCH(int, family);
        QFETCH(QString, name);
        QFETCH(int, speed);
        QFETCH(QList<QByteArray>, commands);
        QFETCH(QString, advice);
        Rig rig(knobsFor(Family(family)), m_dir.path());
        QSignalSpy flashed(&rig.form, &TMainForm::flashCompleted);

        // The click runs the whole sequence; the spy waits for the single flashCompleted that ends
        // it.
        rig.form.OneClickBtnClick();
        QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, kStepMs);

        const QString f = rig.imagePath;
        // COM 1 comes from setComNumber, and the path is the image file that the prompts supplied.
        QCOMPARE(rig.statuses, (QStringList{"Negotiating with " + name + " on COM 1",
                                            "Connected to " + name + " on COM 1 at " + QString::number(speed) + " bps",
                                            "Starting Xmodem-1K download of " + f,
                                            f + " downloaded to " + name + " successfully",
                                            f + " passed checksum",
                                            "Programming Flash...",
                                            f + " programmed in " + name + " Flash successfully"}));
        QCOMPARE(flashed.at(0).at(0).toBool(), true);
        QCOMPARE(rig.prompts.asked, (QStringList{"Turn-Off Vantorix Unit and Click OK to Continue",
                                                 "Connect Serial Cable Between Vantorix Unit and PC"}));
        QCOMPARE(rig.prompts.told, QStringList{advice});
        QCOMPARE(rig.unit.commands(), commands);
        // The instrument first sees beacons, and the first command follows straight after them.
        QVERIFY(rig.unit.received().startsWith('*'));
        QVERIFY(bytesAfterBeacons(rig.unit.received()).startsWith(commands.first()));
        QCOMPARE(rig.unit.downloads(), 1);
        // The arrived image begins with the file's bytes; every byte after them is the 0x1a Xmodem
        // padding.
        QVERIFY(rig.unit.image().startsWith(rig.image));
        QCOMPARE(rig.unit.image().mid(rig.image.size()), QByteArray(rig.unit.image().size() - rig.image.size(), '\x1a'));
        // A finished one-click upgrade returns Stage to 0 and the ready set of controls.
        QCOMPARE(rig.form.Stage, quint8(0));
        QCOMPARE(enabledControls(rig.form), kReady);
        // The port stays at the speed that was negotiated.
        QCOMPARE(rig.form.ComPort.baud(), speed);
        QVERIFY(m_shown.isEmpty());
    }

    void expertButtonsOneByOne()
    {
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        Ui::MainForm *ui = rig.form.Controls();
        ui->InitCommBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.form.Linked, kStepMs);
        QCOMPARE(enabledControls(rig.form), kLinked);

        ui->DownloadBtn->click();
        // After a good download and checksum, Stage is 2 and the ready set is enabled.
        QTRY_COMPARE_WITH_TIMEOUT(rig.form.Stage, quint8(2), kStepMs);
        QVERIFY(rig.form.ChecksumPassed);
        QCOMPARE(enabledControls(rig.form), kReady);
        QCOMPARE(rig.form.StatusText(), rig.imagePath + " passed checksum");

        ui->FlashBtn->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.form.StatusText(),
                                  rig.imagePath + " programmed in Series 47300C Flash successfully", kStepMs);
        QCOMPARE(enabledControls(rig.form), kReady);
        QVERIFY(rig.prompts.told.isEmpty()); // no reboot advice for an expert flash

        ui->ResetBtn->click(); // waits 100 ticks inside
        // The reset status is emitted during the click and then cleared, and the unit's last
        // command is "H\r".
        QVERIFY(rig.statuses.contains("Resetting Series 47300C..."));
        QCOMPARE(rig.form.StatusText(), QString());
        QCOMPARE(rig.unit.commands().last(), QByteArray("H\r"));
    }

    void abortDuringTheLinkWait()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        // A thousand beacons keep the unit off for the whole test, so the link wait lasts until it
        // is aborted.
        knobs.beaconsToSwitchOn = 1000;
        Rig rig(knobs, m_dir.path());
        rig.form.Controls()->InitCommBtn->click();
        QVERIFY(rig.dialog.isVisible());
        // Waiting for a beacon makes sure the abort falls inside the wait and not before it.
        QTRY_VERIFY_WITH_TIMEOUT(rig.unit.received().count('*') >= 1, kStepMs);
        rig.dialog.AbortCommBtnClick();
        QTRY_COMPARE_WITH_TIMEOUT(rig.form.StatusText(), QString("No Link Established"), kStepMs);
        QCOMPARE(enabledControls(rig.form), kIdle);
        // An abort leaves the port open but stops the init timer and returns the idle set.
        QVERIFY(rig.form.ComPort.isOpen());
        QVERIFY(!rig.form.InitTimer.isActive());
    }

    void aCancelledQuestionReturnsToIdle_data()
    {
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<int>("questions");
        // A false answer ends the sequence at that question, so asked holds as many questions as
        // answers were given.
        QTest::newRow("first") << QList<bool>{false} << 1;
        QTest::newRow("second") << QList<bool>{true, false} << 2;
    }
    void aCancelledQuestionReturnsToIdle()
    {
        QFETCH(QList<bool>, answers);
        QFETCH(int, questions);
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        rig.prompts.answers = answers;
        rig.form.OneClickBtnClick();
        QCOMPARE(rig.prompts.asked.size(), questions);
        QCOMPARE(enabledControls(rig.form), kIdle);
        QVERIFY(!rig.form.InitTimer.isActive());
        QVERIFY(!rig.dialog.isVisible());
        // Cancelling before negotiation starts emits no status at all.
        QVERIFY(rig.statuses.isEmpty());
    }

    // The unit answers while the first question is still open: the link
    // completes inside it, no beacon follows, and the dialog stays hidden.
    void aLinkMadeDuringAQuestionNeedsNoBeacon()
    {
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        bool first = true;
        // whileAsking runs while a question is open; only its first call acts, sending one beacon
        // and waiting for the link to complete inside the question.
        rig.prompts.whileAsking = [&] {
            if (!first)
                return;
            first = false;
            rig.form.ComPort.putString("*"); // the operator's unit is already on
            QTRY_VERIFY_WITH_TIMEOUT(rig.form.Linked, kStepMs);
        };
        // StartLink returns with the link already made, so the form never shows the dialog or
        // starts the init timer.
        QVERIFY(rig.form.StartLink());
        QVERIFY(rig.form.Linked);
        QVERIFY(!rig.form.InitTimer.isActive());
        QVERIFY(!rig.dialog.isVisible());
        QCOMPARE(enabledControls(rig.form), kLinked);
        // The delay gives any further beacon time to arrive, and the count of one shows that none
        // was sent.
        DelayTicks(40, true);
        QCOMPARE(rig.unit.received().count('*'), 1);
    }

    void replyFaults_data()
    {
        QTest::addColumn<bool>("verifyFails");
        QTest::addColumn<bool>("lowerCase");
        QTest::addColumn<QString>("lastStatus");
        QTest::addColumn<Enabled>("controls");
        QTest::addColumn<int>("flashCommands");
        // %1 stands for the image path; a rejected checksum never reaches the Z command and
        // returns the linked set.
        QTest::newRow("checksum rejected") << true << false << "%1 failed checksum" << kLinked << 0;
        QTest::newRow("checksum rejected in lower case") << true << true << "%1 failed checksum" << kLinked << 0;
        // A rejected one-click flash is reported after flashCompleted, with Z sent once and the
        // ready set returned.
        QTest::newRow("one-click flash rejected") << false << false << "* Error Flashing %1 *" << kReady << 1;
    }
    void replyFaults()
    {
        QFETCH(bool, verifyFails);
        QFETCH(bool, lowerCase);
        QFETCH(QString, lastStatus);
        QFETCH(Enabled, controls);
        QFETCH(int, flashCommands);
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        const sim::ReplyFault fault = lowerCase ? sim::ReplyFault::ErrLowercase : sim::ReplyFault::Err;
        (verifyFails ? knobs.verifyFault : knobs.flashFault) = fault;
        Rig rig(knobs, m_dir.path());
        QSignalSpy flashed(&rig.form, &TMainForm::flashCompleted);
        rig.form.OneClickBtnClick();
        // For a flash fault the flash must end first; a verify fault ends before any flash.
        if (!verifyFails)
            QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, kStepMs);
        QTRY_COMPARE_WITH_TIMEOUT(rig.form.StatusText(), lastStatus.arg(rig.imagePath), kStepMs);
        QCOMPARE(rig.form.Stage, quint8(0));
        QCOMPARE(enabledControls(rig.form), controls);
        QCOMPARE(rig.unit.commands().count("Z\r"), flashCommands);
        // No reboot advice is given when the upgrade fails.
        QVERIFY(rig.prompts.told.isEmpty());
    }

    void expertFlashRejectedKeepsTheReadySet()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.flashFault = sim::ReplyFault::Err;
        Rig rig(knobs, m_dir.path());
        rig.form.Controls()->InitCommBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.form.Linked, kStepMs);
        rig.form.Controls()->DownloadBtn->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.form.Stage, quint8(2), kStepMs);
        rig.form.Controls()->FlashBtn->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.form.StatusText(), "* Error Flashing " + rig.imagePath + " *", kStepMs);
        // A rejected expert flash leaves Stage at 2 and the ready set enabled.
        QCOMPARE(rig.form.Stage, quint8(2));
        QCOMPARE(enabledControls(rig.form), kReady);
    }

    // Transfers that end without success report in the status line and give
    // the operator the linked set back; the verify command never goes out.
    void failedTransfers_data()
    {
        QTest::addColumn<int>("cancelAtBlock");
        QTest::addColumn<bool>("unitNeverStarts");
        QTest::addColumn<bool>("operatorCancels");
        QTest::addColumn<QString>("status");
        QTest::newRow("unit sends CAN") << 3 << false << false << "Cancel requested while downloading %1";
        // The unit does not start within the ten handshake attempts, so the transfer times out.
        QTest::newRow("unit never starts") << 0 << true << false << "Fatal time out while downloading %1";
        // The unit never starts, so the transfer is still waiting when the operator cancels it.
        QTest::newRow("operator cancels") << 0 << true << true << "Cancel requested while downloading %1";
    }
    void failedTransfers()
    {
        QFETCH(int, cancelAtBlock);
        QFETCH(bool, unitNeverStarts);
        QFETCH(bool, operatorCancels);
        QFETCH(QString, status);
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.xmodem.cancelAtBlock = cancelAtBlock;
        // A two-minute start delay outlasts the handshake wait set below.
        if (unitNeverStarts)
            knobs.xmodem.startDelay = std::chrono::milliseconds(120000);
        Rig rig(knobs, m_dir.path());
        rig.form.DownloadProtocol.SetHandshakeWait(10); // ten attempts of about half a second
        QTimer cancel;
        if (operatorCancels) {
            // The timer checks every 100 ms and cancels once, as soon as a transfer is in
            // progress, then stops itself.
            QObject::connect(&cancel, &QTimer::timeout, [&] {
                if (rig.form.DownloadProtocol.InProgress()) {
                    cancel.stop();
                    rig.form.DownloadProtocol.CancelProtocol();
                }
            });
            cancel.start(100);
        }
        rig.form.OneClickBtnClick();
        // The status is compared at once, so the click has already run the transfer to its end,
        // with the cancel timer firing while it ran.
        QCOMPARE(rig.form.StatusText(), status.arg(rig.imagePath));
        QVERIFY(rig.form.TransferFailed);
        QCOMPARE(enabledControls(rig.form), kLinked);
        QVERIFY(!rig.unit.commands().contains("Y\r"));
    }

    void silenceAfterTheBannerTimesOut()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F5180C);
        knobs.silentAfterBanner = true;
        Rig rig(knobs, m_dir.path());
        // A short negotiation timeout makes the silent unit's wait end quickly.
        rig.form.SetNegotiationTimeoutTicks(36);
        rig.form.OneClickBtnClick();
        QCOMPARE(rig.form.StatusText(), QString("Timed-out waiting for response from Series 5180C"));
        QCOMPARE(enabledControls(rig.form), kIdle);
        QVERIFY(!rig.form.Linked);
    }

    void aLostDeviceEndsTheWaitAndClosesThePort()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        // The instrument closes its side of the line during the transfer, which the form sees as a
        // lost device.
        knobs.closeAt = sim::Phase::Transfer;
        Rig rig(knobs, m_dir.path());
        rig.form.OneClickBtnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.form.ComPort.isOpen(), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.form.StatusText().startsWith("Lost connection on COM 1"), kStepMs);
        QCOMPARE(enabledControls(rig.form), kIdle);
    }

    // Pictures of the window through an upgrade paced at real line speeds, for
    // people to look at: idle, linked, during the transfer (with the transfer
    // status window and the link-start dialog).
    void screenshotsOfAnUpgrade()
    {
        // Pictures go to the folder named by VX_TEST_ARTIFACTS, or to the test's temporary
        // directory when it is not set.
        const QString folder = qEnvironmentVariable("VX_TEST_ARTIFACTS", m_dir.path());
        sim::LinkOptions line;
        line.follow = true;
        // The emulated cable paces the line; the instrument sits at its peer end and the form at
        // its program end.
        sim::LinkEmulator cable(line);
        cable.start();
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.beaconsToSwitchOn = 2;
        sim::VirtualInstrument unit(knobs);
        unit.start(cable.peerPath());

        TMainForm form;
        TInitCommForm dialog;
        test::ScriptedPrompts prompts;
        // 64 KiB of 0x5a bytes, large enough for the transfer picture to be taken past 24000
        // bytes.
        QByteArray image(64 * 1024, '\x5a');
        const QString imagePath = m_dir.filePath(QStringLiteral("firmware-v2.chk"));
        QFile file(imagePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        unit.setExpectedImage(image);
        prompts.file = imagePath;
        form.SetInitCommForm(&dialog);
        form.SetOperatorPrompts(&prompts);
        form.ComPort.setComNumber(1);
        form.ComPort.setDevicePath(QString::fromStdString(cable.programPath()));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.grab().save(folder + "/upgrade-idle.png"));

        QMap<QString, bool> taken;
        QTimer camera;
        // Every 50 ms one picture that is still missing is taken, the dialog first; taken records
        // whether each save succeeded.
        QObject::connect(&camera, &QTimer::timeout, [&] {
            if (dialog.isVisible() && !taken.value("dialog")) {
                taken["dialog"] = dialog.grab().save(folder + "/upgrade-link-dialog.png");
            } else if (form.Linked && form.Stage == 0 && !form.DownloadProtocol.InProgress() && !taken.value("linked")) {
                taken["linked"] = form.grab().save(folder + "/upgrade-linked.png");
            } else if (form.DownloadProtocol.BytesTransferred() > 24000 && !taken.value("transfer")) {
                form.ProtocolStatus.display()->grab().save(folder + "/upgrade-transfer-status.png");
                taken["transfer"] = form.grab().save(folder + "/upgrade-transfer.png");
            }
        });
        camera.start(50);
        QSignalSpy flashed(&form, &TMainForm::flashCompleted);
        form.OneClickBtnClick();
        QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, 60000);
        camera.stop();
        QVERIFY(form.grab().save(folder + "/upgrade-done.png"));
        // QMap keeps its keys sorted, so this checks that all three pictures were taken.
        QCOMPARE(taken.keys(), (QStringList{"dialog", "linked", "transfer"}));
        QVERIFY(!taken.values().contains(false));
        form.ComPort.setOpen(false);
        unit.stop();
        cable.stop();
    }

    void aQuitRequestEndsTheSequence()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.beaconsToSwitchOn = 1000;
        Rig rig(knobs, m_dir.path());
        // The quit request comes from the event loop while the click is waiting for a unit that
        // never switches on.
        QTimer::singleShot(1500, [] { RequestQuit(); });
        rig.form.OneClickBtnClick(); // returns instead of waiting for the banner for ever
        QVERIFY(QuitRequested());
        QVERIFY(!rig.form.Linked);
    }
};

// A full application main, because these tests show windows and grab them.
QTEST_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
