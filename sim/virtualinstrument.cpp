/*
 * Emulates a boot loader on one serial descriptor: a worker thread waits in ppoll on the device
 * and an eventfd, logs each byte and passes it to handle(), which dispatches on the state. While
 * off, beacons switch the unit on and the banner goes out; in command mode bytes build lines that
 * the family's parser turns into speed changes, XModem downloads, verify and flash. Knobs make the
 * unit vanish on entering a phase or after a given line. Thread-only fields are touched by the
 * worker alone; what observers read sits under m_mutex.
 */
#include "virtualinstrument.h"

#include "pty.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace vx::sim {

namespace {

using Clock = XModemReceiver::Clock;

// While off, each of these counts toward switching on; in command mode it is kept out of lines.
constexpr char kBeacon = '*';
constexpr char kBackspace = 0x08;

QByteArray banner(Family family)
{
    return family == Family::F47300C ? QByteArrayLiteral("47300C\r\n") : QByteArrayLiteral("5100C\r\n");
}

// What ends every reply of a family: a fresh prompt, or a bare line end.
QByteArray prompt(Family family)
{
    return family == Family::F47300C ? QByteArrayLiteral("\r\n>") : QByteArrayLiteral("\r\n");
}

// Clamps a passed deadline to zero so ppoll returns at once; 1.5 s left gives {1, 500000000}.
timespec untilDeadline(Clock::time_point deadline)
{
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec {time_t(ns / 1000000000), long(ns % 1000000000)};
}

} // namespace

VirtualInstrument::VirtualInstrument(const InstrumentKnobs &knobs)
    : m_knobs(knobs)
{
}

VirtualInstrument::~VirtualInstrument()
{
    stop();
}

void VirtualInstrument::setExpectedImage(const QByteArray &image)
{
    std::lock_guard lock(m_mutex);
    m_expected = image;
    m_hasExpected = true;
}

void VirtualInstrument::start()
{
    m_pty = std::make_unique<Pty>();
    m_fd = m_pty->master();
    m_path = m_pty->slavePath();
    start(std::string());
}

void VirtualInstrument::start(const std::string &device)
{
    // An attached device is opened non-blocking, as writeAll expects, and set raw at 9600; m_pty
    // stays null, so closeDevice closes only this descriptor.
    if (!device.empty()) {
        m_ownFd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_ownFd < 0)
            throw std::system_error(errno, std::generic_category(), "open " + device);
        makeRawLine(m_ownFd, 9600);
        m_fd = m_ownFd;
        m_path = device;
    }
    m_wakeFd = eventfd(0, EFD_NONBLOCK);
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    m_stopping = false;
    m_thread = std::thread(&VirtualInstrument::run, this);
}

void VirtualInstrument::stop()
{
    // No eventfd means never started or already stopped, so repeated calls and the destructor do
    // nothing.
    if (m_wakeFd < 0)
        return;
    m_stopping = true;
    const std::uint64_t one = 1;
    // The eventfd is never read, so it stays readable: it ends the thread's ppoll and makes any
    // pause() still running return false.
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_wakeFd);
    m_wakeFd = -1;
    closeDevice();
}

void VirtualInstrument::closeDevice()
{
    if (m_pty)
        m_pty->close();
    if (m_ownFd >= 0)
        ::close(m_ownFd);
    m_ownFd = -1;
    m_fd = -1;
}

void VirtualInstrument::run()
{
    char buf[4096];
    while (!m_stopping && m_fd >= 0) {
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
        timespec wait {};
        const timespec *timeout = nullptr;
        // During a download the wait ends at the receiver's next deadline so its timers fire
        // without input; time_point::max() means wait without limit.
        if (m_receiver) {
            wait = untilDeadline(m_receiver->nextDeadline());
            timeout = m_receiver->nextDeadline() == Clock::time_point::max() ? nullptr : &wait;
        }
        if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            const ssize_t got = ::read(m_fd, buf, sizeof buf);
            if (got > 0) {
                {
                    std::lock_guard lock(m_mutex);
                    m_received.append(buf, got);
                }
                for (ssize_t i = 0; i < got && m_fd >= 0; ++i)
                    handle(buf[i]);
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            // An attached device with nobody at the far end: do not spin.
            pause(std::chrono::milliseconds(20));
        }
        if (m_receiver && m_fd >= 0) {
            reply(m_receiver->onTime(Clock::now()));
            if (m_receiver->result() != XModemReceiver::Result::Running)
                endDownload();
        }
    }
}

