// Program entry: the command line first, so help, version and usage errors
// need no display; then the window with the link-start dialog and the
// message loop, or a batch, station or demo run on the console, which needs
// no window system at all.

#include "console/batch.h"
#include "console/demo.h"
#include "console/portlist.h"
#include "console/quitsignals.h"
#include "console/station.h"
#include "core/apdexception.h"
#include "settings/versioninfo.h"
#include "ui/fonts.h"
#include "ui/selectport.h"
#include "window/initcomm.h"
#include "window/mainunit.h"
#include "window/stationwindow.h"
#include "window/windowdemo.h"
#include "window/windowprompts.h"
#include "window/windowrecord.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <tuple>
#include <utility>

using namespace vx;

namespace {

const char *const kTitle = "Vantorix Multi-Product Upgrade Utility";

const char *const kUsage =
    "Usage: vxupgrade [--port PORT] [--log FILE] [--family 47300c|5180c] [--force]\n"
    "                                                  the window\n"
    "       vxupgrade --batch --port PORT --file IMAGE [--yes] [--link-timeout SECONDS]\n"
    "                 [--force] [--family 47300c|5180c] [--log FILE] [--trace] [--json]\n"
    "       vxupgrade --batch --port PORT --file IMAGE.chk --file IMAGE.bic [...]\n"
    "       vxupgrade --batch --port PORT --port PORT... --file IMAGE --yes [...]\n"
    "       vxupgrade --batch --loop --port PORT... --file IMAGE --yes [...]\n"
    "       vxupgrade --station [--port PORT]... [--file IMAGE]... [--loop] [--log FILE]\n"
    "                                                  the station window\n"
    "       vxupgrade --demo [47300c|5180c]\n"
    "       vxupgrade --list-ports [--json]\n"
    "Upgrades the firmware of Vantorix Series 47300C and 5180C instruments over a\n"
    "serial line.\n"
    "\n";

const char *const kExitStatus =
    "\n"
    "Exit status: 0 the flash was confirmed (or the window was closed); 1 a step\n"
    "failed, the unit's family was refused or the run was interrupted (the last\n"
    "line says which); 2 bad arguments, a log file that cannot be opened, an\n"
    "unreadable or empty image, a port that cannot be opened or is held by another\n"
    "program, or no display for the window. Several ports, or --loop: 0 when every\n"
    "port flashed (with --loop: no unit failed and no port left the loop), 1\n"
    "otherwise.\n";

void printError(const QString &text)
{
    std::fprintf(stderr, "vxupgrade: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

struct CommandLine {
    QCommandLineParser parser;
    const QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("help-all")},
                                  QStringLiteral("Show this help and end.")};
    const QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Show the program's version and end.")};
    const QCommandLineOption batch{QStringLiteral("batch"), QStringLiteral("Run the one-click upgrade without a window.")};
    const QCommandLineOption port{QStringLiteral("port"),
                                  QStringLiteral("Port number (1-50) or device path; in batch mode repeatable, "
                                                 "to upgrade several ports at once."),
                                  QStringLiteral("PORT")};
    const QCommandLineOption file{QStringLiteral("file"),
                                  QStringLiteral("Firmware image to send (batch mode). Given twice, once per family "
                                                 "(.chk: 47300C, .bic: 5180C), each unit gets its own family's."),
                                  QStringLiteral("IMAGE")};
    const QCommandLineOption yes{QStringLiteral("yes"), QStringLiteral("Answer the link-start questions with OK.")};
    const QCommandLineOption linkTimeout{QStringLiteral("link-timeout"),
                                         QStringLiteral("Seconds to wait for the unit's banner (default 120; "
                                                        "0 waits without a bound)."),
                                         QStringLiteral("SECONDS"), QStringLiteral("120")};
    const QCommandLineOption loop{QStringLiteral("loop"),
                                  QStringLiteral("Batch mode: after each unit, wait for the next one on the same "
                                                 "port, until Ctrl+C.")};
    const QCommandLineOption station{QStringLiteral("station"),
                                     QStringLiteral("Open the station window: several ports at once, one row each "
                                                    "(--port, --file, --loop and --log fill it in).")};
    const QCommandLineOption demo{QStringLiteral("demo"),
                                  QStringLiteral("Upgrade the built-in virtual instrument (47300c or 5180c).")};
    const QCommandLineOption force{QStringLiteral("force"),
                                   QStringLiteral("Send the image even when its extension (.chk: 47300C, .bic: "
                                                  "5180C) names the other family than the unit's.")};
    const QCommandLineOption family{QStringLiteral("family"),
                                    QStringLiteral("Refuse a unit of the other family (47300c or 5180c)."),
                                    QStringLiteral("FAMILY")};
    const QCommandLineOption log{QStringLiteral("log"),
                                 QStringLiteral("Append the session's record to FILE as JSON lines (window too)."),
                                 QStringLiteral("FILE")};
    const QCommandLineOption trace{QStringLiteral("trace"),
                                   QStringLiteral("Show the dialogue on the serial line on stderr.")};
    const QCommandLineOption json{QStringLiteral("json"),
                                  QStringLiteral("Print JSON lines instead of text (batch mode, --list-ports).")};
    const QCommandLineOption listPorts{QStringLiteral("list-ports"),
                                       QStringLiteral("List the serial devices present, their port numbers and "
                                                      "who holds them, and end.")};

    CommandLine()
    {
        parser.addOptions({help, version, batch, station, port, file, yes, linkTimeout, loop, force, family, log, trace,
                           json, demo, listPorts});
        parser.addPositionalArgument(QStringLiteral("family"), QStringLiteral("With --demo: 47300c or 5180c."),
                                     QStringLiteral("[family]"));
    }

    // Qt's help text without its own usage line, which needs the application;
    // the settings file in force at the end.
    QString helpText() const
    {
        const QString qtHelp = parser.helpText();
        return QString::fromLatin1(kUsage) + qtHelp.mid(qtHelp.indexOf(QLatin1String("\n\n")) + 2)
               + QString::fromLatin1(kExitStatus) + QLatin1Char('\n') + SettingsFileLine() + QLatin1Char('\n');
    }
};

void printVersion()
{
    const TStVersionInfo info;
    std::printf("vxupgrade %s\n%s, %s %s\n%s\n", info.FileVersion().toLocal8Bit().constData(),
                info.FileDescription().toLocal8Bit().constData(), info.ProductName().toLocal8Bit().constData(),
                info.ProductVersion().toLocal8Bit().constData(), info.CompanyName().toLocal8Bit().constData());
}

// Whether a display is named: the demo then shows its window.
bool displayNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The display the window system was to open, for the message when it could not.
QString displayText()
{
    QStringList parts;
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        parts << QStringLiteral("QT_QPA_PLATFORM=") + qEnvironmentVariable("QT_QPA_PLATFORM");
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            parts << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    }
    return parts.isEmpty() ? QStringLiteral("DISPLAY is not set")
                           : QStringLiteral("cannot open ") + parts.join(QStringLiteral(", "));
}

