#pragma once
// The main window over the upgrade sequence: the buttons and the port list
// drive the sequence, its signals set the widgets. The window holds what
// only a window has: the terminal pane, the lamps, the transfer status
// window and the settings components that remember its position, its port
// and its file.

#include "formstate.h"

#include "settings/componentstate.h"
#include "settings/formevents.h"
#include "settings/registrystore.h"
#include "ui/protocolstatus.h"
#include "ui/slcontroller.h"
#include "upgrade/upgradesequence.h"

#include <QWidget>

#include <memory>

namespace Ui {
class MainForm;
}

namespace vx {

class TInitCommForm;

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    UpgradeSequence Sequence;

    // --- components ---
    TApdProtocolStatus ProtocolStatus;
    TApdSLController LEDController;
    TOvcRegistryStore RegistryStore;
    TOvcFormState FormState;
    TOvcComponentState ComponentState;
    TFormEvents FormEvents;

    // --- wiring ---
    void SetInitCommForm(TInitCommForm *form);
    void SetOperatorPrompts(OperatorPrompts *prompts) { Sequence.SetOperatorPrompts(prompts); }
    // The port the command line names; its device shows as port 1's entry.
    void UseCommandLinePort(const QString &port);

    // Closes the window for a reason of the program's own (a signal), without
    // asking the operator first.
    void CloseFor(const QString &why);

    // --- handlers ---
    void LogoDblClick();
    void FormDestroy();

    // The status line and the operator's controls, for tests.
    QString StatusText() const;
    Ui::MainForm *Controls() const { return ui.get(); }
    TInitCommForm *LinkDialog() const { return InitCommForm; }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BindSequence();
    void SetupSettings();
    void ConnectControls();
    void ApplyControls(const ControlSet &controls);
    void ShowStatus(const QString &text);
    void SelectPortEntry(int position);
    bool StopForClose();

    std::unique_ptr<Ui::MainForm> ui;
    TInitCommForm *InitCommForm = nullptr;
    std::unique_ptr<OperatorPrompts> WindowPrompts;
    QString CloseReason; // why the window closes while a step is under way
    bool Destroyed = false;
    bool Shown = false;
};

} // namespace vx
