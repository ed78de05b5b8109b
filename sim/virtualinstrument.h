#pragma once
// A virtual instrument: the boot loader of either family on a serial line,
// with knobs that make it misbehave the way real units and cables do. It
// runs on its own thread; everything it received and sent is kept for
// tests to read.

#include "xmodemreceiver.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vx::sim {

class Pty;

enum class Family { F47300C, F5180C };
enum class Phase { LinkWait, Negotiation, Transfer, Verify, Flash };
enum class ReplyFault { None, Err, ErrLowercase, Silent };

struct InstrumentKnobs {
    Family family = Family::F47300C;
    int beaconsToSwitchOn = 3;             // "*" received while off before the banner
    bool silentAfterBanner = false;        // never answers once the banner is out
    ReplyFault verifyFault = ReplyFault::None;
    ReplyFault flashFault = ReplyFault::None;
    QByteArray noiseBeforeBanner;
    std::chrono::milliseconds bannerByteGap {0};  // >0: banner sent byte by byte
    std::optional<Phase> closeAt;          // the device vanishes on entering this phase
    // The device vanishes this long after the command line `line`, once
    // the command has taken effect; an empty line stands for the banner.
    struct CloseAfter {
        QByteArray line;
        std::chrono::milliseconds delay;
    };
    std::optional<CloseAfter> closeAfter;
    int units = 1;                         // >1: a confirmed flash brings the next unit, off, until this many
    ReceiverKnobs xmodem;
};

enum class InstrumentState { Off, Command, Receiving, Closed };

class VirtualInstrument {
public:
    explicit VirtualInstrument(const InstrumentKnobs &knobs);
    ~VirtualInstrument();
    VirtualInstrument(const VirtualInstrument &) = delete;
    VirtualInstrument &operator=(const VirtualInstrument &) = delete;

    // The image a verify compares against; without one, any completed
    // download verifies.
    void setExpectedImage(const QByteArray &image);

    // On a pseudo-terminal of its own; devicePath() is the end to open.
    void start();  // throws std::system_error
    // On an existing terminal device, for example one end of the link
    // emulator; speed changes are then applied to that device.
    void start(const std::string &device);  // throws std::system_error
    void stop();
    std::string devicePath() const { return m_path; }

    // --- observations, safe from any thread ---
    InstrumentState state() const;
    int lineSpeed() const;                // speed the unit believes it runs at
    QByteArray received() const;          // every byte, in order
    QByteArray sent() const;              // every byte, in order
    QList<QByteArray> commands() const;   // command lines, with their "\r"
    QByteArray image() const;             // data of the last download, fill included
    int downloads() const;                // downloads completed (EOT acknowledged)
    int flashes() const;                  // flashes confirmed
    int blocksRejected() const;           // NAKs given for blocks, all downloads
    int duplicates() const;
    std::optional<bool> lastVerify() const;
    std::optional<bool> lastFlash() const;

private:
    void run();
    void handle(char byte);
    void whileOff(char byte);
    void inCommand(char byte);
    void command(const QByteArray &line);
    void command47300C(const QByteArray &line);
    void command5180C(const QByteArray &line);
    void switchOn();
    void switchOff();
    bool noUnitLeft() const;  // every unit of a line has been flashed
    bool changeSpeed(const QByteArray &argument);
    void startDownload();
    void endDownload();
    // Answer okText or the refusal, then the family's line end.
    void verify(const QByteArray &okText);
    bool flash(const QByteArray &okText);  // true when flashed
    void answer(bool ok, const QByteArray &okText, ReplyFault fault);
    bool verifyPasses() const;
    QByteArray faultReply(ReplyFault fault) const;
    void reply(const QByteArray &bytes);
    bool enter(Phase phase);  // false when the device closed on entering it
    void closeAfter(const QByteArray &line); // vanishes when closeAfter names `line`
    void vanish();
    void closeDevice();
    bool pause(std::chrono::milliseconds time);  // false when stopping

    InstrumentKnobs m_knobs;
    QByteArray m_expected;
    bool m_hasExpected = false;
    std::unique_ptr<Pty> m_pty;
    int m_fd = -1;
    int m_ownFd = -1;  // attached device we opened
    std::string m_path;
    int m_wakeFd = -1;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;

    // Thread-only state.
    int m_beacons = 0;
    bool m_announced = false;  // banner out since the last switch-on
    int m_linesSinceBanner = 0;
    bool m_verifyPending = false;  // 5180C: the next "k" verifies
    QByteArray m_line;
    std::unique_ptr<XModemReceiver> m_receiver;

    // Shared with observers.
    mutable std::mutex m_mutex;
    InstrumentState m_state = InstrumentState::Off;
    int m_speed = 9600;
    QByteArray m_received, m_sent, m_image;
    QList<QByteArray> m_commands;
    int m_downloads = 0, m_rejected = 0, m_duplicates = 0, m_flashes = 0;
    bool m_downloadComplete = false;
    std::optional<bool> m_lastVerify, m_lastFlash;
    bool m_verified = false;
};

} // namespace vx::sim
