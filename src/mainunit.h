#pragma once
// The main window and upgrade controller. It owns the port, the six response
// matchers, the transfer, the timers, the terminal pane, the lamps and the
// settings components, and holds the few flags that say how far an upgrade
// has come. All of its code runs on the user-interface thread; handlers run
// nested inside each other's waits and coordinate through the flags only.

#include "deviceparms.h"
#include "operatorprompts.h"

#include "link/comport.h"
#include "link/datapacket.h"
#include "settings/componentstate.h"
#include "settings/formevents.h"
#include "settings/formstate.h"
#include "settings/inifilestore.h"
#include "settings/registrystore.h"
#include "transfer/protocol.h"
#include "ui/protocolstatus.h"
#include "ui/slcontroller.h"

#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>

namespace Ui {
class MainForm;
}

namespace vx {

class TInitCommForm;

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

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // --- controller state ---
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

    // Captions the transfer status window alternates while the unit has not
    // started the transfer; one pair for the whole program.
    static std::array<QString, 2> WaitCaptions;
    static int WaitCaptionIndex;

    // --- components ---
    TApdComPort ComPort;
    TApdDataPacket Ack47300C;
    TApdDataPacket PromptData;
    TApdDataPacket OKAck;
    TApdDataPacket ErrMsg;
    TApdDataPacket OKDblNewline;
    TApdDataPacket Ack5180C;
    TApdProtocol DownloadProtocol;
    TApdProtocolStatus ProtocolStatus;
    TApdSLController LEDController;
    QTimer InitTimer;
    QTimer StatusTimer;
    TOpenDialog FileOpenDlg;
    TOvcRegistryStore RegistryStore;
    TOvcIniFileStore IniFile;
    TOvcFormState FormState;
    TOvcComponentState ComponentState;
    TFormEvents FormEvents;

    // --- wiring ---
    void SetInitCommForm(TInitCommForm *form) { InitCommForm = form; }
    void SetOperatorPrompts(OperatorPrompts *prompts) { Prompts = prompts; }
    // Bounds the waits for the unit's replies to verify and flash (0: wait for
    // ever).
    void SetReplyTimeoutTicks(qint32 ticks) { ReplyTimeoutTicks = ticks; }
    // Bounds the negotiation's wait for each prompt after a banner.
    void SetNegotiationTimeoutTicks(qint32 ticks) { NegotiationTimeoutTicks = ticks; }
    // A port named on the command line, a number or a device path (which
    // port 1 then stands for): used for this run, while the remembered port
    // stays as it was unless the operator picks one in the port list.
    void UseCommandLinePort(const QString &port);
    // The maker's web address the logo opens.
    QString WebAddress() const { return WebAddressValue; }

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
    void ComPortSelectChange();
    void LogoDblClick();
    void FormDestroy();

    // The status line and the operator's controls, for the handlers and tests.
    QString StatusText() const;
    void ShowStatus(const QString &text);
    Ui::MainForm *Controls() const { return ui.get(); }
    TInitCommForm *LinkDialog() const { return InitCommForm; }

signals:
    void statusChanged(const QString &text);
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
    // The open device stopped working; the controller has gone idle.
    void deviceLost(const QString &reason);
    // A handler ended because of an exception (shown already).
    void handlerFailed(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void SetupMatchers();
    void SetupProtocol();
    void SetupSettings();
    void ConnectControls();
    void SetControls(bool port, bool init, bool download, bool flash, bool reset, bool oneClick);
    void SelectPortEntry(int position);
    void SetTerminalActive(bool active);
    void Send(const QByteArray &bytes);
    bool SendStepCommand(const QByteArray &command, const QString &failure);
    void EndStepUnconfirmed(const QString &text);
    void CancelLinkStart();
    void BannerRecognised(qint8 deviceIndex, bool halfDuplex, const QString &extension, TApdDataPacket &otherBanner);
    void SendOpeningCommand(const QByteArray &command);
    void StartNegotiationTimer();
    void StartReplyTimer(const QString &awaited);
    void StopWaitTimers();
    void DeviceLost(const QString &reason);
    void EndFlash(bool confirmed);
    void EndUpgrade();
    TransferSummary TransferSummaryOf(int errorCode) const;
    void RunHandler(const std::function<void()> &handler);
    QString PortText() const;

    std::unique_ptr<Ui::MainForm> ui;
    TInitCommForm *InitCommForm = nullptr;
    OperatorPrompts *Prompts = nullptr;
    std::unique_ptr<OperatorPrompts> WindowPrompts;
    QString WebAddressValue;
    bool BannerSeen = false;       // a banner arrived since the last link start
    bool ErrorEventSeen = false;   // the running transfer raised its error event
    quint32 Verifications = 0;     // checksum verifications begun
    QTimer NegotiationTimer;       // bounds the wait for a prompt after a banner
    QTimer ReplyTimer;             // bounds the wait for verify/flash replies
    QString AwaitedReply;
    QString LostText; // why the device went away, once it did
    int RememberedComNumber = -1; // kept instead of a command-line port; -1: none
    qint32 ReplyTimeoutTicks = 1092; // 60 s
    qint32 NegotiationTimeoutTicks = 182; // 10 s
    bool UpgradeRunning = false;   // between upgradeStarted and upgradeEnded
    bool Destroyed = false;
    bool Shown = false;
};

} // namespace vx