// Where XDG_RUNTIME_DIR is unset (root, sudo, cron, services) Qt warns at
// every start that it uses a folder of its own, which serves this program
// well: that one warning is dropped, every other message passes.
QtMessageHandler systemHandler = nullptr;

void withoutRuntimeFolderWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    systemHandler(type, context, message);
}

// While the window's application starts, the window system's messages are
// held back: when it cannot start, Qt ends the program with a fatal message,
// which becomes one line saying so and exit status 2 instead.
QtMessageHandler previousHandler = nullptr;
QString windowAdvice;
QList<std::tuple<QtMsgType, QString, QString>> heldMessages;

void whileStartingWindow(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        printError(QStringLiteral("the window needs a display (%1); %2").arg(displayText(), windowAdvice));
        std::_Exit(BatchUsageError);
    }
    heldMessages.append({type, QString::fromLatin1(context.category), message});
}

void replayHeldMessages()
{
    qInstallMessageHandler(previousHandler);
    for (const auto &[type, category, message] : std::as_const(heldMessages)) {
        const QByteArray name = category.toLatin1();
        if (previousHandler)
            previousHandler(type, QMessageLogContext(nullptr, 0, nullptr, name.constData()), message);
    }
    heldMessages.clear();
}

int runWindow(const QString &port, const QString &logFile, const FamilyRule &family)
{
    TMainForm form;
    TInitCommForm linkDialog;
    form.SetInitCommForm(&linkDialog);
    if (!port.isEmpty())
        form.UseCommandLinePort(port);
    form.Sequence.Family = family;
    WindowRecord record(form.Sequence, logFile);
    form.show();
    QApplication::exec();
    return 0;
}

