// Whole upgrades under trouble: the device vanishing at every step of the
// sequence, and a peer that floods the line during the transfer. The program
// must end each run with a clear status, usable controls and no wait left
// running.

#include "window/initcomm.h"
#include "window/mainunit.h"
#include "support/appsandbox.h"
#include "support/controlsets.h"
#include "support/scriptedprompts.h"

#include "core/apdexception.h"
#include "core/ticks.h"
#include "ui/forms.h"
#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace vx;
using namespace vx::test;
using sim::Phase;

namespace {
constexpr int kStepMs = 60000; // generous: the machine may be busy


// A controller with a scripted operator and an image file, on the device
// the test names.
struct Controller {
    TMainForm form;
    TInitCommForm dialog;
    test::ScriptedPrompts prompts;
    QByteArray image;
    QStringList statuses;

    Controller(const QString &folder, const QString &device, int imageSize)
        : image(imageSize, '\x5a')
    {
        QObject::connect(&form.Sequence, &UpgradeSequence::statusChanged, [this](const QString &text) { statuses << text; });
        const QString path = folder + QStringLiteral("/image.chk");
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(image);
        form.SetInitCommForm(&dialog);
        form.SetOperatorPrompts(&prompts);
        prompts.file = path;
        // Port 1 stands for the device, as the ini file's port map would have it.
        form.Sequence.ComPort.setPortResolver([device](int) { return device; });
        form.Sequence.ComPort.setComNumber(1);
    }
    ~Controller()
    {
        if (form.Sequence.ComPort.isOpen())
            form.Sequence.ComPort.setOpen(false);
    }
};

sim::InstrumentKnobs knobs47300C()
{
    sim::InstrumentKnobs knobs;
    knobs.beaconsToSwitchOn = 1;
    knobs.xmodem.requestInterval = std::chrono::milliseconds(1000);
    return knobs;
}

// Writes one byte over and over to a terminal device until stopped.
class Flood {
public:
    Flood(const std::string &device, char byte)
    {
        m_fd = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        m_thread = std::thread([this, byte] {
            const QByteArray chunk(256, byte);
            while (!m_stop) {
                if (::write(m_fd, chunk.constData(), size_t(chunk.size())) > 0)
                    m_written += chunk.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    qint64 written() const { return m_written; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_written{0};
    std::thread m_thread;
};

} // namespace

class TestRobustness : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QStringList m_shown;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        test::useSandbox(m_dir, m_shown);
    }
    void init()
    {
        m_shown.clear();
        ResetQuitRequest();
    }

    // The unit vanishes on entering each step of the one-click sequence: the
    // sequence returns, the port is closed, every wait is stopped, and the
    // status says what happened, once. A flash that was waiting for its
    // answer is reported as not confirmed, so whoever waits for it (batch
    // mode) ends.
    void lostDeviceAtEveryPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("flashAnswers");
        QTest::newRow("link wait") << int(Phase::LinkWait) << 0;
        QTest::newRow("negotiation") << int(Phase::Negotiation) << 0;
        QTest::newRow("transfer") << int(Phase::Transfer) << 0;
        QTest::newRow("verify") << int(Phase::Verify) << 0;
        QTest::newRow("flash") << int(Phase::Flash) << 1;
    }
    void lostDeviceAtEveryPhase()
    {
        QFETCH(int, phase);
        QFETCH(int, flashAnswers);
        sim::InstrumentKnobs knobs = knobs47300C();
        knobs.closeAt = Phase(phase);
        sim::VirtualInstrument unit(knobs);
        unit.start();
        Controller c(m_dir.path(), QString::fromStdString(unit.devicePath()), 20000);
        QSignalSpy flashed(&c.form.Sequence, &UpgradeSequence::flashCompleted);

        c.form.Sequence.OneClickBtnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!c.form.Sequence.ComPort.isOpen(), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(c.form.StatusText().startsWith("Lost connection on COM 1: "), kStepMs);
        QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), flashAnswers, kStepMs);
        if (Phase(phase) == Phase::Transfer) // the transfer's own end comes after the loss
            QTRY_VERIFY_WITH_TIMEOUT(c.form.Sequence.TransferFailed, kStepMs);
        QCOMPARE(c.statuses.filter("Lost connection").size(), 1);
        if (flashAnswers)
            QCOMPARE(flashed.at(0).at(0).toBool(), false);
        QCOMPARE(unit.state(), sim::InstrumentState::Closed);
        QCOMPARE(enabledControls(c.form), kIdle);
        QCOMPARE(c.form.Sequence.Stage, quint8(0));
        QVERIFY(!c.form.Sequence.Linked);
        QVERIFY(!c.form.Sequence.InitTimer.isActive());
        QVERIFY(!c.form.Sequence.StatusTimer.isActive());
        QVERIFY(!c.dialog.isVisible());
        QVERIFY(!c.form.Sequence.DownloadProtocol.InProgress());
        QVERIFY(m_shown.isEmpty());

