// A whole batch upgrade of a 512 KiB image through the emulated cable at the
// family's speeds (9600 for the dialogue, then the fast speed), timed from
// the program's start to its exit, against the floor that the dialogue's
// fixed waits and the line itself impose.
//
// The run keeps its session record (--log), and from the record's times
// each run prints on stderr where its time went, step by step, beside the
// floor's share of each step: so the time over the floor is accounted for.

#include "helperprocess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int kImageSize = 512 * 1024;
constexpr double kTick = 0.055;

struct Family {
    const char *name;
    int fastBaud;
    const char *label;
};

// The least time an upgrade can take: the first beacon a second after the
// questions, the two 19-tick pauses of the negotiation (after the banner and
// after the baud command; a wait of 19 ticks ends in the 20th), the image at
// the line limit (1029 bytes out and one ACK back per 1024-byte block), and
// the dialogue's own bytes at 9600.
struct Floor {
    double beacon = 1.0;
    double pause = 20 * kTick;
    double dialogue = 40.0 * 10 / 9600;
    double transfer = 0;

    explicit Floor(int fastBaud)
        : transfer(kImageSize / 1024 * 1030.0 * 10 / fastBaud)
    {
    }
    double seconds() const { return beacon + 2 * pause + dialogue + transfer; }
};

// One step of a run: what it took and what the floor allows it.
struct Step {
    const char *what;
    double seconds;
    double floor;
};

// The record's entries of one run.
QList<QJsonObject> readRecord(const QString &path)
{
    QList<QJsonObject> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            entries << doc.object();
    }
    return entries;
}

// The steps of a run from its record: the times at which the wait for the
// unit began, the last beacon went out, the banner came, the six commands
// after it went out (opening, baud, prompt at the fast speed, download,
// verify, flash), the link was made, the transfer began (its end less its
// seconds, counted from the unit's request) and ended, the checksum passed
// and the result came. Nothing when the record lacks one of them. The
// transfer's seconds are counted in 55 ms ticks, so the line between the
// unit's first request and the transfer is good to a tick.
std::optional<std::vector<Step>> stepsOf(const QList<QJsonObject> &entries, double total, const Floor &floor)
{
    std::optional<double> wait, beacon, banner, linked, transferStart, transferEnd, passed, result;
    std::vector<double> commands;
    for (const QJsonObject &entry : entries) {
        const QString type = entry.value(QStringLiteral("type")).toString();
        const QString text = entry.value(QStringLiteral("text")).toString();
        const QString bytes = entry.value(QStringLiteral("bytes")).toString();
        const bool out = entry.value(QStringLiteral("dir")).toString() == QStringLiteral("out");
        const double at = entry.value(QStringLiteral("elapsed")).toDouble();
        if (type == QStringLiteral("status") && text.startsWith(QStringLiteral("Please Turn-On")))
            wait = at;
        else if (type == QStringLiteral("status") && text.endsWith(QStringLiteral(" passed checksum")))
            passed = at;
        else if (type == QStringLiteral("wire") && out && bytes == QStringLiteral("*"))
            beacon = at;
        else if (type == QStringLiteral("wire") && !out && beacon && !banner)
            banner = at;
        else if (type == QStringLiteral("wire") && out && banner)
            commands.push_back(at);
        else if (type == QStringLiteral("linked"))
            linked = at;
        else if (type == QStringLiteral("transfer")) {
            transferEnd = at;
            transferStart = at - entry.value(QStringLiteral("seconds")).toDouble();
        } else if (type == QStringLiteral("result"))
            result = at;
    }
    if (!wait || !beacon || !banner || commands.size() != 6 || !linked || !transferStart || !passed || !result)
        return std::nullopt;
    const double open = commands[0], baud = commands[1], prompt = commands[2], download = commands[3],
                 flash = commands[5];
    return std::vector<Step>{
        {"program start and end, image read, questions", total - *result + *wait, 0},
        {"beacon timer to the first beacon", *beacon - *wait, floor.beacon},
        {"pause after the banner (19 ticks)", open - *banner, floor.pause},
        {"pause after the baud command (19 ticks)", prompt - baud, floor.pause},
        {"unit's replies in the negotiation", (*banner - *beacon) + (baud - open) + (*linked - prompt),
         floor.dialogue},
        {"sequence's poll after the link (18 ticks)", download - *linked, 0},
        {"unit's first request taken", *transferStart - download, 0},
        {"transfer, request to the ACK of EOT", *transferEnd - *transferStart, floor.transfer},
        {"unit's checksum reply", *passed - *transferEnd, 0},
        {"sequence's poll before the flash (18 ticks)", flash - *passed, 0},
        {"unit's flash reply", *result - flash, 0},
    };
}