// The window and the window demo: asked from outside to end, the main
// window closes as by its Close button, which saves what it remembers.
int runWithWindow(int argc, char *argv[], const std::function<int()> &run)
{
    previousHandler = qInstallMessageHandler(whileStartingWindow);
    QApplication app(argc, argv);
    replayHeldMessages();
    // The title names the application only: a display name would be appended
    // to every window's caption by the window system integration.
    QApplication::setApplicationName(QString::fromLatin1(kTitle));
    InstallFonts();
    TApdComPort::setPortChooser([](const QList<int> &ports) { return ChooseSerialPort(ports, nullptr); });
    setExceptionDisplay(ShowExceptionMessage);
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::received, &app, [](const QString &how) {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *form = qobject_cast<TMainForm *>(widget))
                form->CloseFor(QStringLiteral("ended by ") + how);
            else if (auto *station = qobject_cast<StationWindow *>(widget))
                station->CloseFor(how);
        }
    });
    try {
        return run();
    } catch (const std::exception &e) {
        showException(QString::fromLocal8Bit(e.what()));
    }
    return 0;
}

// Batch, station and the console demo: no widget, no window system.
int runOnConsole(int argc, char *argv[], const std::function<int()> &run)
{
    const QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kTitle));
    setExceptionDisplay(printError);
    return RunOnConsole(run);
}

// The family --family names: 1 (47300c) or 2 (5180c); 0 when it names
// neither, and then `error` says so. 0 without an error when it is not given.
int familyOption(const CommandLine &cl, QString *error)
{
    if (!cl.parser.isSet(cl.family))
        return 0;
    const QString family = cl.parser.value(cl.family).toLower();
    const int index = family == QLatin1String("47300c") ? 1 : family == QLatin1String("5180c") ? 2 : 0;
    if (index == 0)
        *error = QStringLiteral("--family takes 47300c or 5180c, not '%1'").arg(cl.parser.value(cl.family));
    return index;
}

// The first option given that the window does not use, as one line; empty
// when there is none. --family and --force are left to the window's own
// family check.
QString windowOptionError(const CommandLine &cl)
{
    const std::pair<const QCommandLineOption *, const char *> batchOnly[] = {
        {&cl.file, "--batch"},  {&cl.yes, "--batch"},  {&cl.linkTimeout, "--batch"},
        {&cl.trace, "--batch"}, {&cl.json, "--batch or --list-ports"}};
    for (const auto &[option, needs] : batchOnly) {
        if (cl.parser.isSet(*option))
            return QStringLiteral("--%1 needs %2 (see --help)").arg(option->names().constLast(), QLatin1String(needs));
    }
    const QStringList ports = cl.parser.values(cl.port);
    if (ports.size() > 1)
        return QStringLiteral("the window takes one --port; several need --batch (see --help)");
    return ports.isEmpty() ? QString() : BatchPortError(ports.constFirst());
}

// The first of `options` that is given, as one line saying that `mode`
// takes no such option; empty when none is.
QString unusedOptionError(const CommandLine &cl, const QCommandLineOption &mode,
                          std::initializer_list<const QCommandLineOption *> options)
{
    for (const QCommandLineOption *option : options) {
        if (cl.parser.isSet(*option))
            return QStringLiteral("--%1 takes no --%2 (see --help)")
                .arg(mode.names().constLast(), option->names().constLast());
    }
    return {};
}

// An argument that no option takes; empty when there is none.
QString strayArgumentError(const CommandLine &cl)
{
    const QStringList rest = cl.parser.positionalArguments();
    return rest.isEmpty() ? QString() : QStringLiteral("unexpected argument '%1' (see --help)").arg(rest.constFirst());
}

// The first option given besides --json, which --list-ports alone uses, or
// a stray argument.
QString listPortsOptionError(const CommandLine &cl)
{
    const QString error = unusedOptionError(cl, cl.listPorts,
                                            {&cl.port, &cl.file, &cl.yes, &cl.linkTimeout, &cl.loop, &cl.force,
                                             &cl.family, &cl.log, &cl.trace, &cl.batch, &cl.station, &cl.demo});
    return error.isEmpty() ? strayArgumentError(cl) : error;
}