        // The controls work: another try reports that the device is gone.
        // The vanished terminal's name may already belong to a new one of a
        // test running alongside, so the retry names a device certainly gone.
        c.form.Sequence.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("vanished-device")));
        c.form.Controls()->OneClickBtn->click();
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(enabledControls(c.form), kIdle);
        QVERIFY(!c.form.Sequence.ComPort.isOpen());
    }

    // A peer floods the line with one byte during the transfer. The transfer
    // ends by its own rules (too many errors, or the unit's CAN), the status
    // says so, the event loop keeps running throughout, and the operator gets
    // the linked controls back. Bytes that answer no block only count as
    // errors, and those that wait when a block goes out again are dropped, so
    // the unit's answers among them may carry the transfer to its end: then
    // the unit must hold the whole image.
    void floodDuringTheTransfer_data()
    {
        QTest::addColumn<char>("byte");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("mayComplete");
        QTest::newRow("junk") << 'x' << "Too many errors during protocol while downloading %1" << true;
        QTest::newRow("NAK") << '\x15' << "Too many errors during protocol while downloading %1" << true;
        QTest::newRow("CAN") << '\x18' << "Cancel requested while downloading %1" << false;
    }
    void floodDuringTheTransfer()
    {
        QFETCH(char, byte);
        QFETCH(QString, status);
        QFETCH(bool, mayComplete);
        // Under the thread sanitizer the port reads the flood far slower than
        // a writer at full speed fills it, so a transfer the flood does not
        // end outlasts any limit; the other builds run these rows.
        if (mayComplete && qEnvironmentVariable("TSAN_OPTIONS").contains(QLatin1String("suppressions")))
            QSKIP("a flood that lets the transfer go on starves the port under the thread sanitizer");
        sim::LinkEmulator link(sim::LinkOptions{});
        link.start();
        sim::VirtualInstrument unit(knobs47300C());
        unit.start(link.peerPath());
        // Large enough that the flood starts well before the last block.
        Controller c(m_dir.path(), QString::fromStdString(link.programPath()), 1 << 20);
        QSignalSpy flashed(&c.form.Sequence, &UpgradeSequence::flashCompleted);
        std::unique_ptr<Flood> flood;
        int ticksDuringFlood = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const bool transferring = c.form.Sequence.DownloadProtocol.InProgress() && c.form.Sequence.DownloadProtocol.BytesTransferred() > 0;
            if (transferring && !flood)
                flood = std::make_unique<Flood>(link.peerPath(), byte); // the peer's own end, written twice
            if (flood)
                ++ticksDuringFlood;
        });
        heartbeat.start(50);

        c.form.Sequence.OneClickBtnClick(); // returns once the transfer has ended
        const QString file = c.prompts.file;
        QTRY_VERIFY_WITH_TIMEOUT(!c.form.Sequence.DownloadProtocol.InProgress(), kStepMs);
        QVERIFY(flood && flood->isOpen());
        QVERIFY(flood->written() > 0);
        if (mayComplete && !c.form.Sequence.TransferFailed) {
            QTRY_COMPARE_WITH_TIMEOUT(unit.downloads(), 1, kStepMs);
            QCOMPARE(unit.image().left(c.image.size()), c.image);
            QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, kStepMs); // the sequence runs to its end
        } else {
            QCOMPARE(c.form.StatusText(), status.arg(file));
            QVERIFY(c.form.Sequence.TransferFailed);
            QCOMPARE(enabledControls(c.form), kLinked);
            QVERIFY(c.form.Sequence.ComPort.isOpen());
            if (!mayComplete)
                QCOMPARE(unit.downloads(), 0);
        }
        // The flood goes on; timers still run and the port is still served.
        const int ticks = ticksDuringFlood;
        const qint64 written = flood->written();
        QTRY_VERIFY_WITH_TIMEOUT(ticksDuringFlood >= ticks + 5 && flood->written() > written, kStepMs);
        flood.reset();
        heartbeat.stop();
    }
};

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
