// A whole batch upgrade of a 512 KiB image through the emulated cable at the
// family's speeds (9600 for the dialogue, then the fast speed), timed from
// the program's start to its exit, against the floor that the dialogue's
// fixed waits and the line itself impose.

#include "helperprocess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

constexpr int kImageSize = 512 * 1024;
constexpr double kTick = 0.055;

struct Family {
    const char *name;
    int fastBaud;
};

// The least time an upgrade can take: the first beacon a second after the
// questions, the two 19-tick settle waits of the negotiation, the image at
// the line limit (1029 bytes out and one ACK back per 1024-byte block), and
// the dialogue's own bytes at 9600.
double floorSeconds(int fastBaud)
{
    const int blocks = kImageSize / 1024;
    const double transfer = blocks * 1030.0 * 10 / fastBaud;
    const double waits = 1.0 + 2 * 20 * kTick;
    const double dialogue = 40.0 * 10 / 9600;
    return waits + transfer + dialogue;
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
        QElapsedTimer clock;
        clock.start();
        upgrade.start(QStringLiteral(VXUPGRADE_EXE),
                      {"--batch", "--port", programEnd, "--file", imagePath, "--yes"});
        upgrade.closeWriteChannel();
        upgrade.waitForFinished(600000);
        const double seconds = clock.elapsed() / 1000.0;
        state.SetIterationTime(seconds);
        if (upgrade.exitCode() != 0)
            state.SkipWithError("the upgrade failed");
        const double floor = floorSeconds(family.fastBaud);
        state.counters["total_s"] = seconds;
        state.counters["floor_s"] = floor;
        state.counters["over_floor_s"] = seconds - floor;
        stopHelper(unit);
        stopHelper(cable);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_BatchUpgrade, series_47300c, Family{"47300c", 115200})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_BatchUpgrade, series_5180c, Family{"5180c", 38400})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
