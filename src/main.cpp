// Program entry: the application title, the main window and the link-start
// dialog, then the message loop; or batch and demo runs from the command line.

#include "batch.h"
#include "demo.h"
#include "initcomm.h"
#include "mainunit.h"

#include "link/apdexception.h"
#include "ui/fonts.h"
#include "ui/selectport.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <cstdio>

using namespace vx;

namespace {

const char *const kTitle = "Vantorix Multi-Product Upgrade Utility";

bool hasOption(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], option) == 0)
            return true;
    return false;
}

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int runWindow(const QString &port)
{
    TMainForm form;
    TInitCommForm linkDialog;
    form.SetInitCommForm(&linkDialog);
    // A port given on the command line: a number as in the port list, or a
    // device path that port 1 then stands for.
    bool isNumber = false;
    const int number = port.toInt(&isNumber);
    if (isNumber) {
        form.ComPort.setComNumber(number);
    } else if (!port.isEmpty()) {
        form.ComPort.setComNumber(1);
        form.ComPort.setDevicePath(port);
    }
    form.show();
    QApplication::exec();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Batch runs need no display, and a demo without one runs as a batch.
    const bool headless = hasOption(argc, argv, "--batch") || (hasOption(argc, argv, "--demo") && !displayAvailable());
    if (headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The title names the application only: a display name would be appended
    // to every window's caption by the window system integration.
    QApplication::setApplicationName(QString::fromLatin1(kTitle));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Firmware upgrade utility for Vantorix instruments"));
    parser.addHelpOption();
    const QCommandLineOption batch(QStringLiteral("batch"), QStringLiteral("Run the one-click upgrade without a window."));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port number (1-50) or device path."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption file(QStringLiteral("file"), QStringLiteral("Firmware image to send (batch mode)."),
                                  QStringLiteral("IMAGE"));
    const QCommandLineOption yes(QStringLiteral("yes"), QStringLiteral("Answer the link-start questions with OK."));
    const QCommandLineOption linkTimeout(QStringLiteral("link-timeout"),
                                         QStringLiteral("Seconds to wait for the unit's banner (default 120)."),
                                         QStringLiteral("SECONDS"), QStringLiteral("120"));
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("Upgrade the built-in virtual instrument (47300c or 5180c)."));
    parser.addOptions({batch, port, file, yes, linkTimeout, demo});
    parser.addPositionalArgument(QStringLiteral("family"), QStringLiteral("With --demo: 47300c or 5180c."),
                                 QStringLiteral("[family]"));
    if (!parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "vxupgrade: %s\n", parser.errorText().toLocal8Bit().constData());
        return BatchUsageError;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    InstallFonts();
    TApdComPort::setPortChooser([](const QList<int> &ports) { return ChooseSerialPort(ports, nullptr); });
    setExceptionDisplay([](const QString &text) {
        QMessageBox::critical(QApplication::activeWindow(), QString::fromLatin1(kTitle), text);
    });

    try {
        if (parser.isSet(demo)) {
            const QStringList rest = parser.positionalArguments();
            return RunDemo(rest.isEmpty() ? QStringLiteral("47300c") : rest.constFirst().toLower());
        }
        if (parser.isSet(batch)) {
            BatchOptions options;
            options.port = parser.value(port);
            options.file = parser.value(file);
            options.assumeYes = parser.isSet(yes);
            bool ok = false;
            options.linkTimeoutSeconds = parser.value(linkTimeout).toInt(&ok);
            if (options.port.isEmpty() || !ok || options.linkTimeoutSeconds <= 0) {
                std::fprintf(stderr, "vxupgrade: --batch needs --port PORT and --file IMAGE, and a positive "
                                     "--link-timeout\n");
                return BatchUsageError;
            }
            return RunBatch(options);
        }
        return runWindow(parser.value(port));
    } catch (const std::exception &e) {
        showException(QString::fromLocal8Bit(e.what()));
    }
    return 0;
}
