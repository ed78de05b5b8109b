// Whole upgrades on a real pseudo-terminal against the virtual instrument:
// the status texts in order, the bytes the program sent, the image that
// arrived, and how each failure leaves the controls. Where pace and timing
// matter the unit sits behind the emulated cable, which keeps the line's
// speed and logs when each byte arrived.

#include "support/appsandbox.h"
#include "support/scriptedprompts.h"

#include "core/apdexception.h"
#include "core/messages.h"
#include "core/ticks.h"
#include "upgrade/upgradesequence.h"
#include "window/windowrecord.h"
#include "linkemulator.h"
#include "ptyclient.h"
#include "virtualinstrument.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace vx;
using namespace vx::test;
using sim::Direction;
using sim::Family;
using WireClock = std::chrono::steady_clock;
using WireLog = std::vector<sim::WireByte>;

namespace {
constexpr int kStepMs = 30000; // generous: the machine may be busy
constexpr ControlSet kIdle = UpgradeSequence::kIdleControls;
constexpr ControlSet kLinked = UpgradeSequence::kLinkedControls;
constexpr ControlSet kReady = UpgradeSequence::kReadyControls;
constexpr qint64 kTickMs = kMsPerTick;

// The test as the unit, on the far end of the emulated cable: it says its
// part of each exchange and waits for the program's answer, on a thread of
// its own, and goes only as far as the test lets it.
class ScriptedUnit {
public:
    struct Exchange {
        QByteArray say;     // written first; may be empty
        QByteArray awaited; // then read up to; may be empty
    };
    explicit ScriptedUnit(const std::string &device)
        : m_line(device)
    {
    }
    ~ScriptedUnit() { finish(); }
    void play(const QList<Exchange> &script)
    {
        finish();
        m_done = 0;
        m_thread = std::thread([this, script] {
            for (const Exchange &step : script) {
                if (!step.say.isEmpty() && !m_line.write(step.say))
                    return;
                m_written += step.say.size();
                if (!step.awaited.isEmpty() && !m_line.readUntil(step.awaited, kStepMs).endsWith(step.awaited))
                    return;
                ++m_done;
            }
        });
    }
    int done() const { return m_done; }
    qint64 written() const { return m_written; }
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    test::PtyClient m_line;
    std::atomic<int> m_done{0};
    std::atomic<qint64> m_written{0};
    std::thread m_thread;
};

// How the unit meets the program: the virtual instrument on a pseudo-terminal
// of its own, the same behind the emulated cable at the line's pace, or the
// test itself behind the cable.
enum class Line { Direct, Paced, Scripted };

// One unit, one controller on its line, one scripted operator.
struct Rig {
    std::unique_ptr<sim::LinkEmulator> cable;
    std::unique_ptr<ScriptedUnit> scripted;
    sim::VirtualInstrument unit;
    UpgradeSequence seq;
    test::ScriptedLinkWait dialog;
    test::ScriptedPrompts prompts;
    bool terminalActive = false; // whether the terminal would send the operator's keys
    QStringList statuses;
    QByteArray image;
    QString imagePath;

    // A transfer at the line's pace takes its time: paced images are smaller.
    Rig(const sim::InstrumentKnobs &knobs, const QString &folder, Line line = Line::Direct)
        : unit(knobs)
    {
        const int imageSize = line == Line::Direct ? 20000 : 5000;
        image.resize(imageSize);
        QRandomGenerator generator(imageSize);
        for (char &byte : image)
            byte = char(generator.bounded(256));
        imagePath = folder + (knobs.family == Family::F47300C ? "/image.chk" : "/image.bic");
        QFile file(imagePath);
        if (file.open(QIODevice::WriteOnly))
            file.write(image);
        unit.setExpectedImage(image);
        std::string device;
        if (line == Line::Direct) {
            unit.start();
            device = unit.devicePath();
        } else {
            sim::LinkOptions options;
            options.follow = true;
            options.keepWireLog = true;
            cable = std::make_unique<sim::LinkEmulator>(options);
            cable->start();
            device = cable->programPath();
            if (line == Line::Paced)
                unit.start(cable->peerPath());
            else
                scripted = std::make_unique<ScriptedUnit>(cable->peerPath());
        }
        seq.SetLinkWait(&dialog);
        seq.SetOperatorPrompts(&prompts);
        QObject::connect(&seq, &UpgradeSequence::terminalActiveChanged, [this](bool active) { terminalActive = active; });
        prompts.file = imagePath;
        // Port 1 stands for the unit's terminal, as the ini file's port map would have it.
        seq.ComPort.setPortResolver([path = QString::fromStdString(device)](int) { return path; });
        seq.ComPort.setComNumber(1);
        QObject::connect(&seq, &UpgradeSequence::statusChanged, [this](const QString &text) { statuses << text; });
    }
    ~Rig()
    {
        if (seq.ComPort.isOpen())
            seq.ComPort.setOpen(false);
        unit.stop();
    }
    QString name() const { return seq.Profile.DeviceName[size_t(seq.Profile.DeviceIndex)]; }
    WireLog sentByProgram() const { return cable->wireLog(Direction::ProgramToPeer); }
    WireLog sentByUnit() const { return cable->wireLog(Direction::PeerToProgram); }

