#pragma once
// The upgrade itself, with no window: it owns the port, the six response
// matchers, the transfer front and the timers, holds the few flags that say
// how far an upgrade has come, and runs the handlers of the link start, the
// download, the checksum verification, the flash and the one-click sequence.
// The window, the console and the tests drive it through plain calls and
// follow it through its signals; it asks the operator through
// OperatorPrompts and shows the wait for the unit through a LinkWait.
// All of its code runs on the user-interface thread; handlers run nested
// inside each other's waits and coordinate through the flags only.

#include "deviceparms.h"
#include "familyrule.h"
#include "linkwait.h"
#include "operatorprompts.h"

#include "link/comport.h"
#include "link/datapacket.h"
#include "settings/inifilestore.h"
#include "transfer/protocol.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <functional>

namespace vx {

// What a transfer came to, as its finish reports it.
struct TransferSummary {
    int code = 0;          // the finish code, 0 when the file went through
    QString text;          // the finish code's text
    qint64 bytes = 0;      // acknowledged by the unit
    qint32 blocks = 0;     // acknowledged by the unit
    qint32 resent = 0;     // copies of blocks sent again
    qint32 fallbackBlock = 0; // where 128-byte blocks began; 0: they did not
    double seconds = 0;    // from the unit's first request to the finish
};

// Which of the operator's actions are open now.
struct ControlSet {
    bool portList = false;
    bool linkStart = false;
    bool download = false;
    bool flash = false;
    bool reset = false;
    bool oneClick = false;
    bool operator==(const ControlSet &other) const = default;
};

class UpgradeSequence : public QObject {
    Q_OBJECT
public:
    explicit UpgradeSequence(QObject *parent = nullptr);
    ~UpgradeSequence() override;

    // The control sets the operator gets in each state.
    static constexpr ControlSet kIdleControls{true, true, false, false, false, true};
    static constexpr ControlSet kBusyControls{};
    static constexpr ControlSet kLinkedControls{true, true, true, false, true, true};
    static constexpr ControlSet kReadyControls{true, true, true, true, true, true};

    // --- state ---
    bool Linked = false;
    bool TransferFailed = false;
    bool ChecksumPassed = false;
    bool Expert = false;
    quint8 Stage = 0;
    bool LinkAbandoned = false;
    QString FirmwareFile;
    QString SuccessText;
    QString ErrorText;
    CDeviceParms Profile;

    // Captions the transfer display alternates while the unit has not
    // started the transfer.
    std::array<QString, 2> WaitCaptions = {QStringLiteral("Please Wait..."),
                                           QStringLiteral("Unit may take up to 60 seconds to begin transfer...")};
    int WaitCaptionIndex = 0;

    // --- components ---
    TApdComPort ComPort;
    TApdDataPacket Ack47300C;
    TApdDataPacket PromptData;
    TApdDataPacket OKAck;
    TApdDataPacket ErrMsg;
    TApdDataPacket OKDblNewline;
    TApdDataPacket Ack5180C;
    TApdProtocol DownloadProtocol;
    QTimer InitTimer;
    QTimer StatusTimer;
    TOpenDialog FileOpenDlg;
    TOvcIniFileStore IniFile;
    // Which unit may be sent which image.
    FamilyRule Family;

    // --- wiring ---
    void SetOperatorPrompts(OperatorPrompts *prompts) { Prompts = prompts; }
    void SetLinkWait(LinkWait *wait);
    // Bounds the waits for the unit's replies to verify and flash (0: wait for
    // ever).
    void SetReplyTimeoutTicks(qint32 ticks) { ReplyTimeoutTicks = ticks; }
    // Bounds the negotiation's wait for each prompt after a banner.
    void SetNegotiationTimeoutTicks(qint32 ticks) { NegotiationTimeoutTicks = ticks; }
    // A port named on the command line, a number or a device path (which
    // port 1 then stands for): used for this run, while the remembered port
    // stays as it was unless the operator picks one in the port list.
    void UseCommandLinePort(const QString &port);
    // The port number to remember between runs.
    int RememberedPort() const { return RememberedComNumber >= 0 ? RememberedComNumber : ComPort.comNumber(); }
    // The maker's web address, from the ini file.
    QString WebAddress() const { return WebAddressValue; }

    // --- driven by the window's controls, the console and tests ---
    // Each runs its handler at the boundary: a failure is shown and
    // reported by `handlerFailed`, never thrown.
    void OneClick();
    void LinkStart();
    void Download();
    void Flash();
    void Reset();
    // The operator chose entry `position` of the port list (-1: none).
    void ChoosePort(int position);
    // The operator aborted the wait for the unit's banner.
    void AbortLinkWait();
    // Cancels a running transfer; its finish reports it.
    void CancelTransfer();
    // The upgrade is stopped from outside (the window closes, the program
    // is asked to end) for the reason `why`, told by `stopped`; a running
    // transfer is cancelled and its finish follows.
    void Stop(const QString &why);
    // Stops the timers and closes the port, for good.
    void Shutdown();

    // --- operations ---
    void SetIdleState();
    void SetBusyState();
    void SetLinkedState();
    void SetReadyState();
    bool StartLink();
    bool DownloadFile();
    void VerifyChecksum();
    void ProgramFlash();
    QString RebootAdvice() const;

    // --- handlers ---
    void InitCommBtnClick();
    void InitTimerTick();
    void Ack47300CPacket();
    void Ack5180CPacket();
    void PromptDataPacket();
    void PromptDataTimeout();
    void DownloadBtnClick();
    void StatusTimerTick();
    void DownloadProtocolProtocolError(int errorCode);
    void DownloadProtocolProtocolFinish(int errorCode);
    void OKAckPacket();
    void ErrMsgPacket();
    void FlashBtnClick();
    void ResetBtnClick();
    void OneClickBtnClick();
    void ComPortSelectChange(int position);

