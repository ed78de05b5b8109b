// The link emulator (built as vxlinkemu, installed as vxupgrade-link-emulator):
// an emulated serial cable between two pseudo-terminals.
// Prints the program's end and the peer's end, one path per line, then
// relays until SIGINT/SIGTERM or until standard input closes.

#include "linkemulator.h"
#include "quitwaiter.h"
#include "toolname.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <system_error>

using namespace vx::sim;

namespace {

// Writes out even when the text is refused, so callers must go by the return value. The result is
// false for unparsable text or anything outside [0, 1], e.g. "1.5" or "-0.1".
bool parseProbability(const QString &text, double &out)
{
    bool ok = false;
    out = text.toDouble(&ok);
    return ok && out >= 0.0 && out <= 1.0;
}

// Optional fixed names for the two ends, as symbolic links to the devices.
class EndLinks {
public:
    // Needs exactly two nonempty comma-separated names, the program's end first. Any existing file
    // of each name is replaced by a symbolic link to that end's pty path. A name linked before a
    // later failure is still recorded, so the destructor removes it.
    bool create(const QString &list, const LinkEmulator &link)
    {
        const QStringList names = list.split(u',');
        if (names.size() != 2 || names[0].isEmpty() || names[1].isEmpty())
            return false;
        const QString targets[2] = {QString::fromStdString(link.programPath()),
                                    QString::fromStdString(link.peerPath())};
        for (int i = 0; i < 2; ++i) {
            QFile::remove(names[i]);
            if (!QFile::link(targets[i], names[i]))
                return false;
            m_names << names[i];
        }
        return true;
    }
    // Runs on every return after the links are made, including the failure return, so a half-made
    // --ends leaves no stray link.
    ~EndLinks()
    {
        for (const QString &name : m_names)
            QFile::remove(name);
    }

private:
    QStringList m_names;
};

} // namespace

int main(int argc, char *argv[])
{
    blockQuitSignals();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Emulated serial cable between two pseudo-terminals. Prints the program's end, then the "
        "peer's end, one per line; relays until SIGINT/SIGTERM or until standard input closes.");
    parser.addHelpOption();
    parser.addOptions({
        {"baud", "Pace each direction as an 8N1 line of <bps> bit/s.", "bps", "0"},
        {"follow", "Pace at the line speed the program sets on its end (falls back to --baud)."},
        {"corrupt", "Probability that a byte arrives changed (each direction).", "p", "0"},
        {"drop", "Probability that a byte is lost (each direction).", "p", "0"},
        {"seed", "Seed of the noise generator.", "n", "1"},
        {"ends", "Also name the two ends by symbolic links <program>,<peer>.", "a,b"},
    });
    parser.process(app);

    LinkOptions options;
    bool ok = true;
    // The default --baud of 0 leaves the line unpaced unless --follow finds a speed. Negative or
    // non-numeric values are usage errors with status 2.
    options.baud = parser.value("baud").toInt(&ok);
    if (!ok || options.baud < 0) {
        std::fprintf(stderr, "%s: bad --baud\n", toolName());
        return 2;
    }
    options.follow = parser.isSet("follow");
    // One message covers all three options, because the check stops at the first failure; the seed
    // is an unsigned 64-bit value.
    options.seed = parser.value("seed").toULongLong(&ok);
    if (!ok || !parseProbability(parser.value("corrupt"), options.corrupt)
        || !parseProbability(parser.value("drop"), options.drop)) {
        std::fprintf(stderr, "%s: bad --seed, --corrupt or --drop\n", toolName());
        return 2;
    }

    LinkEmulator link(options);
    try {
        link.start();
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "%s: %s\n", toolName(), e.what());
        return 1;
    }
    // Created only after start(), because both paths are empty until the ptys exist.
    EndLinks ends;
    if (parser.isSet("ends") && !ends.create(parser.value("ends"), link)) {
        std::fprintf(stderr, "%s: cannot create the links named by --ends\n", toolName());
        return 1;
    }
    // Both paths go out, program's end first, and are flushed before the wait, so a parent reading
    // lines learns each end while this program runs.
    std::printf("%s\n%s\n", link.programPath().c_str(), link.peerPath().c_str());
    std::fflush(stdout);

    waitForQuit();
    // stop() joins both relay threads, so the statistics printed below no longer change.
    link.stop();
    for (const auto d : {Direction::ProgramToPeer, Direction::PeerToProgram}) {
        const DirectionStats s = link.stats(d);
        std::fprintf(stderr, "%s: %s: %llu bytes delivered, %llu changed, %llu lost\n", toolName(),
                     d == Direction::ProgramToPeer ? "program->peer" : "peer->program",
                     (unsigned long long)s.delivered, (unsigned long long)s.corrupted,
                     (unsigned long long)s.dropped);
    }
    return 0;
}