void printSteps(const char *name, const std::vector<Step> &steps)
{
    std::fprintf(stderr, "%s, where the time went:\n  %-46s %8s %8s %8s\n", name, "step", "seconds", "floor",
                 "over");
    Step sum{"total", 0, 0};
    for (const Step &step : steps) {
        std::fprintf(stderr, "  %-46s %8.3f %8.3f %8.3f\n", step.what, step.seconds, step.floor,
                     step.seconds - step.floor);
        sum.seconds += step.seconds;
        sum.floor += step.floor;
    }
    std::fprintf(stderr, "  %-46s %8.3f %8.3f %8.3f\n", sum.what, sum.seconds, sum.floor, sum.seconds - sum.floor);
}

void BM_BatchUpgrade(benchmark::State &state, Family family)
{
    QTemporaryDir folder;
    const QString imagePath = folder.filePath(QStringLiteral("image.bin"));
    QByteArray image(kImageSize, Qt::Uninitialized);
    QRandomGenerator generator(1);
    for (char &byte : image)
        byte = char(generator.bounded(256));
    QFile file(imagePath);
    file.open(QIODevice::WriteOnly);
    file.write(image);
    file.close();

    for (auto _ : state) {
        QProcess cable, unit, upgrade;
        const QString ends = startHelper(cable, QStringLiteral(VXLINKEMU_EXE), {"--follow"});
        const QString peer = QString::fromLocal8Bit(cable.readLine()).trimmed();
        const QString programEnd = ends;
        const QString unitPath = startHelper(unit, QStringLiteral(VXINSTRUMENT_EXE),
                                             {"--family", family.name, "--image", imagePath, "--beacons", "1",
                                              "--device", peer, "--request-interval", "1000"});
        if (programEnd.isEmpty() || unitPath.isEmpty()) {
            state.SkipWithError("helpers did not start");
            break;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.path());
        upgrade.setProcessEnvironment(env);
        const QString record = folder.filePath(QStringLiteral("record.log"));
        QFile::remove(record);
        QElapsedTimer clock;
        clock.start();
        upgrade.start(QStringLiteral(VXUPGRADE_EXE),
                      {"--batch", "--port", programEnd, "--file", imagePath, "--yes", "--log", record});
        upgrade.closeWriteChannel();
        upgrade.waitForFinished(600000);
        const double seconds = clock.elapsed() / 1000.0;
        state.SetIterationTime(seconds);
        if (upgrade.exitCode() != 0)
            state.SkipWithError("the upgrade failed");
        const Floor floor(family.fastBaud);
        state.counters["total_s"] = seconds;
        state.counters["floor_s"] = floor.seconds();
        state.counters["over_floor_s"] = seconds - floor.seconds();
        if (const auto steps = stepsOf(readRecord(record), seconds, floor))
            printSteps(family.label, *steps);
        else
            state.SkipWithError("the record does not show every step");
        stopHelper(unit);
        stopHelper(cable);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_BatchUpgrade, series_47300c, Family{"47300c", 115200, "Series 47300C"})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_BatchUpgrade, series_5180c, Family{"5180c", 38400, "Series 5180C"})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