// The first option given with --version, which takes none, or a stray
// argument.
QString versionOptionError(const CommandLine &cl)
{
    const QString error = unusedOptionError(cl, cl.version,
                                            {&cl.batch, &cl.station, &cl.port, &cl.file, &cl.yes, &cl.linkTimeout,
                                             &cl.loop, &cl.force, &cl.family, &cl.log, &cl.trace, &cl.json, &cl.demo,
                                             &cl.listPorts});
    return error.isEmpty() ? strayArgumentError(cl) : error;
}

// The first option given besides the family, which the demo alone uses: it
// upgrades its own virtual instrument with its own image.
QString demoOptionError(const CommandLine &cl)
{
    return unusedOptionError(cl, cl.demo,
                             {&cl.port, &cl.file, &cl.yes, &cl.linkTimeout, &cl.loop, &cl.force, &cl.family, &cl.log,
                              &cl.trace, &cl.json});
}

// Why the images --file gives do not go together, with the family --family
// names (`family`); empty when they do.
QString imagesError(const CommandLine &cl, int family)
{
    return FamilyRule{family, cl.parser.isSet(cl.force), cl.parser.values(cl.file)}.ImagesError();
}

// The first option given that the station window does not take, the first
// port it cannot use, or images that do not go together; empty when there
// is none.
QString stationOptionError(const CommandLine &cl)
{
    if (const QString error = unusedOptionError(cl, cl.station, {&cl.batch, &cl.demo, &cl.yes, &cl.linkTimeout,
                                                                 &cl.force, &cl.family, &cl.trace, &cl.json});
        !error.isEmpty())
        return error;
    if (const QString error = strayArgumentError(cl); !error.isEmpty())
        return error;
    for (const QString &port : cl.parser.values(cl.port)) {
        if (const QString error = BatchPortError(port); !error.isEmpty())
            return error;
    }
    return imagesError(cl, 0);
}

int runStationWindow(const CommandLine &cl)
{
    StationWindowSetup setup;
    setup.ports = cl.parser.values(cl.port);
    setup.files = cl.parser.values(cl.file);
    setup.loop = cl.parser.isSet(cl.loop);
    setup.log = cl.parser.value(cl.log);
    // The window system integration gives the process an unmapped leader
    // window named after the program as it shows its first window: here it
    // is the station's, not the main window's.
    QApplication::setApplicationName(StationWindow::Title());
    StationWindow window(setup);
    window.show();
    QApplication::exec();
    return 0;
}

// Several ports, or unit after unit: a batch run per port and unit, in
// child processes of this program.
int runStation(const CommandLine &cl)
{
    StationOptions options;
    options.ports = cl.parser.values(cl.port);
    options.files = cl.parser.values(cl.file);
    options.assumeYes = cl.parser.isSet(cl.yes);
    if (cl.parser.isSet(cl.linkTimeout))
        options.linkTimeout = cl.parser.value(cl.linkTimeout);
    options.loop = cl.parser.isSet(cl.loop);
    options.json = cl.parser.isSet(cl.json);
    options.trace = cl.parser.isSet(cl.trace);
    options.log = cl.parser.value(cl.log);
    if (cl.parser.isSet(cl.force))
        options.childArguments << QStringLiteral("--force");
    const int family = familyOption(cl, &options.usageError);
    if (family != 0)
        options.childArguments << QStringLiteral("--family") << cl.parser.value(cl.family).toLower();
    if (options.usageError.isEmpty())
        options.usageError = imagesError(cl, family);
    return RunStation(options);
}

int runBatch(const CommandLine &cl)
{
    if (cl.parser.values(cl.port).size() > 1 || cl.parser.isSet(cl.loop))
        return runStation(cl);
    BatchOptions options;
    options.port = cl.parser.value(cl.port);
    options.files = cl.parser.values(cl.file);
    options.assumeYes = cl.parser.isSet(cl.yes);
    options.force = cl.parser.isSet(cl.force);
    options.trace = cl.parser.isSet(cl.trace);
    options.json = cl.parser.isSet(cl.json);
    options.log = cl.parser.value(cl.log);
    options.linkTimeoutSeconds = cl.parser.value(cl.linkTimeout).toInt();
    QString familyError;
    options.family = familyOption(cl, &familyError);
    options.usageError = BatchArgumentError(cl.parser.values(cl.port), options.files,
                                            cl.parser.isSet(cl.linkTimeout) ? cl.parser.value(cl.linkTimeout) : QString());
    if (options.usageError.isEmpty())
        options.usageError = familyError;
    if (options.usageError.isEmpty())
        options.usageError = imagesError(cl, options.family);
    return RunBatch(options);
}

} // namespace