    // The status line, the open controls, and whether an upgrade runs.
    QString StatusText() const { return Status; }
    ControlSet Controls() const { return Enabled; }
    bool UpgradeRunning() const { return Running; }
    // Whether a step waits for the unit: the one-click sequence, a transfer,
    // or a verify or flash reply.
    bool Busy() const { return Running || DownloadProtocol.InProgress() || ReplyTimer.isActive(); }
    // The devices the ini file maps port numbers to, with port 1 the device
    // the command line names, when it names one.
    QMap<int, QString> MappedDevices() const;
    // "COM n" for a numbered port, the device's path for one given as a path.
    QString PortText() const;
    // The image given up front that the linked unit gets, chosen by its
    // family at the link (see FamilyRule::images); empty before the link and
    // when the operator chooses the image.
    QString ImageForUnit() const { return UnitImage; }

signals:
    void statusChanged(const QString &text);
    void controlsChanged(const vx::ControlSet &controls);
    // The port the sequence opened, by its number (the port list shows it).
    void portChanged(int comNumber);
    // Whether the terminal sends the operator's keys, and echoes them itself.
    void terminalActiveChanged(bool active);
    void halfDuplexChanged(bool halfDuplex);
    // The transfer display's caption.
    void transferCaptionChanged(const QString &caption);
    // The one-click sequence began, and ended: by `flashCompleted` once the
    // flash command is out, otherwise when the sequence gives up.
    void upgradeStarted();
    void upgradeEnded();
    // A banner named the unit's family; the negotiation begins.
    void unitRecognised(const QString &family);
    // The unit answered at its fast speed.
    void linked(const QString &family, qint32 baud);
    void transferStarted(const QString &file);
    void transferFinished(const vx::TransferSummary &summary);
    // The unit's answer to the checksum verification (false also when none came).
    void verified(bool passed);
    // The one-click sequence's flash ended: confirmed or rejected.
    void flashCompleted(bool confirmed);
    // The open device stopped working (`reason`: the system's words); the
    // sequence has gone idle, and its status tells the operator next.
    void deviceLost(const QString &reason);
    // A handler ended because of an exception (shown already).
    void handlerFailed(const QString &text);
    // The upgrade was stopped from outside, and why.
    void stopped(const QString &why);
    // The port could not be opened; the exception with `text` follows.
    void openFailed(const QString &text);
    // The linked unit gets no image, and why: the family rule (`byFamily`:
    // --family, or the operator refusing the other family's image), a
    // cancelled file dialog or an empty file.
    void downloadWithheld(const QString &why, bool byFamily);

private:
    void SetupMatchers();
    void SetupProtocol();
    void SetupTimers();
    void SetControls(const ControlSet &controls);
    void ShowStatus(const QString &text);
    void SetTerminalActive(bool active);
    void Send(const QByteArray &bytes);
    bool SendStepCommand(const QByteArray &command, const QString &failure);
    void EndStepUnconfirmed(const QString &text);
    void CancelLinkStart();
    void BannerRecognised(qint8 deviceIndex, bool halfDuplex, const QString &extension, TApdDataPacket &otherBanner);
    void SendOpeningCommand(const QByteArray &command);
    bool UnitAcceptable();
    bool ChooseImage();
    bool ImageAcceptable(const QString &image);
    static QString FamilyFilter(int family);
    bool PauseInLink(qint32 ticks);
    void StartNegotiationTimer();
    void StartReplyTimer(const QString &awaited);
    void StopWaitTimers();
    void DeviceLost(const QString &reason);
    void RefusalTimerTick();
    bool RefusalStands() const;
    QString TransferFailureText(int errorCode) const;
    void EndFlash(bool confirmed);
    void EndUpgrade();
    TransferSummary TransferSummaryOf(int errorCode) const;
    void RunHandler(const std::function<void()> &handler);

    // Used when nobody shows the wait: the operator cannot abort it.
    class SilentLinkWait : public LinkWait {
    public:
        void ShowWait() override { Aborted = false; }
        void HideWait() override {}
    };

    OperatorPrompts *Prompts = nullptr;
    SilentLinkWait NoLinkWait;
    LinkWait *Wait = &NoLinkWait;
    QString WebAddressValue;
    QString Status;
    ControlSet Enabled = kIdleControls;
    bool BannerSeen = false;       // a banner arrived since the last link start
    bool ErrorEventSeen = false;   // the running transfer raised its error event
    quint32 Verifications = 0;     // checksum verifications begun
    quint32 LinkAttempts = 0;      // link starts so far
    QTimer NegotiationTimer;       // bounds the wait for a prompt after a banner
    QTimer ReplyTimer;             // bounds the wait for verify/flash replies
    QTimer RefusalTimer;           // a unit that refused the transfer gets this long to go on
    bool UnitRefused = false;      // the unit answered the running transfer with an error reply
    bool CancelledForRefusal = false; // the sequence cancelled the transfer for that reply
    qint32 BytesAtRefusal = 0;
    QString AwaitedReply;
    QString LostText; // why the device went away, once it did
    QString UnitImage; // the image given up front for the linked unit
    int RememberedComNumber = -1; // kept instead of a command-line port; -1: none
    QString CommandLineDevice;    // the device port 1 stands for, when the command line named one
    qint32 ReplyTimeoutTicks = 1092; // 60 s
    qint32 NegotiationTimeoutTicks = 182; // 10 s
    bool Running = false;          // between upgradeStarted and upgradeEnded
};

} // namespace vx
