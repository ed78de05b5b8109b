// Whole upgrades under trouble: the device vanishing at every step of the
// sequence, and a peer that floods the line during the transfer. The program
// must end each run with a clear status, usable controls and no wait left
// running.

#include "support/appsandbox.h"
#include "support/scriptedprompts.h"

#include "core/apdexception.h"
#include "core/ticks.h"
#include "upgrade/sessionrecord.h"
#include "upgrade/upgradesequence.h"
#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QFile>
#include <QJsonObject>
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
    UpgradeSequence seq;
    test::ScriptedLinkWait dialog;
    test::ScriptedPrompts prompts;
    QByteArray image;
    QStringList statuses;

    Controller(const QString &folder, const QString &device, int imageSize)
        : image(imageSize, '\x5a')
    {
        QObject::connect(&seq, &UpgradeSequence::statusChanged, [this](const QString &text) { statuses << text; });
        const QString path = folder + QStringLiteral("/image.chk");
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(image);
        seq.SetLinkWait(&dialog);
        seq.SetOperatorPrompts(&prompts);
        prompts.file = path;
        // Port 1 stands for the device, as the ini file's port map would have it.
        seq.ComPort.setPortResolver([device](int) { return device; });
        seq.ComPort.setComNumber(1);
    }
    ~Controller()
    {
        if (seq.ComPort.isOpen())
            seq.ComPort.setOpen(false);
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
    // status says what happened and what to do, once; the system's words go
    // to the record only. A flash that was waiting for its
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
        QSignalSpy flashed(&c.seq, &UpgradeSequence::flashCompleted);
        QSignalSpy transferred(&c.seq, &UpgradeSequence::transferFinished);
        SessionRecord record;
        record.observe(c.seq);
        QList<QJsonObject> entries;
        connect(&record, &SessionRecord::entryAdded, this, [&entries](const QJsonObject &entry) { entries << entry; });

        c.seq.OneClickBtnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!c.seq.ComPort.isOpen(), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(c.seq.StatusText().startsWith("Lost connection on COM 1: "), kStepMs);
        QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), flashAnswers, kStepMs);
        if (Phase(phase) == Phase::Transfer) { // the transfer's own end comes after the loss
            QTRY_VERIFY_WITH_TIMEOUT(c.seq.TransferFailed, kStepMs);
            // Its record names the loss, not a cancel nobody asked for.
            QCOMPARE(transferred.size(), 1);
            QVERIFY(transferred.at(0).at(0).value<TransferSummary>().text.startsWith("Lost connection on COM 1: "));
        }
        const QString lost = "Lost connection on COM 1: the adapter was unplugged or the unit lost power: check the "
                             "cable and run the upgrade again";
        QCOMPARE(c.statuses.filter("Lost connection"), QStringList{lost});
        const auto lostEntry = std::find_if(entries.cbegin(), entries.cend(),
                                            [&](const QJsonObject &e) { return e.value("text") == lost; });
        QVERIFY(lostEntry != entries.cend());
        const QString cause = lostEntry->value("cause").toString();
        QVERIFY2(!cause.isEmpty() && !lost.contains(cause), qPrintable(cause));
        record.add("result", {{"outcome", "failed"}});
        QCOMPARE(entries.constLast().value("cause").toString(), cause);
        if (flashAnswers)
            QCOMPARE(flashed.at(0).at(0).toBool(), false);
        QCOMPARE(unit.state(), sim::InstrumentState::Closed);
        QCOMPARE(c.seq.Controls(), UpgradeSequence::kIdleControls);
        QCOMPARE(c.seq.Stage, quint8(0));
        QVERIFY(!c.seq.Linked);
        QVERIFY(!c.seq.InitTimer.isActive());
        QVERIFY(!c.seq.StatusTimer.isActive());
        QVERIFY(!c.dialog.visible);
        QVERIFY(!c.seq.DownloadProtocol.InProgress());
        QVERIFY(m_shown.isEmpty());

        // The controls work: another try reports that the device is gone.
        // The vanished terminal's name may already belong to a new one of a
        // test running alongside, so the retry names a device certainly gone.
        c.seq.ComPort.setDevicePath(m_dir.filePath(QStringLiteral("vanished-device")));
        c.seq.OneClick();
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(c.seq.Controls(), UpgradeSequence::kIdleControls);
        QVERIFY(!c.seq.ComPort.isOpen());
    }

    // The unit vanishes while the negotiation pauses: after its banner, or
    // after the speed command while the line settles. The loss is what the
    // operator is told, and the last word; nothing is sent on the closed
    // port and no failure reaches the exception display.
    void lostDuringTheNegotiationPauses_data()
    {
        QTest::addColumn<bool>("is5180C");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("47300C, after the banner") << false << QByteArray() << 300;
        QTest::newRow("47300C, after R 115200") << false << QByteArray("R 115200") << 200;
        QTest::newRow("5180C, after the banner") << true << QByteArray() << 300;
        QTest::newRow("5180C, after R 38400") << true << QByteArray("R 38400") << 200;
    }
    void lostDuringTheNegotiationPauses()
    {
        QFETCH(bool, is5180C);
        QFETCH(QByteArray, line);
        QFETCH(int, delayMs);
        sim::InstrumentKnobs knobs = knobs47300C();
        if (is5180C)
            knobs.family = sim::Family::F5180C;
        knobs.closeAfter = sim::InstrumentKnobs::CloseAfter{line, std::chrono::milliseconds(delayMs)};
        sim::VirtualInstrument unit(knobs);
        unit.start();
        Controller c(m_dir.path(), QString::fromStdString(unit.devicePath()), 2000);
        QSignalSpy failed(&c.seq, &UpgradeSequence::handlerFailed);
        QSignalSpy ended(&c.seq, &UpgradeSequence::upgradeEnded);

        c.seq.OneClick();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kStepMs);
        QCOMPARE(unit.state(), sim::InstrumentState::Closed);
        QVERIFY(c.seq.StatusText().startsWith("Lost connection on COM 1: "));
        QCOMPARE(c.statuses.filter("Lost connection").size(), 1);
        QCOMPARE(failed.size(), 0);
        QVERIFY(m_shown.isEmpty());
        QCOMPARE(c.seq.Controls(), UpgradeSequence::kIdleControls);
        QVERIFY(!c.seq.ComPort.isOpen());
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
        QTest::newRow("CAN") << '\x18' << "Cancelled by Series 47300C while downloading %1" << false;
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
        QSignalSpy flashed(&c.seq, &UpgradeSequence::flashCompleted);
        std::unique_ptr<Flood> flood;
        int ticksDuringFlood = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const bool transferring = c.seq.DownloadProtocol.InProgress() && c.seq.DownloadProtocol.BytesTransferred() > 0;
            if (transferring && !flood)
                flood = std::make_unique<Flood>(link.peerPath(), byte); // the peer's own end, written twice
            if (flood)
                ++ticksDuringFlood;
        });
        heartbeat.start(50);

        c.seq.OneClickBtnClick(); // returns once the transfer has ended
        const QString file = c.prompts.file;
        QTRY_VERIFY_WITH_TIMEOUT(!c.seq.DownloadProtocol.InProgress(), kStepMs);
        QVERIFY(flood && flood->isOpen());
        QVERIFY(flood->written() > 0);
        if (mayComplete && !c.seq.TransferFailed) {
            QTRY_COMPARE_WITH_TIMEOUT(unit.downloads(), 1, kStepMs);
            QCOMPARE(unit.image().left(c.image.size()), c.image);
            QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, kStepMs); // the sequence runs to its end
        } else {
            QCOMPARE(c.seq.StatusText(), status.arg(file));
            QVERIFY(c.seq.TransferFailed);
            QCOMPARE(c.seq.Controls(), UpgradeSequence::kLinkedControls);
            QVERIFY(c.seq.ComPort.isOpen());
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
