/*
 * Runs a complete firmware upgrade against a virtual instrument so the program can be seen working
 * without hardware. RunDemo checks the family, writes a generated image into a temporary folder
 * that also holds the demo's settings, and starts an emulated cable with a virtual instrument on
 * its far end that expects that image. Under the offscreen platform it hands the port and image to
 * a batch run that assumes yes. Otherwise it opens the main window, where DemoPrompts answers
 * every question and file dialog, a timer presses the one-click button, and the completion signal
 * sets the exit code.
 */
#include "demo.h"

#include "batch.h"
#include "initcomm.h"
#include "mainunit.h"
#include "quitsignals.h"

#include "settings/registrystore.h"
#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace vx {
namespace {

// The demo answers the operator's questions itself, after a pause long
// enough to read them.
constexpr int kAnswerDelayMs = 1500;

class DemoPrompts : public OperatorPrompts {
public:
    explicit DemoPrompts(QWidget *parent, QString file)
        : m_parent(parent)
        , m_file(std::move(file))
    {
    }
    bool AskOkCancel(const QString &text, const QString &caption) override
    {
        // The box closes by itself after kAnswerDelayMs, and the answer is always yes.
        showFor(text, caption);
        return true;
    }
    void TellOk(const QString &text, const QString &caption) override { showFor(text, caption); }
    bool ChooseFile(TOpenDialog &dialog) override
    {
        // Every file dialog gets the demo image, so the upgrade never waits for a choice.
        dialog.FileName = m_file;
        return true;
    }

private:
    void showFor(const QString &text, const QString &caption)
    {
        QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, m_parent);
        // With the box as the timer's context, the timer is dropped if the box is gone before it
        // fires.
        QTimer::singleShot(kAnswerDelayMs, &box, &QDialog::accept);
        box.exec();
    }
    QWidget *m_parent;
    QString m_file;
};

// A sample image: the same bytes on every run.
QByteArray sampleImage()
{
    QByteArray image(96 * 1024, Qt::Uninitialized);
    // A fixed seed gives the same 96 KiB on every run, so the file written matches what the
    // instrument is told to expect.
    QRandomGenerator generator(47300);
    for (char &byte : image)
        byte = char(generator.bounded(256));
    return image;
}

int runWindowDemo(const QString &port, const QString &imagePath)
{
    TMainForm form;
    TInitCommForm linkDialog;
    form.SetInitCommForm(&linkDialog);
    DemoPrompts prompts(&form, imagePath);
    form.SetOperatorPrompts(&prompts);
    form.UseCommandLinePort(port);
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::received, &form, &QWidget::close);
    form.show();

    // Stays a failure if the window closes, for instance through a quit signal, before
    // flashCompleted arrives.
    int result = BatchStepFailed;
    QObject::connect(&form, &TMainForm::flashCompleted, &form, [&](bool confirmed) {
        result = confirmed ? BatchFlashed : BatchStepFailed;
        // Leave the finished upgrade on screen for a moment, then close.
        QTimer::singleShot(4000, &form, &QWidget::close);
    });
    // Starts the upgrade a second after the window shows, as an operator's click would.
    QTimer::singleShot(1000, &form, [&form] { form.OneClickBtnClick(); });
    QApplication::exec();
    return result;
}

} // namespace

int RunDemo(const QString &family)
{
    if (family != QLatin1String("47300c") && family != QLatin1String("5180c")) {
        std::fprintf(stderr, "vxupgrade: unknown demo family '%s' (47300c or 5180c)\n", family.toLocal8Bit().constData());
        return BatchUsageError;
    }
    // The folder and everything in it are removed when it goes out of scope, on every return
    // below.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/vxupgrade-demo-XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "vxupgrade: cannot create a temporary folder for the demo\n");
        return BatchUsageError;
    }
    // The demo keeps its settings to itself.
    TOvcRegistryStore::setDefaultFileName(folder.filePath(QStringLiteral("demo-settings.ini")));

    const bool is47300C = family == QLatin1String("47300c");
    const QByteArray image = sampleImage();
    // The family is already checked, so anything that is not 47300c is 5180c and gets the .bic
    // image.
    const QString imagePath =
        folder.filePath(is47300C ? QStringLiteral("demo-firmware.chk") : QStringLiteral("demo-firmware.bic"));
    QFile file(imagePath);
    // A short write counts as a failure, like a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        std::fprintf(stderr, "vxupgrade: cannot write the demo image\n");
        return BatchUsageError;
    }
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
    try {
        cable.start();
        // The instrument takes the cable's peer end, and the program is given the other end below.
        instrument.start(cable.peerPath());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vxupgrade: cannot start the virtual instrument: %s\n", e.what());
        return BatchUsageError;
    }
    const QString port = QString::fromStdString(cable.programPath());
    std::printf("Virtual %s instrument on %s\n", is47300C ? "Series 47300C" : "Series 5180C",
                port.toLocal8Bit().constData());
    // Flushed so the port line appears before any window or batch output.
    std::fflush(stdout);

    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        return runWindowDemo(port, imagePath);

    BatchOptions options;
    options.port = port;
    options.file = imagePath;
    options.assumeYes = true;
    return RunBatch(options);
}

} // namespace vx
