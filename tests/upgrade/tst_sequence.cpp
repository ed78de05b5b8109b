// The upgrade sequence without a window and without a unit: creation, the
// control sets, expert mode, the profile, the reply handlers stage by stage,
// steps whose command cannot go out, and the port map.

#include "support/appsandbox.h"
#include "support/scriptedprompts.h"
#include "support/sparepty.h"

#include "core/apdexception.h"
#include "settings/inifilestore.h"
#include "settings/registrystore.h"
#include "upgrade/upgradesequence.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace vx;
using namespace vx::test;

Q_DECLARE_METATYPE(vx::ControlSet)

namespace {

constexpr ControlSet kIdle = UpgradeSequence::kIdleControls;
constexpr ControlSet kBusy = UpgradeSequence::kBusyControls;
constexpr ControlSet kLinked = UpgradeSequence::kLinkedControls;
constexpr ControlSet kReady = UpgradeSequence::kReadyControls;

} // namespace

class TestSequence : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QStringList m_shown;

    // A sequence on an open pseudo-terminal, linked to a 47300C and ready.
    static void linkOnPty(UpgradeSequence &seq, const SparePty &line)
    {
        seq.ComPort.setComNumber(1);
        seq.ComPort.setDevicePath(line.path());
        seq.ComPort.setOpen(true);
        seq.Profile.DeviceIndex = 1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QStandardPaths::setTestModeEnabled(true);
        TOvcIniFileStore::setDefaultDirectory(m_dir.path());
        TOvcRegistryStore::setDefaultFileName(m_dir.filePath(QStringLiteral("settings.ini")));
        setExceptionDisplay([this](const QString &text) { m_shown << text; });
    }

    void init()
    {
        QFile::remove(m_dir.filePath(QStringLiteral("VXUpgrade.ini")));
        m_shown.clear();
    }

    void creationStartsIdle()
    {
        UpgradeSequence seq;
        QCOMPARE(seq.Controls(), kIdle);
        QVERIFY(!seq.Expert && !seq.Linked && !seq.UpgradeRunning());
        QCOMPARE(seq.Profile.DeviceIndex, qint8(0));
        QCOMPARE(seq.Stage, quint8(0));
        QVERIFY(seq.StatusText().isEmpty());
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("VXUpgrade.ini"))));
    }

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
    void expertMode()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, expert);
        if (!ini.isEmpty())
            QVERIFY(writeIni(m_dir, ini));
        UpgradeSequence seq;
        QCOMPARE(seq.Expert, expert);
    }

    void controlSets()
    {
        UpgradeSequence seq;
        QSignalSpy changed(&seq, &UpgradeSequence::controlsChanged);
        seq.Profile.DeviceIndex = 2;
        seq.Linked = seq.ChecksumPassed = true;
        seq.Stage = 3;
        seq.LinkAbandoned = false;

        seq.SetBusyState();
        QCOMPARE(seq.Controls(), kBusy);
        QCOMPARE(seq.Stage, quint8(3));

        seq.SetLinkedState();
        QCOMPARE(seq.Controls(), kLinked);
        QCOMPARE(seq.WaitCaptions[1], QString("Series 5180C may take up to 60 seconds to begin transfer..."));
        QVERIFY(seq.OKAck.Enabled());
        QVERIFY(seq.ErrMsg.Enabled());

        seq.SetReadyState();
        QCOMPARE(seq.Controls(), kReady);

        seq.InitTimer.start();
        seq.SetIdleState();
        QCOMPARE(seq.Controls(), kIdle);
        QCOMPARE(seq.Profile.DeviceIndex, qint8(0));
        QVERIFY(!seq.Linked && !seq.ChecksumPassed && seq.LinkAbandoned);
        QCOMPARE(seq.Stage, quint8(0));
        QVERIFY(!seq.InitTimer.isActive());
        // The idle set leaves every matcher as it was.
        QVERIFY(seq.OKAck.Enabled());
        // Each set is told to whoever shows the controls, in order.
        QCOMPARE(changed.size(), 4);
        QCOMPARE(changed.at(1).at(0).value<ControlSet>(), kLinked);
        QCOMPARE(changed.last().at(0).value<ControlSet>(), kIdle);
    }

    // Two sequences keep their wait captions to themselves.
    void waitCaptionsBelongToTheSequence()
    {
        UpgradeSequence first, second;
        first.Profile.DeviceIndex = 1;
        second.Profile.DeviceIndex = 2;
        first.SetLinkedState();
        second.SetLinkedState();
        QCOMPARE(first.WaitCaptions[1], QString("Series 47300C may take up to 60 seconds to begin transfer..."));
        QCOMPARE(second.WaitCaptions[1], QString("Series 5180C may take up to 60 seconds to begin transfer..."));
    }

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

    void rebootAdvice()
    {
        UpgradeSequence seq;
        seq.Profile.DeviceIndex = 1;
        QCOMPARE(seq.RebootAdvice(), QString("Please Cycle Power on Series 47300C"));
        seq.Profile.DeviceIndex = 2;
        QCOMPARE(seq.RebootAdvice(), QString("Please Cycle Power on Series 5180C by Unplugging AC Line Cord"));
    }

    void choosingAPort()
    {
        UpgradeSequence seq;
        seq.ChoosePort(1);
        QCOMPARE(seq.ComPort.comNumber(), 2);
        QVERIFY(!seq.ComPort.isOpen());
        seq.Linked = true;
        seq.SetLinkedState();
        seq.ChoosePort(-1); // typed text that names no entry
        QCOMPARE(seq.ComPort.comNumber(), 0);
        QVERIFY(seq.Linked);
        QCOMPARE(seq.Controls(), kLinked);
    }

    // Confirmations and error replies by stage, on a port without a unit. A
    // confirmation that follows an error reply confirms nothing.
    void replyHandlers_data()
    {
        QTest::addColumn<bool>("confirmation");
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("stageAfter");
        QTest::addColumn<ControlSet>("controls");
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
    void replyHandlers()
    {
        QFETCH(bool, confirmation);
        QFETCH(int, stage);
        QFETCH(int, stageAfter);
        QFETCH(ControlSet, controls);
        QFETCH(bool, checksumPassed);
        QFETCH(QString, status);
        SparePty line;
        QVERIFY(line.isOk());
        UpgradeSequence seq;
        ScriptedPrompts prompts;
        seq.SetOperatorPrompts(&prompts);
        linkOnPty(seq, line);
        seq.SuccessText = QStringLiteral("success");
        seq.ErrorText = QStringLiteral("error");
        seq.Stage = quint8(stage);
        seq.SetBusyState();
        QSignalSpy flash(&seq, &UpgradeSequence::flashCompleted);
        if (confirmation)
            seq.OKAckPacket();
        else
            seq.ErrMsgPacket();
        QCOMPARE(int(seq.Stage), stageAfter);
        QCOMPARE(seq.Controls(), controls);
        QCOMPARE(seq.ChecksumPassed, checksumPassed);
        QCOMPARE(seq.StatusText(), status);
        QCOMPARE(flash.size(), stage == 3 ? 1 : 0);
        QCOMPARE(prompts.told, stage == 3 && confirmation ? QStringList{"Please Cycle Power on Series 47300C"} : QStringList{});
        if (confirmation)
            return;
        seq.OKAckPacket();
        QCOMPARE(int(seq.Stage), stageAfter);
        QCOMPARE(seq.Controls(), controls);
        QCOMPARE(seq.StatusText(), status);
        QVERIFY(prompts.told.isEmpty());
    }

    void downloadNeedsALink()
    {
        UpgradeSequence seq;
        ScriptedPrompts prompts;
        prompts.file = QStringLiteral("/nonexistent");
        seq.SetOperatorPrompts(&prompts);
        QVERIFY(!seq.DownloadFile());
        QCOMPARE(seq.Controls(), kIdle);
        QVERIFY(seq.StatusText().isEmpty());
    }

    // The operator chose another port while the sequence was ready, which
    // closed the port; then a step's command cannot go out. The step says so
    // and gives the operator the idle controls for a new link, for the
    // download, the flash and the reset alike; nothing reaches the exception
    // display.
    void aStepCommandOnAClosedPortIsReported_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("status");
        const QString closed = QStringLiteral(": ie_NOpen - device not open");
        QTest::newRow("download") << "download" << "** ERROR DOWNLOADING /tmp/image.chk" + closed;
        QTest::newRow("flash") << "flash" << "** ERROR FLASHING /tmp/image.chk" + closed;
        QTest::newRow("reset") << "reset" << "** ERROR RESETTING Series 47300C" + closed;
    }
    void aStepCommandOnAClosedPortIsReported()
    {
        QFETCH(QString, step);
        QFETCH(QString, status);
        SparePty line;
        QVERIFY(line.isOk());
        UpgradeSequence seq;
        ScriptedPrompts prompts;
        prompts.file = QStringLiteral("/tmp/image.chk");
        seq.SetOperatorPrompts(&prompts);
        linkOnPty(seq, line);
        seq.Linked = seq.ChecksumPassed = true;
        seq.FirmwareFile = prompts.file;
        seq.Stage = 2;
        seq.SetReadyState();

        seq.ChoosePort(1);
        QVERIFY(!seq.ComPort.isOpen());

        QSignalSpy failed(&seq, &UpgradeSequence::handlerFailed);
        if (step == QLatin1String("download"))
            seq.Download();
        else if (step == QLatin1String("flash"))
            seq.Flash();
        else
            seq.Reset();
        QCOMPARE(seq.StatusText(), status);
        QCOMPARE(seq.Controls(), kIdle);
        QVERIFY(!seq.Linked);
        QCOMPARE(seq.Stage, quint8(0));
        QCOMPARE(failed.size(), 0);
        QVERIFY(m_shown.isEmpty());
    }

    // An empty image is refused before anything is sent: the operator is
    // told, and the controls are as before the download.
    void anEmptyImageIsRefused()
    {
        const QString empty = m_dir.filePath(QStringLiteral("empty.chk"));
        QFile file(empty);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        UpgradeSequence seq;
        ScriptedPrompts prompts;
        prompts.file = empty;
        seq.SetOperatorPrompts(&prompts);
        seq.Profile.DeviceIndex = 1;
        seq.Linked = true;
        seq.SetLinkedState();
        QVERIFY(!seq.DownloadFile());
        QCOMPARE(prompts.told, QStringList{"The firmware file " + empty + " is empty. Choose another file."});
        QCOMPARE(seq.Controls(), kLinked);
        QVERIFY(seq.StatusText().isEmpty());
        QVERIFY(!seq.DownloadProtocol.InProgress());
    }

    // The family rule before anything is sent: a family named by --family
    // refuses the unit whatever the image, before the file dialog opens; an
    // image named for the other family is sent only when the operator says
    // so (Cancel is the default), and --force lets the name pass.
    void theFamilyRuleBeforeTheDownload_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("required");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QStringList>("told");
        QTest::addColumn<int>("fileDialogs");
        QTest::addColumn<bool>("sent");
        const QString question = "The unit is a Series 47300C, but fw.bic is a Series 5180C image. Send it anyway?";
        QTest::newRow("own family") << "fw.chk" << 0 << false << false << QStringList() << QStringList() << 1 << true;
        QTest::newRow("other family, cancelled")
            << "fw.bic" << 0 << false << false << QStringList{question} << QStringList() << 1 << false;
        QTest::newRow("other family, sent anyway")
            << "fw.bic" << 0 << false << true << QStringList{question} << QStringList() << 1 << true;
        QTest::newRow("other family, forced")
            << "fw.bic" << 0 << true << false << QStringList() << QStringList() << 1 << true;
        QTest::newRow("unchecked extension")
            << "fw.bin" << 0 << false << false << QStringList() << QStringList() << 1 << true;
        QTest::newRow("--family names the unit's")
            << "fw.chk" << 1 << false << false << QStringList() << QStringList() << 1 << true;
        QTest::newRow("--family names the other")
            << "fw.chk" << 2 << true << true << QStringList()
            << QStringList{"The unit is a Series 47300C, not the Series 5180C that --family names."} << 0 << false;
    }
    void theFamilyRuleBeforeTheDownload()
    {
        QFETCH(QString, image);
        QFETCH(int, required);
        QFETCH(bool, force);
        QFETCH(bool, answer);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, told);
        QFETCH(int, fileDialogs);
        QFETCH(bool, sent);
        const QString path = m_dir.filePath(image);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300, 'x'));
        file.close();
        SparePty line;
        QVERIFY(line.isOk());
        UpgradeSequence seq;
        ScriptedPrompts prompts;
        prompts.file = path;
        prompts.answers = {answer};
        seq.SetOperatorPrompts(&prompts);
        linkOnPty(seq, line);
        seq.Family = {required, force, {}};
        seq.Linked = true;
        seq.SetLinkedState();

        QCOMPARE(seq.DownloadFile(), sent);
        QCOMPARE(prompts.asked, asked);
        QCOMPARE(prompts.told, told);
        QCOMPARE(prompts.fileDialogs, fileDialogs);
        QCOMPARE(seq.DownloadProtocol.InProgress(), sent);
        if (!sent) {
            QCOMPARE(seq.Controls(), kLinked);
            QVERIFY(seq.StatusText().isEmpty());
        }
        seq.CancelTransfer();
    }

    // Images given up front, one per family: the link picks the unit's, and
    // the download sends it without opening the file dialog.
    void theLinkPicksTheImageOfTheUnitsFamily_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("image");
        QTest::newRow("47300C") << 1 << "fw.chk";
        QTest::newRow("5180C") << 2 << "fw.bic";
    }
    void theLinkPicksTheImageOfTheUnitsFamily()
    {
        QFETCH(int, family);
        QFETCH(QString, image);
        QStringList images;
        for (const char *name : {"fw.chk", "fw.bic"}) {
            images << m_dir.filePath(name);
            QFile file(images.constLast());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(300, 'x'));
        }
        SparePty line;
        QVERIFY(line.isOk());
        UpgradeSequence seq;
        ScriptedPrompts prompts; // chooses no file: the dialog would cancel the download
        seq.SetOperatorPrompts(&prompts);
        seq.ComPort.setBaud(38400); // the negotiation has reached the fast speed
        linkOnPty(seq, line);
        seq.Profile.DeviceIndex = qint8(family);
        seq.Family.images = images;
        QVERIFY(seq.ImageForUnit().isEmpty());
        QSignalSpy linked(&seq, &UpgradeSequence::linked);

        seq.PromptDataPacket();
        QCOMPARE(linked.size(), 1);
        QCOMPARE(seq.ImageForUnit(), m_dir.filePath(image));
        QVERIFY(seq.DownloadFile());
        QCOMPARE(seq.FirmwareFile, m_dir.filePath(image));
        QVERIFY(prompts.asked.isEmpty() && prompts.told.isEmpty());
        QVERIFY(seq.DownloadProtocol.InProgress());
        seq.CancelTransfer();
    }

    // Once a banner names the family, the file dialog offers that family's
    // images first and still the other's and every file.
    void theFileDialogOffersTheUnitsOwnImagesFirst()
    {
        SparePty line;
        QVERIFY(line.isOk());
        UpgradeSequence seq;
        linkOnPty(seq, line);
        seq.Ack5180CPacket();
        QCOMPARE(seq.FileOpenDlg.Filter,
                 QString("Series 5180C Images (*.bic)|*.bic|Series 47300C Images (*.chk)|*.chk|All Files (*.*)|*.*"));
        QCOMPARE(seq.FileOpenDlg.DefaultExt, QString("BIC"));
    }

    // A port named on the command line is used for the run; the port to
    // remember stays unless the operator picks one, which also replaces a
    // device path.
    void aCommandLinePortIsNotRemembered_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QList<int>>("picked"); // list positions the operator picks in turn
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("remembered");
        QTest::newRow("number") << "2" << QList<int>{} << "/dev/ttyS1" << 3;
        QTest::newRow("device path") << "/dev/ttyUSB7" << QList<int>{} << "/dev/ttyUSB7" << 3;
        QTest::newRow("device path, then Com 4 picked") << "/dev/ttyUSB7" << QList<int>{3} << "/dev/ttyS3" << 4;
        // The command line's device is what Com 1 means for the whole run.
        QTest::newRow("device path, then Com 2 and Com 1 picked")
            << "/dev/ttyUSB7" << QList<int>{1, 0} << "/dev/ttyUSB7" << 1;
    }
    void aCommandLinePortIsNotRemembered()
    {
        QFETCH(QString, port);
        QFETCH(QList<int>, picked);
        QFETCH(QString, device);
        QFETCH(int, remembered);
        UpgradeSequence seq;
        seq.ComPort.setComNumber(3);
        seq.UseCommandLinePort(port);
        for (const int position : picked)
            seq.ChoosePort(position);
        QCOMPARE(seq.ComPort.portName(), device);
        QCOMPARE(seq.RememberedPort(), remembered);
    }

    // The ini file's port map decides which device a port number opens, and
    // the chooser offered for port 0 lists the mapped ports that open.
    void portMap()
    {
        SparePty line;
        QVERIFY(line.isOk());
        QVERIFY(writeIni(m_dir, "[Ports]\nCOM3=" + line.path().toLocal8Bit() + "\n"));
        UpgradeSequence seq;
        seq.ComPort.setComNumber(3);
        QCOMPARE(seq.ComPort.portName(), line.path());
        seq.ComPort.setOpen(true);
        QVERIFY(seq.ComPort.isOpen());
        seq.ComPort.setOpen(false);
        seq.ComPort.setComNumber(4);
        QCOMPARE(seq.ComPort.portName(), QString("/dev/ttyS3"));

        QList<int> offered;
        TApdComPort::setPortChooser([&](const QList<int> &ports) {
            offered = ports;
            return 0;
        });
        seq.ComPort.setComNumber(0);
        try {
            seq.ComPort.setOpen(true);
            QFAIL("a cancelled choice must fail the open");
        } catch (const EAPDException &e) {
            QCOMPARE(e.code(), -2011);
        }
        TApdComPort::setPortChooser(nullptr);
        QVERIFY(offered.contains(3));
        QVERIFY(!seq.ComPort.isOpen());
    }

    // A port that cannot be opened leaves the port list usable: the failure
    // goes to the exception display, the link wait is never shown.
    void aFailedOpenLeavesThePortListUsable()
    {
        UpgradeSequence seq;
        ScriptedLinkWait wait;
        seq.SetLinkWait(&wait);
        seq.ComPort.setComNumber(1);
        seq.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("no-such-device")));
        QSignalSpy failed(&seq, &UpgradeSequence::handlerFailed);
        seq.LinkStart();
        QCOMPARE(m_shown, QStringList{"ie_BadId - Specified comport doesn't exist: " + seq.ComPort.devicePath()});
        QCOMPARE(failed.size(), 1);
        QCOMPARE(seq.Controls(), kIdle);
        QCOMPARE(wait.shown, 0);
    }

    // The link start asks its two questions, then shows the wait and starts
    // the beacon; an abort ends the wait at the next beacon tick with the
    // idle controls, and nothing more is sent.
    void anAbortedLinkWaitGoesIdle()
    {
        SparePty line;
        QVERIFY(line.isOk());
        UpgradeSequence seq;
        ScriptedPrompts prompts;
        ScriptedLinkWait wait;
        seq.SetOperatorPrompts(&prompts);
        seq.SetLinkWait(&wait);
        seq.ComPort.setComNumber(1);
        seq.ComPort.setDevicePath(line.path());
        seq.LinkStart();
        QCOMPARE(prompts.asked.size(), 2);
        QCOMPARE(wait.shown, 1);
        QVERIFY(seq.InitTimer.isActive());
        QCOMPARE(seq.Controls(), kBusy);
        seq.AbortLinkWait();
        QVERIFY(wait.Aborted);
        seq.InitTimerTick();
        QVERIFY(!seq.InitTimer.isActive());
        QCOMPARE(seq.Controls(), kIdle);
        QCOMPARE(seq.StatusText(), QString("No Link Established"));
    }
};

QTEST_GUILESS_MAIN(TestSequence)
#include "tst_sequence.moc"