void VirtualInstrument::handle(char byte)
{
    switch (state()) {
    case InstrumentState::Off:
        whileOff(byte);
        break;
    case InstrumentState::Command:
        if (!(m_knobs.silentAfterBanner && m_announced))
            inCommand(byte);
        break;
    case InstrumentState::Receiving:
    {
        // The receiver judges the byte before the phase check; once any block was accepted or
        // rejected, enter(Transfer) runs on every byte, which only matters when closeAt names
        // Transfer.
        const QByteArray answer = m_receiver->onByte(byte, Clock::now());
        // A unit lost in the transfer vanishes before it answers the first block.
        if (m_receiver->blocksAccepted() + m_receiver->blocksRejected() > 0 && !enter(Phase::Transfer))
            return;
        reply(answer);
    }
        if (m_receiver->result() != XModemReceiver::Result::Running)
            endDownload();
        break;
    case InstrumentState::Closed:
        break;
    }
}

void VirtualInstrument::whileOff(char byte)
{
    // Once every unit of a line is flashed, beacons are ignored for good.
    if (byte != kBeacon || noUnitLeft())
        return;
    if (!enter(Phase::LinkWait))
        return;
    // With beaconsToSwitchOn 3, the third '*' switches the unit on; a closeAt of LinkWait vanishes
    // on the first instead.
    if (++m_beacons >= m_knobs.beaconsToSwitchOn)
        switchOn();
}

void VirtualInstrument::switchOn()
{
    {
        std::lock_guard lock(m_mutex);
        m_state = InstrumentState::Command;
    }
    reply(m_knobs.noiseBeforeBanner);
    const QByteArray text = banner(m_knobs.family);
    if (m_knobs.bannerByteGap.count() > 0) {
        for (char c : text) {
            reply(QByteArray(1, c));
            // A stop during the gap returns early, leaving m_announced false and the banner cut
            // short.
            if (!pause(m_knobs.bannerByteGap))
                return;
        }
    } else {
        reply(text);
    }
    m_announced = true;
    // Reset so the next command line counts as the first and enters Negotiation.
    m_linesSinceBanner = 0;
    m_line.clear();
    closeAfter({});
}

bool VirtualInstrument::noUnitLeft() const
{
    std::lock_guard lock(m_mutex);
    // With units 3, beacons stop working after the third confirmed flash; a single unit never runs
    // out.
    return m_knobs.units > 1 && m_flashes >= m_knobs.units;
}

bool VirtualInstrument::pause(std::chrono::milliseconds time)
{
    pollfd wake {m_wakeFd, POLLIN, 0};
    const timespec wait = untilDeadline(Clock::now() + time);
    return ppoll(&wake, 1, &wait, nullptr) == 0;
}

void VirtualInstrument::switchOff()
{
    std::lock_guard lock(m_mutex);
    // Back to waiting for beacons; counters, logs and the last verify and flash results are kept.
    m_state = InstrumentState::Off;
    m_beacons = 0;
    m_announced = false;
    m_verifyPending = false;
    m_verified = false;
    m_downloadComplete = false;
    m_speed = 9600;
    if (m_ownFd >= 0)
        setLineSpeed(m_ownFd, 9600);
}

void VirtualInstrument::inCommand(char byte)
{
    const bool echo = m_knobs.family == Family::F47300C;
    if (byte == '\r') {
        if (echo)
            reply("\r");
        const QByteArray line = m_line;
        m_line.clear();
        {
            std::lock_guard lock(m_mutex);
            // Logged before it runs, so commands() includes lines that are refused or make the
            // unit vanish.
            m_commands.append(line + '\r');
        }
        command(line);
    } else if (byte == kBackspace) {
        m_line.chop(1);
    } else if (byte >= 0x20 && byte < 0x7f && byte != kBeacon) {
        // Late beacons and control bytes (leftovers of a cancelled transfer)
        // are not part of a command.
        m_line.append(byte);
        if (echo)
            reply(QByteArray(1, byte));
    }
}

void VirtualInstrument::command(const QByteArray &line)
{
    // The first line after the banner, even an empty one, enters Negotiation; closeAt Negotiation
    // vanishes before it runs.
    if (++m_linesSinceBanner == 1 && !enter(Phase::Negotiation))
        return;
    if (m_knobs.family == Family::F47300C)
        command47300C(line);
    else
        command5180C(line);
    if (!line.isEmpty())
        closeAfter(line);
}

