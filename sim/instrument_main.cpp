// vxinstrument: a virtual instrument's boot loader on a pseudo-terminal.
// Prints the device path for the program to open, runs until SIGINT/SIGTERM
// or until standard input closes, then prints a summary on stderr.

#include "quitwaiter.h"
#include "virtualinstrument.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <system_error>

using namespace vx::sim;

namespace {

// Thrown by the option parsers below and caught in main, which prints the message and exits with
// status 2, so every bad value ends the program the same way.
struct Usage {
    QString error;
};

// Looks the text up case-insensitively in a name/value table and returns the first match, e.g.
// "5180C" yields Family::F5180C. Any text that is not a name in the table throws Usage naming the
// option; an unset --family is one such text.
template <typename T, size_t N>
T pick(const QString &text, const std::pair<const char *, T> (&table)[N], const char *option)
{
    for (const auto &[name, value] : table)
        if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return value;
    throw Usage {QStringLiteral("bad --%1: %2").arg(QLatin1String(option), text)};
}

// Reads a decimal integer and throws Usage when the text does not parse or the value is below
// least. For example, --beacons 0 and --units abc both fail; the default least of 0 still refuses
// negatives.
int number(const QString &text, const char *option, int least = 0)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < least)
        throw Usage {QStringLiteral("bad --%1: %2").arg(QLatin1String(option), text)};
    return value;
}

ReplyFault replyFault(const QString &text, const char *option)
{
    // "ok" is the sound reply; "ERR" and "err" the two spellings of a
    // refusal; "silent" takes the command and never answers.
    if (text == QLatin1String("silent"))
        return ReplyFault::Silent;
    // The two refusals are matched by exact case before the case-insensitive "ok", so "OK" is the
    // sound reply while "Err" or "Silent" match nothing and throw.
    if (text == QLatin1String("ERR"))
        return ReplyFault::Err;
    if (text == QLatin1String("err"))
        return ReplyFault::ErrLowercase;
    if (text.compare(QLatin1String("ok"), Qt::CaseInsensitive) == 0)
        return ReplyFault::None;
    throw Usage {QStringLiteral("bad --%1: %2").arg(QLatin1String(option), text)};
}

// Builds the unit's settings in a fixed order, and the first bad value throws Usage so the rest go
// unread. Options with a default in main always give text here, but --family has none, so leaving
// it out is an error.
InstrumentKnobs knobsFrom(const QCommandLineParser &p)
{
    static const std::pair<const char *, Family> families[] = {
        {"47300c", Family::F47300C}, {"5180c", Family::F5180C}};
    static const std::pair<const char *, Phase> phases[] = {
        {"linkwait", Phase::LinkWait}, {"negotiation", Phase::Negotiation}, {"transfer", Phase::Transfer},
        {"verify", Phase::Verify},     {"flash", Phase::Flash}};

    InstrumentKnobs k;
    k.family = pick(p.value("family"), families, "family");
    k.beaconsToSwitchOn = number(p.value("beacons"), "beacons", 1);
    k.silentAfterBanner = p.isSet("silent");
    k.units = number(p.value("units"), "units", 1);
    k.verifyFault = replyFault(p.value("verify-reply"), "verify-reply");
    k.flashFault = replyFault(p.value("flash-reply"), "flash-reply");
    k.noiseBeforeBanner = p.value("noise").toLatin1();
    k.bannerByteGap = std::chrono::milliseconds(number(p.value("banner-gap"), "banner-gap"));
    // Without --close-at, closeAt keeps whatever a default-constructed InstrumentKnobs holds.
    if (p.isSet("close-at"))
        k.closeAt = pick(p.value("close-at"), phases, "close-at");
    k.xmodem.checksumMode = p.isSet("checksum");
    k.xmodem.startDelay = std::chrono::milliseconds(number(p.value("xmodem-delay"), "xmodem-delay"));
    // Unlike --xmodem-delay, which may be 0, the request interval must be at least 1 ms.
    k.xmodem.requestInterval = std::chrono::milliseconds(number(p.value("request-interval"), "request-interval", 1));
    k.xmodem.requestCount = number(p.value("request-count"), "request-count", 1);
    k.xmodem.cancelAtBlock = number(p.value("cancel-at-block"), "cancel-at-block");
    // Each --nak-block is n or n:count, and the count defaults to 1; both must be at least 1. For
    // example, "3:2" sets nakBlocks[3] = 2 and "5" sets nakBlocks[5] = 1. A repeated block number
    // overwrites the earlier count, and text after a second colon is ignored.
    for (const QString &entry : p.values("nak-block")) {
        const QStringList parts = entry.split(u':');
        const int block = number(parts.value(0), "nak-block", 1);
        k.xmodem.nakBlocks[block] = parts.size() > 1 ? number(parts[1], "nak-block", 1) : 1;
    }
    return k;
}

