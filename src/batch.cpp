#include "batch.h"

#include "consoleprompts.h"
#include "initcomm.h"
#include "mainunit.h"

#include "link/apdexception.h"
#include "link/ticks.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace vx {
namespace {

std::atomic<bool> interrupted{false};

void onInterrupt(int) { interrupted = true; }

void printError(const QString &text)
{
    std::fprintf(stderr, "vxupgrade: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Every wait for the unit's replies is bounded in batch mode.
constexpr qint32 kReplyTimeoutTicks = 1092;

} // namespace

int RunBatch(const BatchOptions &options)
{
    const QFileInfo image(options.file);
    if (options.file.isEmpty() || !image.isFile() || !image.isReadable()) {
        printError(QStringLiteral("cannot read the firmware image '%1'").arg(options.file));
        return BatchUsageError;
    }

    TMainForm form;
    TInitCommForm linkDialog;
    form.SetInitCommForm(&linkDialog);
    ConsolePrompts prompts(options.file, options.assumeYes);
    form.SetOperatorPrompts(&prompts);
    ConsoleProgress progress;
    form.DownloadProtocol.SetStatusDisplay(&progress);
    form.SetReplyTimeoutTicks(kReplyTimeoutTicks);

    bool portIsNumber = false;
    const int number = options.port.toInt(&portIsNumber);
    if (portIsNumber) {
        if (number < 1 || number > 50) {
            printError(QStringLiteral("port number %1 is outside 1 to 50").arg(number));
            return BatchUsageError;
        }
        form.ComPort.setComNumber(number);
    } else {
        form.ComPort.setComNumber(1);
        form.ComPort.setDevicePath(options.port);
    }

    QObject::connect(&form, &TMainForm::statusChanged, [](const QString &text) {
        std::fputs(text.toLocal8Bit().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    setExceptionDisplay(printError);

    // Ctrl+C acts as the Abort button during the link wait, cancels a running
    // transfer, and otherwise ends the run.
    interrupted = false;
    std::signal(SIGINT, onInterrupt);
    QTimer watch;
    const qint64 linkDeadlineMs = qint64(options.linkTimeoutSeconds) * 1000;
    QElapsedTimer linkWait;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool waitingForBanner = form.InitTimer.isActive();
        if (waitingForBanner && !linkWait.isValid())
            linkWait.start();
        const bool linkTimedOut = waitingForBanner && linkWait.elapsed() > linkDeadlineMs;
        if (interrupted || linkTimedOut) {
            const bool byOperator = interrupted.exchange(false);
            if (waitingForBanner) {
                linkDialog.Aborted = true;
                linkDialog.hide();
            } else if (form.DownloadProtocol.InProgress()) {
                form.DownloadProtocol.CancelProtocol();
            } else if (byOperator) {
                RequestQuit();
            }
        }
    });
    watch.start(100);

    int result = BatchStepFailed;
    bool flashPending = false;
    QObject::connect(&form, &TMainForm::flashCompleted, [&](bool confirmed) {
        result = confirmed ? BatchFlashed : BatchStepFailed;
        flashPending = false;
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, [&] {
        try {
            form.OneClickBtnClick();
        } catch (const EAPDException &e) {
            printError(e.text());
            result = BatchUsageError; // the port could not be opened
            QCoreApplication::exit(0);
            return;
        }
        flashPending = form.Stage == 3 && !QuitRequested();
        if (!flashPending)
            QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    std::signal(SIGINT, SIG_DFL);
    return result;
}

} // namespace vx