int main(int argc, char *argv[])
{
    systemHandler = qInstallMessageHandler(withoutRuntimeFolderWarning);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine cl;
    if (!cl.parser.parse(arguments)) {
        printError(cl.parser.errorText() + QStringLiteral(" See --help."));
        return BatchUsageError;
    }
    if (cl.parser.isSet(cl.help)) {
        const QCoreApplication app(argc, argv); // the settings file is looked for beside the program
        std::fputs(cl.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (cl.parser.isSet(cl.version)) {
        if (const QString error = versionOptionError(cl); !error.isEmpty()) {
            printError(error);
            return BatchUsageError;
        }
        printVersion();
        return 0;
    }
    if (cl.parser.isSet(cl.listPorts)) {
        if (const QString error = listPortsOptionError(cl); !error.isEmpty()) {
            printError(error);
            return BatchUsageError;
        }
        const QCoreApplication app(argc, argv); // the ini file is found beside the program
        return ListPorts(cl.parser.isSet(cl.json));
    }
    if (cl.parser.isSet(cl.station)) {
        if (const QString error = stationOptionError(cl); !error.isEmpty()) {
            printError(error);
            return BatchUsageError;
        }
        windowAdvice = QStringLiteral("use --batch with several --port to run a station without one");
        return runWithWindow(argc, argv, [&] { return runStationWindow(cl); });
    }
    const bool batch = cl.parser.isSet(cl.batch);
    const bool demo = cl.parser.isSet(cl.demo);
    const QStringList rest = cl.parser.positionalArguments();
    if (batch && demo) {
        printError(QStringLiteral("--batch and --demo exclude each other (see --help)"));
        return BatchUsageError;
    }
    if (const QString error = demo ? demoOptionError(cl) : QString(); !error.isEmpty()) {
        printError(error);
        return BatchUsageError;
    }
    if (cl.parser.isSet(cl.loop) && !batch) {
        printError(QStringLiteral("--loop needs --batch or --station (see --help)"));
        return BatchUsageError;
    }
    if (rest.size() > (demo ? 1 : 0)) {
        printError(QStringLiteral("unexpected argument '%1' (see --help)").arg(rest.constLast()));
        return BatchUsageError;
    }
    if (const QString error = batch || demo ? QString() : windowOptionError(cl); !error.isEmpty()) {
        printError(error);
        return BatchUsageError;
    }

    // The demo shows its window when a window system is named, unless that
    // is the offscreen one; otherwise it runs on the console.
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const bool window = !batch && (!demo || ((displayNamed() || !platform.isEmpty()) && platform != QLatin1String("offscreen")));
    windowAdvice = demo ? QStringLiteral("unset DISPLAY and WAYLAND_DISPLAY to run the demo on the console")
                        : QStringLiteral("use --batch or --demo to run without one");
    const QString family = rest.isEmpty() ? QStringLiteral("47300c") : rest.constFirst().toLower();
    if (demo && window)
        return runWithWindow(argc, argv, [&] { return RunDemo(family, RunWindowDemo); });
    if (demo)
        return runOnConsole(argc, argv, [&] { return RunDemo(family, nullptr); });
    if (batch)
        return runOnConsole(argc, argv, [&] { return runBatch(cl); });
    QString familyError;
    // The window's operator chooses the image once the unit is linked.
    const FamilyRule familyRule{familyOption(cl, &familyError), cl.parser.isSet(cl.force), {}};
    if (!familyError.isEmpty()) {
        printError(familyError + QStringLiteral(" (see --help)"));
        return BatchUsageError;
    }
    return runWithWindow(argc, argv,
                         [&] { return runWindow(cl.parser.value(cl.port), cl.parser.value(cl.log), familyRule); });
}