    // Waits until everything the unit said has reached the program, then
    // gives the program a moment to read it.
    void settle()
    {
        const qint64 said = scripted ? scripted->written() : unit.sent().size();
        QTRY_COMPARE_WITH_TIMEOUT(qint64(cable->stats(Direction::PeerToProgram).delivered), said, kStepMs);
        DelayTicks(10, true);
    }
};

// A text on the wire: when its first and its last byte arrived, and where
// the log goes on after it.
struct OnWire {
    WireClock::time_point first, last;
    size_t end = 0;
};

std::optional<OnWire> findOnWire(const WireLog &log, const QByteArray &text, size_t from = 0)
{
    const size_t length = size_t(text.size());
    for (size_t i = from; i + length <= log.size(); ++i) {
        size_t k = 0;
        while (k < length && log[i + k].byte == text[qsizetype(k)])
            ++k;
        if (k == length)
            return OnWire{log[i].at, log[i + length - 1].at, i + length};
    }
    return std::nullopt;
}

qint64 msBetween(WireClock::time_point from, WireClock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The link dialogue of each family as the unit and the program speak it.
void addDialogueColumns()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<QByteArray>("banner");
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<QByteArray>("prompt");
    QTest::addColumn<QByteArray>("baudCommand");
    QTest::addColumn<QByteArray>("promptCommand");
    QTest::newRow("47300C") << int(Family::F47300C) << QByteArray("47300C\r\n") << QByteArray("E1\r")
                            << QByteArray("\r\n>") << QByteArray("R 115200\r") << QByteArray("\r");
    QTest::newRow("5180C") << int(Family::F5180C) << QByteArray("5100C\r\n") << QByteArray("k\r")
                           << QByteArray("\r\n") << QByteArray("R 38400\r") << QByteArray("k\r");
}

sim::InstrumentKnobs knobsFor(Family family)
{
    sim::InstrumentKnobs knobs;
    knobs.family = family;
    knobs.beaconsToSwitchOn = 1;
    knobs.xmodem.requestInterval = std::chrono::milliseconds(1000);
    return knobs;
}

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

    void oneClickUpgrade_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QList<QByteArray>>("commands");
        QTest::addColumn<QString>("advice");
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
        QSignalSpy flashed(&rig.seq, &UpgradeSequence::flashCompleted);