// An empty optional means the command never came; true gives OK and false gives ERR.
const char *verdict(const std::optional<bool> &v)
{
    return !v ? "not asked" : *v ? "OK" : "ERR";
}

// Reports the byte counts first, then each command with its last byte dropped and percent-encoded
// with spaces kept, so control bytes print readably, then the download and reply tallies.
void printSummary(const VirtualInstrument &unit)
{
    std::fprintf(stderr, "vxinstrument: %lld bytes received, %lld sent, line speed %d\n",
                 (long long)unit.received().size(), (long long)unit.sent().size(), unit.lineSpeed());
    for (const QByteArray &line : unit.commands())
        std::fprintf(stderr, "vxinstrument: command %s\n", line.chopped(1).toPercentEncoding(" ").constData());
    std::fprintf(stderr,
                 "vxinstrument: %d download(s), image %lld bytes, %d block(s) rejected, %d duplicate(s); "
                 "verify %s, flash %s, %d flash(es) confirmed\n",
                 unit.downloads(), (long long)unit.image().size(), unit.blocksRejected(), unit.duplicates(),
                 verdict(unit.lastVerify()), verdict(unit.lastFlash()), unit.flashes());
}

} // namespace

int main(int argc, char *argv[])
{
    blockQuitSignals();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A virtual instrument's boot loader. Prints the device to open on stdout; runs until "
        "SIGINT/SIGTERM or until standard input closes; prints a summary on stderr.");
    parser.addHelpOption();
    // Entries with a fourth field have a default, so knobsFrom always gets text for them; family,
    // image, device, noise, close-at and nak-block have no default.
    parser.addOptions({
        {"family", "Boot loader dialect: 47300c or 5180c.", "name"},
        {"image", "The image a verify compares the download with.", "file"},
        {"device", "Use this terminal device (e.g. a link emulator end) instead of a new pty.", "path"},
        {"beacons", "Beacons \"*\" that switch the unit on.", "n", "3"},
        {"silent", "Never answer once the banner is out."},
        {"units", "Units on the line: after each confirmed flash but the last, the next one waits, off, "
                  "for the beacons.", "n", "1"},
        {"verify-reply", "Reply to a verify: ok, ERR, err or silent.", "text", "ok"},
        {"flash-reply", "Reply to a flash: ok, ERR, err or silent.", "text", "ok"},
        {"nak-block", "Reject block n (counted from 1) count times; repeatable.", "n[:count]"},
        {"cancel-at-block", "Answer block n with CAN.", "n", "0"},
        {"noise", "Bytes sent before the banner.", "text"},
        {"banner-gap", "Send the banner byte by byte, this many ms apart.", "ms", "0"},
        {"close-at", "Vanish on entering: linkwait, negotiation, transfer, verify or flash.", "phase"},
        {"xmodem-delay", "Quiet time before the first transfer request.", "ms", "0"},
        {"request-interval", "Time between transfer requests.", "ms", "3000"},
        {"request-count", "Transfer requests before giving up.", "n", "20"},
        {"checksum", "Ask for the 8-bit checksum (NAK) instead of CRC-16 ('C')."},
    });
    // process() handles --help and unknown options itself, printing and exiting before any knob is
    // read.
    parser.process(app);

    InstrumentKnobs knobs;
    // Only Usage is caught here, so a bad option value exits with 2, apart from the status 1 used
    // for file and device failures below.
    try {
        knobs = knobsFrom(parser);
    } catch (const Usage &u) {
        std::fprintf(stderr, "vxinstrument: %s\n", qPrintable(u.error));
        return 2;
    }
    VirtualInstrument unit(knobs);
    // The image is read only when --image is given. If the file cannot be read, the program exits
    // with 1 before the unit starts, so no device path is printed.
    if (parser.isSet("image")) {
        QFile file(parser.value("image"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "vxinstrument: cannot read %s: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return 1;
        }
        unit.setExpectedImage(file.readAll());
    }
    // start() either opens the given device or makes a new pseudo-terminal. A system_error from
    // either ends the run with status 1 and nothing on stdout.
    try {
        if (parser.isSet("device"))
            unit.start(parser.value("device").toStdString());
        else
            unit.start();
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "vxinstrument: %s\n", e.what());
        return 1;
    }
    // The device path is the only line on stdout and is flushed at once, because a parent that
    // reads the first line waits on it while this program keeps running.
    std::printf("%s\n", unit.devicePath().c_str());
    std::fflush(stdout);

    // The unit is stopped before the summary, so the summary reports the finished run.
    waitForQuit();
    unit.stop();
    printSummary(unit);
    return 0;
}
