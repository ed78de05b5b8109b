/*
 * Writes a sample firmware image into a temporary folder, starts an emulated cable with a virtual
 * instrument of the chosen family behind it, and runs a full upgrade against it. The instrument is
 * told to expect exactly the bytes written to the image file. The run then goes either to the
 * caller's window or, without one, to RunBatch with every question answered OK. Any failure before
 * the run starts ends with BatchUsageError.
 */
#include "demo.h"

#include "batch.h"

#include "settings/registrystore.h"
#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace vx {
namespace {

// A sample image: the same bytes on every run.
QByteArray sampleImage()
{
    QByteArray image(96 * 1024, Qt::Uninitialized);
    // A fixed seed makes the 98,304 bytes the same on every run; bounded(256) yields 0 to 255, so
    // any byte value can occur.
    QRandomGenerator generator(47300);
    for (char &byte : image)
        byte = char(generator.bounded(256));
    return image;
}

} // namespace

int RunDemo(const QString &family, const DemoWindow &window)
{
    if (family != QLatin1String("47300c") && family != QLatin1String("5180c")) {
        std::fprintf(stderr, "vxupgrade: unknown demo family '%s' (47300c or 5180c)\n", family.toLocal8Bit().constData());
        return BatchUsageError;
    }
    // QTemporaryDir removes the folder when it goes out of scope. The image and the demo settings
    // file therefore last until RunDemo returns, which is after the run.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/vxupgrade-demo-XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "vxupgrade: cannot create a temporary folder for the demo\n");
        return BatchUsageError;
    }
    // The demo keeps its settings to itself.
    TOvcRegistryStore::setDefaultFileName(folder.filePath(QStringLiteral("demo-settings.ini")));

    const bool is47300C = family == QLatin1String("47300c");
    const QByteArray image = sampleImage();
    // Each family gets its own extension, because an image's extension is matched against the
    // unit's family.
    const QString imagePath =
        folder.filePath(is47300C ? QStringLiteral("demo-firmware.chk") : QStringLiteral("demo-firmware.bic"));
    QFile file(imagePath);
    // A short write is treated as a failure, just like a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        std::fprintf(stderr, "vxupgrade: cannot write the demo image\n");
        return BatchUsageError;
    }
    // Closing flushes the bytes to disk before the run reads the image back by its path.
    file.close();

    // The instrument sits behind an emulated cable that runs at the speed
    // the program sets, so the upgrade takes as long as on a real line.
    sim::LinkOptions line;
    line.follow = true;
    sim::LinkEmulator cable(line);
    sim::InstrumentKnobs knobs;
    knobs.family = is47300C ? sim::Family::F47300C : sim::Family::F5180C;
    knobs.beaconsToSwitchOn = 2;
    knobs.xmodem.requestInterval = std::chrono::milliseconds(1000);
    sim::VirtualInstrument instrument(knobs);
    instrument.setExpectedImage(image);
    // Any exception from starting the cable or the instrument ends the demo before a port is
    // printed.
    try {
        cable.start();
        instrument.start(cable.peerPath());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vxupgrade: cannot start the virtual instrument: %s\n", e.what());
        return BatchUsageError;
    }
    // The port is passed as a device path, which BatchOptions.port accepts as well as a number.
    const QString port = QString::fromStdString(cable.programPath());
    std::printf("Virtual %s instrument on %s\n", is47300C ? "Series 47300C" : "Series 5180C",
                port.toLocal8Bit().constData());
    std::fflush(stdout);

    // A confirmed flash gives exit code 0; anything else gives 1.
    if (window)
        return window(port, imagePath) ? BatchFlashed : BatchStepFailed;

    BatchOptions options;
    options.port = port;
    options.files = {imagePath};
    // With questions answered automatically, the demo never waits for the console.
    options.assumeYes = true;
    return RunBatch(options);
}

} // namespace vx