void VirtualInstrument::command47300C(const QByteArray &line)
{
    const QByteArray end = prompt(Family::F47300C);
    if (line.isEmpty() || line == "E1") {
        reply(end);
    } else if (line.startsWith("R ")) {
        // A good speed is taken silently; only a bad one is answered, with '?' and the prompt.
        if (!changeSpeed(line.mid(2)))
            reply("?" + end);
    } else if (line == "X") {
        startDownload();
    } else if (line == "Y") {
        verify("OK\r\n");
    } else if (line == "Z") {
        flash("OK\r\n");
    } else if (line == "H") {
        reply("\r\nRESET\r\n");
        switchOff();
    } else {
        reply("?" + end);
    }
}

// The same "k" asks for a prompt, verifies right after a download, and
// resets otherwise (a reset of this loader is just a fresh prompt).
void VirtualInstrument::command5180C(const QByteArray &line)
{
    const QByteArray end = prompt(Family::F5180C);
    if (line.isEmpty()) {
        reply(end);
    } else if (line == "k" && m_verifyPending) {
        m_verifyPending = false;
        verify("OK");
    } else if (line == "k") {
        reply(end);
    } else if (line.startsWith("R ")) {
        if (!changeSpeed(line.mid(2)))
            reply("?" + end);
    } else if (line == "XZ") {
        startDownload();
    } else if (line == "B") {
        // A refused flash keeps the unit in command mode; with several units flash() has already
        // switched off, and this call repeats that.
        if (flash("OK : Reboot."))
            switchOff();
    } else {
        reply("?" + end);
    }
}

void VirtualInstrument::verify(const QByteArray &okText)
{
    if (!enter(Phase::Verify))
        return;
    // A fault knob fails even a good image; with verifyFault Err the reply is 'ERR' and m_verified
    // stays false.
    const bool ok = verifyPasses() && m_knobs.verifyFault == ReplyFault::None;
    {
        std::lock_guard lock(m_mutex);
        m_lastVerify = ok;
        m_verified = ok;
    }
    answer(ok, okText, m_knobs.verifyFault);
}

bool VirtualInstrument::flash(const QByteArray &okText)
{
    if (!enter(Phase::Flash))
        return false;
    bool ok;
    {
        std::lock_guard lock(m_mutex);
        // Flashing needs the last verify to have passed with no download or reset since; refused
        // flashes are not counted.
        ok = m_verified && m_knobs.flashFault == ReplyFault::None;
        m_lastFlash = ok;
        m_flashes += ok ? 1 : 0;
    }
    answer(ok, okText, m_knobs.flashFault);
    // On a line of units the operator cycles the power as asked and puts the
    // next unit in its place: a boot loader that waits for the beacons again.
    if (ok && m_knobs.units > 1)
        switchOff();
    return ok;
}

void VirtualInstrument::answer(bool ok, const QByteArray &okText, ReplyFault fault)
{
    // A silent unit takes the command and never answers it.
    if (!ok && fault == ReplyFault::Silent)
        return;
    // On the 47300C a passing verify sends 'OK\r\n' then '\r\n>'; a failure with fault None still
    // answers 'ERR'.
    reply((ok ? okText : faultReply(fault)) + prompt(m_knobs.family));
}

QByteArray VirtualInstrument::faultReply(ReplyFault fault) const
{
    return fault == ReplyFault::ErrLowercase ? QByteArrayLiteral("err") : QByteArrayLiteral("ERR");
}

bool VirtualInstrument::changeSpeed(const QByteArray &argument)
{
    bool ok = false;
    // 'R 19200' gives 19200; 'R fast', 'R 0' or a negative value is refused.
    const int speed = argument.trimmed().toInt(&ok);
    if (!ok || speed <= 0)
        return false;
    try {
        // On our own pseudo-terminal the line settings belong to the program;
        // only a device we attached to is ours to change.
        if (m_ownFd >= 0)
            setLineSpeed(m_ownFd, speed);
    } catch (const std::system_error &) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_speed = speed;
    return true;
}

