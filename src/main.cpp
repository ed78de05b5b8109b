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

bool wantsBatch(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--batch") == 0)
            return true;
    return false;
}

int runWindow(const QString &devicePath)
{
    TMainForm form;
    TInitCommForm linkDialog;
    form.SetInitCommForm(&linkDialog);
    if (!devicePath.isEmpty())
        form.ComPort.setDevicePath(devicePath);
    form.show();
    return QApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // Batch runs need no display.
    if (wantsBatch(argc, argv) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kTitle));
    QApplication::setApplicationDisplayName(QString::fromLatin1(kTitle));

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
        QString devicePath;
        if (parser.isSet(port))
            devicePath = parser.value(port);
        return runWindow(devicePath);
    } catch (const std::exception &e) {
        showException(QString::fromLocal8Bit(e.what()));
    }
    return 0;
}