        rig.seq.OneClickBtnClick();
        QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, kStepMs);

        const QString f = rig.imagePath;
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
        QVERIFY(rig.unit.received().startsWith('*'));
        QVERIFY(bytesAfterBeacons(rig.unit.received()).startsWith(commands.first()));
        QCOMPARE(rig.unit.downloads(), 1);
        QVERIFY(rig.unit.image().startsWith(rig.image));
        QCOMPARE(rig.unit.image().mid(rig.image.size()), QByteArray(rig.unit.image().size() - rig.image.size(), '\x1a'));
        QCOMPARE(rig.seq.Stage, quint8(0));
        QCOMPARE(rig.seq.Controls(), kReady);
        QCOMPARE(rig.seq.ComPort.baud(), speed);
        QVERIFY(m_shown.isEmpty());
    }

    // With a log file, each one-click upgrade in the window is a start, what
    // happened, and a result; a second upgrade appends its own.
    void windowRecord()
    {
        const QString log = m_dir.filePath("window.log");
        QFile::remove(log);
        for (const bool rejected : {true, false}) {
            sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
            if (rejected)
                knobs.verifyFault = sim::ReplyFault::Err;
            Rig rig(knobs, m_dir.path());
            WindowRecord record(rig.seq, log);
            QSignalSpy ended(&rig.seq, &UpgradeSequence::upgradeEnded);
            rig.seq.OneClickBtnClick();
            QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kStepMs);
        }
        QVERIFY(m_shown.isEmpty());
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<QJsonObject> starts, results, images;
        QStringList sent;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            const QString type = entry.value("type").toString();
            QVERIFY2(!type.isEmpty() && entry.value("time").isString(), line.constData());
            if (type == "start")
                starts << entry;
            else if (type == "result")
                results << entry;
            else if (type == "image")
                images << entry;
            else if (type == "wire" && entry.value("dir").toString() == "out")
                sent << entry.value("bytes").toString();
        }
        QCOMPARE(starts.size(), 2);
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].value("outcome").toString(), "failed");
        QCOMPARE(results[0].value("step").toString(), "verify");
        QVERIFY2(results[0].value("text").toString().endsWith(" failed checksum"), qPrintable(results[0].value("text").toString()));
        QCOMPARE(results[1].value("outcome").toString(), "flashed");
        QCOMPARE(results[1].value("family").toString(), "Series 47300C");
        QCOMPARE(images.size(), 2);
        QCOMPARE(images[1].value("size").toInt(), 20000);
        QCOMPARE(images[1].value("sha256").toString().size(), 64);
        QCOMPARE(sent.count("E1\\r"), 2);
        QCOMPARE(sent.count("Z\\r"), 1);
    }

    // An upgrade in the window that ends before its transfer records the
    // step it stopped in and why, not the last status shown.
    void windowRecordSaysWhy_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("text"); // IMAGE: the chosen image's name, PORT: the port's path
        QTest::newRow("file dialog cancelled") << "cancel" << "transfer" << "the operator cancelled the image choice";
        QTest::newRow("other family's image refused")
            << "other image" << "negotiation" << "the operator refused to send IMAGE, a Series 5180C image, to a Series 47300C";
        QTest::newRow("family refused") << "family" << "negotiation"
                                        << "the unit is a Series 47300C, not the Series 5180C that --family names";
        QTest::newRow("port cannot be opened") << "no port" << "link" << ErrorMsg(-2001) + ": PORT";
    }
    void windowRecordSaysWhy()
    {
        QFETCH(QString, how);
        QFETCH(QString, step);
        QFETCH(QString, text);
        const QString log = m_dir.filePath("why.log");
        QFile::remove(log);
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        const QString missing = m_dir.filePath("no-such-port");
        if (how == "cancel") {
            rig.prompts.file.clear();
        } else if (how == "other image") {
            rig.prompts.file = m_dir.filePath("other.bic");
            QFile other(rig.prompts.file);
            QVERIFY(other.open(QIODevice::WriteOnly) && other.write(rig.image) == rig.image.size());
            rig.prompts.answers = {true, true, false}; // the two link-start questions, then the family's
        } else if (how == "family") {
            rig.seq.Family = {2, false, {}};
        } else {
            rig.seq.ComPort.setPortResolver([missing](int) { return missing; });
        }
        {
            WindowRecord record(rig.seq, log);
            QSignalSpy ended(&rig.seq, &UpgradeSequence::upgradeEnded);
            rig.seq.OneClick();
            QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kStepMs);
        }
        QCOMPARE(m_shown.size(), how == "no port" ? 1 : 0);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject result;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value("type") == "result")
                result = entry;
        }
        QCOMPARE(result.value("outcome").toString(), "failed");
        QCOMPARE(result.value("step").toString(), step);
        QCOMPARE(result.value("text").toString(), QString(text).replace("IMAGE", "other.bic").replace("PORT", missing));
    }

    void expertButtonsOneByOne()
    {
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        rig.seq.LinkStart();
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        QCOMPARE(rig.seq.Controls(), kLinked);

        rig.seq.Download();
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.Stage, quint8(2), kStepMs);
        QVERIFY(rig.seq.ChecksumPassed);
        QCOMPARE(rig.seq.Controls(), kReady);
        QCOMPARE(rig.seq.StatusText(), rig.imagePath + " passed checksum");

        rig.seq.Flash();
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.StatusText(),
                                  rig.imagePath + " programmed in Series 47300C Flash successfully", kStepMs);
        QCOMPARE(rig.seq.Controls(), kReady);
        QVERIFY(rig.prompts.told.isEmpty()); // no reboot advice for an expert flash

        rig.seq.Reset(); // waits 100 ticks inside
        QVERIFY(rig.statuses.contains("Resetting Series 47300C..."));
        QCOMPARE(rig.seq.StatusText(), QString());
        QCOMPARE(rig.unit.commands().last(), QByteArray("H\r"));
    }

    void abortDuringTheLinkWait()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.beaconsToSwitchOn = 1000;
        Rig rig(knobs, m_dir.path());
        rig.seq.LinkStart();
        QVERIFY(rig.dialog.visible);
        QTRY_VERIFY_WITH_TIMEOUT(rig.unit.received().count('*') >= 1, kStepMs);
        rig.seq.AbortLinkWait();
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.StatusText(), QString("No Link Established"), kStepMs);
        QCOMPARE(rig.seq.Controls(), kIdle);
        QVERIFY(rig.seq.ComPort.isOpen());
        QVERIFY(!rig.seq.InitTimer.isActive());
    }

    void aCancelledQuestionReturnsToIdle_data()
    {
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<int>("questions");
        QTest::newRow("first") << QList<bool>{false} << 1;
        QTest::newRow("second") << QList<bool>{true, false} << 2;
    }
    void aCancelledQuestionReturnsToIdle()
    {
        QFETCH(QList<bool>, answers);
        QFETCH(int, questions);
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        rig.prompts.answers = answers;
        rig.seq.OneClickBtnClick();
        QCOMPARE(rig.prompts.asked.size(), questions);
        QCOMPARE(rig.seq.Controls(), kIdle);
        QVERIFY(!rig.seq.InitTimer.isActive());
        QVERIFY(!rig.dialog.visible);
        QVERIFY(rig.statuses.isEmpty());
    }

    // The unit answers while the first question is still open: the link
    // completes inside it, no beacon follows, and the dialog stays hidden.
    void aLinkMadeDuringAQuestionNeedsNoBeacon()
    {
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        bool first = true;
        rig.prompts.whileAsking = [&] {
            if (!first)
                return;
            first = false;
            rig.seq.ComPort.putString("*"); // the operator's unit is already on
            QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        };
        QVERIFY(rig.seq.StartLink());
        QVERIFY(rig.seq.Linked);
        QVERIFY(!rig.seq.InitTimer.isActive());
        QVERIFY(!rig.dialog.visible);
        QCOMPARE(rig.seq.Controls(), kLinked);
        DelayTicks(40, true);
        QCOMPARE(rig.unit.received().count('*'), 1);
    }

    // The link start as the unit sees it on the line: a beacon a second
    // until the banner and none after it, a pause before the opening command
    // (a unit may miss a command sent at once), and the settle wait after the
    // switch to the fast speed.
    void linkPacingOnTheWire_data() { addDialogueColumns(); }
    void linkPacingOnTheWire()
    {
        QFETCH(int, family);
        QFETCH(QByteArray, banner);
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, baudCommand);
        QFETCH(QByteArray, promptCommand);
        sim::InstrumentKnobs knobs = knobsFor(Family(family));
        knobs.beaconsToSwitchOn = 4;
        Rig rig(knobs, m_dir.path(), Line::Paced);
        rig.seq.LinkStart();
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        DelayTicks(40, true); // room for beacons that must not come
        const WireLog sent = rig.sentByProgram();

        std::vector<WireClock::time_point> beacons;
        for (const sim::WireByte &b : sent) {
            if (b.byte == '*')
                beacons.push_back(b.at);
        }
        QCOMPARE(beacons.size(), size_t(4));
        for (size_t i = 1; i < beacons.size(); ++i) {
            const qint64 period = msBetween(beacons[i - 1], beacons[i]);
            QVERIFY2(period >= 850 && period <= 1600, QByteArray::number(period));
        }

        const auto bannerAt = findOnWire(rig.sentByUnit(), banner);
        const auto openingAt = findOnWire(sent, opening);
        QVERIFY(bannerAt && openingAt);
        const qint64 pause = msBetween(bannerAt->last, openingAt->first);
        QVERIFY2(pause >= 19 * kTickMs - 5 && pause <= 19 * kTickMs + 1500, QByteArray::number(pause));

        const auto baudAt = findOnWire(sent, baudCommand, openingAt->end);
        QVERIFY(baudAt);
        const auto promptAt = findOnWire(sent, promptCommand, baudAt->end);
        QVERIFY(promptAt);
        const qint64 settle = msBetween(baudAt->last, promptAt->first);
        QVERIFY2(settle >= 19 * kTickMs - 5 && settle <= 19 * kTickMs + 2000, QByteArray::number(settle));
    }

    // The unit answers while the first question is open and has come as far
    // as the prompt at the fast speed when the operator cancels. The link
    // start must leave nothing armed behind: the unit's prompt that follows
    // completes no link, to an unknown device or any other.
    void aCancelledLinkStartLeavesNothingArmed_data() { addDialogueColumns(); }
    void aCancelledLinkStartLeavesNothingArmed()
    {
        QFETCH(int, family);
        QFETCH(QByteArray, banner);
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, prompt);
        QFETCH(QByteArray, baudCommand);
        QFETCH(QByteArray, promptCommand);
        Rig rig(knobsFor(Family(family)), m_dir.path(), Line::Scripted);
        ScriptedUnit &unit = *rig.scripted;
        rig.prompts.answers = {false};
        rig.prompts.whileAsking = [&] {
            unit.play({{banner, opening}, {prompt, baudCommand}, {{}, promptCommand}});
            QTRY_COMPARE_WITH_TIMEOUT(unit.done(), 3, kStepMs);
        };
        rig.seq.OneClickBtnClick();
        QVERIFY(!rig.seq.Linked);

        unit.play({{prompt, {}}});
        unit.finish();
        rig.settle();
        QVERIFY(!rig.seq.Linked);
        QCOMPARE(rig.statuses.filter("Connected to"), QStringList());
        QCOMPARE(rig.seq.Controls(), kIdle);
        QVERIFY(!rig.seq.ComPort.isOpen() || rig.seq.ComPort.baud() == 9600);
        for (const TApdDataPacket *matcher : {&rig.seq.Ack47300C, &rig.seq.Ack5180C, &rig.seq.PromptData,
                                              &rig.seq.OKAck, &rig.seq.ErrMsg, &rig.seq.OKDblNewline})
            QVERIFY(!matcher->Enabled());
        QVERIFY(!rig.seq.InitTimer.isActive());
        QVERIFY(!rig.dialog.visible);
    }

    // The banner arrives while a question is open, and the negotiation is
    // still under way when the questions end: no beacon and no link-start
    // dialog follow, and the negotiation goes on to the link.
    void aBannerDuringTheQuestionsNeedsNoBeacon_data() { addDialogueColumns(); }
    void aBannerDuringTheQuestionsNeedsNoBeacon()
    {
        QFETCH(QByteArray, banner);
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, prompt);
        QFETCH(QByteArray, baudCommand);
        QFETCH(QByteArray, promptCommand);
        QFETCH(int, family);
        Rig rig(knobsFor(Family(family)), m_dir.path(), Line::Scripted);
        ScriptedUnit &unit = *rig.scripted;
        rig.prompts.whileAsking = [&] {
            if (rig.prompts.asked.size() > 1)
                return;
            unit.play({{banner, opening}});
            QTRY_COMPARE_WITH_TIMEOUT(unit.done(), 1, kStepMs);
        };
        QVERIFY(rig.seq.StartLink());
        QVERIFY(!rig.seq.Linked);
        QVERIFY(!rig.dialog.visible);

        // The rest of the negotiation takes longer than a beacon period.
        unit.play({{prompt, baudCommand}, {{}, promptCommand}, {prompt, {}}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        QVERIFY(!rig.dialog.visible);
        DelayTicks(20, true);
        for (const sim::WireByte &b : rig.sentByProgram())
            QVERIFY(b.byte != '*');
    }

    // The unit refuses the checksum or the flash, at its own pace. The
    // refusal is the last word: a 5180C ends its "ERR" with a bare line end,
    // which its acknowledgement matcher also waits for, and that must not
    // bring back the refused step's success text.
    void replyFaults_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<bool>("verifyFails");
        QTest::addColumn<bool>("lowerCase");
        QTest::addColumn<QString>("lastStatus");
        QTest::addColumn<ControlSet>("controls");
        QTest::addColumn<int>("flashCommands");
        for (const Family family : {Family::F47300C, Family::F5180C}) {
            const QByteArray name = family == Family::F47300C ? "47300C " : "5180C ";
            QTest::newRow(name + "checksum rejected")
                << int(family) << true << false << "%1 failed checksum" << kLinked << 0;
            QTest::newRow(name + "checksum rejected in lower case")
                << int(family) << true << true << "%1 failed checksum" << kLinked << 0;
            QTest::newRow(name + "one-click flash rejected")
                << int(family) << false << false << "* Error Flashing %1 *" << kReady << 1;
        }
    }
    void replyFaults()
    {
        QFETCH(int, family);
        QFETCH(bool, verifyFails);
        QFETCH(bool, lowerCase);
        QFETCH(QString, lastStatus);
        QFETCH(ControlSet, controls);
        QFETCH(int, flashCommands);
        sim::InstrumentKnobs knobs = knobsFor(Family(family));
        const sim::ReplyFault fault = lowerCase ? sim::ReplyFault::ErrLowercase : sim::ReplyFault::Err;
        (verifyFails ? knobs.verifyFault : knobs.flashFault) = fault;
        Rig rig(knobs, m_dir.path(), Line::Paced);
        QSignalSpy flashed(&rig.seq, &UpgradeSequence::flashCompleted);
        rig.seq.OneClickBtnClick();
        if (!verifyFails)
            QTRY_COMPARE_WITH_TIMEOUT(flashed.size(), 1, kStepMs);
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.StatusText(), lastStatus.arg(rig.imagePath), kStepMs);
        rig.settle();
        QCOMPARE(rig.statuses.last(), lastStatus.arg(rig.imagePath));
        QCOMPARE(rig.seq.Stage, quint8(0));
        QCOMPARE(rig.seq.Controls(), controls);
        QCOMPARE(rig.unit.commands().count(family == int(Family::F47300C) ? "Z\r" : "B\r"), flashCommands);
        QVERIFY(rig.prompts.told.isEmpty());
    }

    void expertFlashRejectedKeepsTheReadySet_data()
    {
        QTest::addColumn<int>("family");
        QTest::newRow("47300C") << int(Family::F47300C);
        QTest::newRow("5180C") << int(Family::F5180C);
    }
    void expertFlashRejectedKeepsTheReadySet()
    {
        QFETCH(int, family);
        sim::InstrumentKnobs knobs = knobsFor(Family(family));
        knobs.flashFault = sim::ReplyFault::Err;
        Rig rig(knobs, m_dir.path(), Line::Paced);
        rig.seq.LinkStart();
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        rig.seq.Download();
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.Stage, quint8(2), kStepMs);
        rig.seq.Flash();
        const QString refused = "* Error Flashing " + rig.imagePath + " *";
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.StatusText(), refused, kStepMs);
        rig.settle();
        QCOMPARE(rig.statuses.last(), refused);
        QCOMPARE(rig.seq.Stage, quint8(2));
        QCOMPARE(rig.seq.Controls(), kReady);
    }

    // A step's error text belongs to that step: once the flash is
    // confirmed, an error reply that follows (typed at the terminal, or
    // after a later step began) does not show the flash's refusal.
    void aConfirmedStepLeavesNoErrorText()
    {
        Rig rig(knobsFor(Family::F47300C), m_dir.path(), Line::Scripted);
        ScriptedUnit &unit = *rig.scripted;
        rig.seq.LinkStart();
        unit.play({{"47300C\r\n", "E1\r"}, {"\r\n>", "R 115200\r"}, {{}, "\r"}, {"\r\n>", {}}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        rig.seq.SetReadyState(); // as after a verified download
        rig.seq.Flash();
        unit.play({{{}, "Z\r"}, {"OK\r\n\r\n>", {}}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.StatusText().endsWith("Flash successfully"), kStepMs);
        unit.play({{"ERR\r\n", {}}});
        rig.settle();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.seq.StatusText().endsWith("Flash successfully"), kStepMs);
        QVERIFY(rig.statuses.filter("Error Flashing").isEmpty());

        rig.seq.Reset(); // a later step
        unit.play({{{}, "H\r"}, {"ERR\r\n", {}}});
        rig.settle();
        QVERIFY(rig.statuses.filter("Error Flashing").isEmpty());
    }

    // The unit takes the verify or flash command and never answers. The
    // wait ends after its bound, measured from the command's arrival at the
    // unit, with a text that says what did not come, and leaves the controls
    // for another try; a one-click flash ends unconfirmed. One row keeps the
    // window's own bound of a minute.
    void replyTimeouts_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<bool>("flash");
        QTest::addColumn<bool>("expert");
        QTest::addColumn<int>("boundTicks"); // 0: the window's own
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("stage");
        QTest::addColumn<ControlSet>("controls");
        const QString verify = "Timed-out waiting for checksum confirmation from %1";
        const QString flash = "Timed-out waiting for flash confirmation from %1";
        QTest::newRow("47300C verify") << int(Family::F47300C) << false << false << 36 << verify << 0 << kLinked;
        QTest::newRow("5180C verify") << int(Family::F5180C) << false << false << 36 << verify << 0 << kLinked;
        QTest::newRow("47300C one-click flash") << int(Family::F47300C) << true << false << 36 << flash << 0 << kReady;
        QTest::newRow("5180C one-click flash") << int(Family::F5180C) << true << false << 36 << flash << 0 << kReady;
        QTest::newRow("5180C expert flash") << int(Family::F5180C) << true << true << 36 << flash << 2 << kReady;
        QTest::newRow("47300C one-click flash, a minute")
            << int(Family::F47300C) << true << false << 0 << flash << 0 << kReady;
    }
    void replyTimeouts()
    {
        QFETCH(int, family);
        QFETCH(bool, flash);
        QFETCH(bool, expert);
        QFETCH(int, boundTicks);
        QFETCH(QString, status);
        QFETCH(int, stage);
        QFETCH(ControlSet, controls);
        sim::InstrumentKnobs knobs = knobsFor(Family(family));
        (flash ? knobs.flashFault : knobs.verifyFault) = sim::ReplyFault::Silent;
        Rig rig(knobs, m_dir.path(), Line::Paced);
        if (boundTicks > 0)
            rig.seq.SetReplyTimeoutTicks(boundTicks);
        const qint64 boundMs = (boundTicks > 0 ? boundTicks : 1092) * kTickMs;
        const QString timedOut = status.arg(family == int(Family::F47300C) ? "Series 47300C" : "Series 5180C");
        WireClock::time_point timedOutAt;
        QObject::connect(&rig.seq, &UpgradeSequence::statusChanged, [&](const QString &text) {
            if (text == timedOut)
                timedOutAt = WireClock::now();
        });
        QSignalSpy flashed(&rig.seq, &UpgradeSequence::flashCompleted);

        if (expert) {
            rig.seq.LinkStart();
            QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
            rig.seq.Download();
            QTRY_COMPARE_WITH_TIMEOUT(rig.seq.Stage, quint8(2), kStepMs);
            rig.seq.Flash();
        } else {
            rig.seq.OneClickBtnClick();
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.seq.StatusText(), timedOut, int(boundMs) + kStepMs);
        QCOMPARE(rig.seq.Stage, quint8(stage));
        QCOMPARE(rig.seq.Controls(), controls);
        QCOMPARE(flashed.size(), flash && !expert ? 1 : 0);
        if (!flashed.isEmpty())
            QCOMPARE(flashed.at(0).at(0).toBool(), false);
        QVERIFY(rig.prompts.told.isEmpty());

        // The command is the last thing the program sent.
        const QByteArray command = family == int(Family::F47300C) ? (flash ? "Z\r" : "Y\r") : (flash ? "B\r" : "k\r");
        const WireLog sent = rig.sentByProgram();
        const auto commandAt = findOnWire(sent, command, sent.size() - size_t(command.size()));
        QVERIFY(commandAt);
        const qint64 waited = msBetween(commandAt->last, timedOutAt);
        QVERIFY2(waited >= boundMs - 100 && waited <= boundMs + 5000, QByteArray::number(waited));
    }

    // Transfers that end without success report in the status line and give
    // the operator the linked set back; the verify command never goes out.
    // The terminal pane leaves the port for the transfer and takes it back.
    void failedTransfers_data()
    {
        QTest::addColumn<int>("cancelAtBlock");
        QTest::addColumn<int>("refuseAtBlock");
        QTest::addColumn<int>("complainAtBlock");
        QTest::addColumn<bool>("unitNeverStarts");
        QTest::addColumn<bool>("operatorCancels");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("record");
        QTest::newRow("unit sends CAN")
            << 3 << 0 << 0 << false << false << "Cancelled by Series 47300C while downloading %1" << "Cancelled by Series 47300C";
        QTest::newRow("unit refuses a block and leaves receive mode")
            << 0 << 2 << 0 << false << false << "Refused by Series 47300C (ERR) while downloading %1"
            << "Refused by Series 47300C (ERR)";
        // An error reply the unit got over (it took that block and the next)
        // says nothing about how the transfer ends later.
        QTest::newRow("unit got over an error reply, then sends CAN")
            << 3 << 0 << 1 << false << false << "Cancelled by Series 47300C while downloading %1"
            << "Cancelled by Series 47300C";
        QTest::newRow("unit got over an error reply, then refuses and leaves receive mode")
            << 0 << 3 << 1 << false << false << "Refused by Series 47300C (ERR) while downloading %1"
            << "Refused by Series 47300C (ERR)";
        QTest::newRow("unit never starts")
            << 0 << 0 << 0 << true << false << "Fatal time out while downloading %1" << "Fatal time out";
        QTest::newRow("operator cancels")
            << 0 << 0 << 0 << true << true << "Cancel requested while downloading %1" << "Cancel requested";
    }
    void failedTransfers()
    {
        QFETCH(int, cancelAtBlock);
        QFETCH(int, refuseAtBlock);
        QFETCH(int, complainAtBlock);
        QFETCH(bool, unitNeverStarts);
        QFETCH(bool, operatorCancels);
        QFETCH(QString, status);
        QFETCH(QString, record);
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.xmodem.cancelAtBlock = cancelAtBlock;
        knobs.xmodem.refuseAtBlock = refuseAtBlock;
        knobs.xmodem.complainAtBlock = complainAtBlock;
        if (unitNeverStarts)
            knobs.xmodem.startDelay = std::chrono::milliseconds(120000);
        Rig rig(knobs, m_dir.path());
        rig.seq.DownloadProtocol.SetHandshakeWait(10); // ten attempts of about half a second
        // Every status report of the transfer, until it is known to have
        // failed, looks at the pane.
        int reports = 0, paneListening = 0;
        rig.seq.DownloadProtocol.OnProtocolStatus = [&](quint16) {
            if (rig.seq.TransferFailed)
                return;
            ++reports;
            paneListening += rig.terminalActive;
        };
        QTimer cancel;
        if (operatorCancels) {
            QObject::connect(&cancel, &QTimer::timeout, [&] {
                if (rig.seq.DownloadProtocol.InProgress()) {
                    cancel.stop();
                    rig.seq.DownloadProtocol.CancelProtocol();
                }
            });
            cancel.start(100);
        }
        QSignalSpy finished(&rig.seq, &UpgradeSequence::transferFinished);
        rig.seq.OneClickBtnClick();
        QCOMPARE(rig.seq.StatusText(), status.arg(rig.imagePath));
        QCOMPARE(finished.size(), 1);
        const auto summary = finished.at(0).at(0).value<TransferSummary>();
        QCOMPARE(summary.text, record);
        // The unit's refusal ends the transfer by a cancel once no block
        // follows, not by the transfer's minute without progress.
        if (refuseAtBlock)
            QCOMPARE(summary.code, int(ecCancelRequested));
        QVERIFY(rig.seq.TransferFailed);
        QCOMPARE(rig.seq.Controls(), kLinked);
        QVERIFY(!rig.unit.commands().contains("Y\r"));
        QVERIFY(reports > 0);
        // An error reply gives the pane back at once, as it does at any step.
        if (!refuseAtBlock && !complainAtBlock)
            QCOMPARE(paneListening, 0);
        QVERIFY(rig.terminalActive);
    }

    // A transfer whose file cannot be read fails inside its start: the
    // failure is reported, the linked set is back, and the status window's
    // caption timer is not started for a transfer that never began.
    void aTransferThatCannotStartRunsNoCaptionTimer()
    {
        Rig rig(knobsFor(Family::F47300C), m_dir.path());
        rig.seq.LinkStart();
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.Linked, kStepMs);
        rig.prompts.file = m_dir.filePath("missing.chk");
        QVERIFY(rig.seq.DownloadFile());
        QVERIFY2(rig.seq.StatusText().endsWith(" while downloading " + rig.prompts.file), qPrintable(rig.seq.StatusText()));
        QVERIFY(rig.seq.TransferFailed);
        QCOMPARE(rig.seq.Controls(), kLinked);
        QVERIFY(!rig.seq.StatusTimer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(rig.terminalActive, kStepMs);
    }

    void silenceAfterTheBannerTimesOut()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F5180C);
        knobs.silentAfterBanner = true;
        Rig rig(knobs, m_dir.path());
        rig.seq.SetNegotiationTimeoutTicks(36);
        rig.seq.OneClickBtnClick();
        QCOMPARE(rig.seq.StatusText(), QString("Timed-out waiting for response from Series 5180C"));
        QCOMPARE(rig.seq.Controls(), kIdle);
        QVERIFY(!rig.seq.Linked);
    }

    void aLostDeviceEndsTheWaitAndClosesThePort()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.closeAt = sim::Phase::Transfer;
        Rig rig(knobs, m_dir.path());
        rig.seq.OneClickBtnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.seq.ComPort.isOpen(), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.seq.StatusText().startsWith("Lost connection on COM 1"), kStepMs);
        QCOMPARE(rig.seq.Controls(), kIdle);
    }

    void aQuitRequestEndsTheSequence()
    {
        sim::InstrumentKnobs knobs = knobsFor(Family::F47300C);
        knobs.beaconsToSwitchOn = 1000;
        Rig rig(knobs, m_dir.path());
        QTimer::singleShot(1500, [] { RequestQuit(); });
        rig.seq.OneClickBtnClick(); // returns instead of waiting for the banner for ever
        QVERIFY(QuitRequested());
        QVERIFY(!rig.seq.Linked);
    }
};

QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