void VirtualInstrument::startDownload()
{
    m_receiver = std::make_unique<XModemReceiver>(m_knobs.xmodem, Clock::now());
    std::lock_guard lock(m_mutex);
    m_state = InstrumentState::Receiving;
    m_verified = false;
    m_downloadComplete = false;
    m_image.clear();
}

void VirtualInstrument::endDownload()
{
    const bool completed = m_receiver->result() == XModemReceiver::Result::Completed;
    // Knobs that count blocks apply to one download only.
    m_knobs.xmodem.nakBlocks.clear();
    m_knobs.xmodem.cancelAtBlock = 0;
    m_knobs.xmodem.refuseAtBlock = 0;
    std::lock_guard lock(m_mutex);
    // The image is kept even when the transfer failed; rejections and duplicates add up over all
    // downloads.
    m_image = m_receiver->data();
    m_rejected += m_receiver->blocksRejected();
    m_duplicates += m_receiver->duplicates();
    m_downloadComplete = completed;
    if (completed)
        ++m_downloads;
    m_state = InstrumentState::Command;
    // Set whatever the outcome, so the 5180C's next 'k' verifies rather than prompts.
    m_verifyPending = true;
    m_receiver.reset();
}

bool VirtualInstrument::verifyPasses() const
{
    std::lock_guard lock(m_mutex);
    if (!m_downloadComplete)
        return false;
    if (!m_hasExpected)
        return true;
    // The last block was filled up with 0x1A; more than one block of fill
    // means the sender sent a block too many.
    const qsizetype fill = m_image.size() - m_expected.size();
    // With a 1000-byte expected image, a 1024-byte download passes only if its last 24 bytes are
    // all 0x1A; a shorter image makes fill negative.
    return fill >= 0 && fill < 1024 && m_image.startsWith(m_expected)
        && m_image.mid(m_expected.size()).count('\x1a') == fill;
}

void VirtualInstrument::reply(const QByteArray &bytes)
{
    if (bytes.isEmpty() || m_fd < 0)
        return;
    // Only fully written bytes reach m_sent; a failed or timed-out write is left out of the log.
    if (!writeAll(m_fd, bytes.constData(), size_t(bytes.size())))
        return;
    std::lock_guard lock(m_mutex);
    m_sent.append(bytes);
}

bool VirtualInstrument::enter(Phase phase)
{
    if (m_knobs.closeAt != phase)
        return true;
    vanish();
    return false;
}

void VirtualInstrument::closeAfter(const QByteArray &line)
{
    if (m_knobs.closeAfter && m_knobs.closeAfter->line == line && pause(m_knobs.closeAfter->delay))
        vanish();
}

void VirtualInstrument::vanish()
{
    {
        std::lock_guard lock(m_mutex);
        // Closed makes handle() ignore everything; with m_fd at -1 and no receiver, run() leaves
        // its loop and the thread ends.
        m_state = InstrumentState::Closed;
    }
    closeDevice();
    m_receiver.reset();
}

InstrumentState VirtualInstrument::state() const
{
    // Each observer reads under m_mutex and returns by value, so readers on other threads never
    // see a half-updated field.
    std::lock_guard lock(m_mutex);
    return m_state;
}

int VirtualInstrument::lineSpeed() const
{
    std::lock_guard lock(m_mutex);
    // The speed last accepted by changeSpeed, or 9600 after a reset, not one read back from the
    // device.
    return m_speed;
}

QByteArray VirtualInstrument::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

QByteArray VirtualInstrument::sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

QList<QByteArray> VirtualInstrument::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

QByteArray VirtualInstrument::image() const
{
    std::lock_guard lock(m_mutex);
    return m_image;
}

int VirtualInstrument::downloads() const
{
    std::lock_guard lock(m_mutex);
    return m_downloads;
}

int VirtualInstrument::blocksRejected() const
{
    std::lock_guard lock(m_mutex);
    return m_rejected;
}

int VirtualInstrument::duplicates() const
{
    std::lock_guard lock(m_mutex);
    return m_duplicates;
}

std::optional<bool> VirtualInstrument::lastVerify() const
{
    std::lock_guard lock(m_mutex);
    return m_lastVerify;
}

int VirtualInstrument::flashes() const
{
    std::lock_guard lock(m_mutex);
    return m_flashes;
}

std::optional<bool> VirtualInstrument::lastFlash() const
{
    std::lock_guard lock(m_mutex);
    return m_lastFlash;
}

} // namespace vx::sim
