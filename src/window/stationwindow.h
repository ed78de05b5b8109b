#pragma once
// The station window: the operator picks ports and one image per family,
// and the console's station supervisor runs a batch child on each port;
// every port has a row with its device, family, status, transfer progress
// and result, and the end of a run shows the console's summary, which can
// be saved as a CSV report.

#include "formstate.h"

#include "console/stationsupervisor.h"
#include "settings/componentstate.h"
#include "settings/formevents.h"
#include "settings/registrystore.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace vx {

// What the command line gives the window; ports and images given there
// take the place of the remembered ones.
struct StationWindowSetup {
    QStringList ports;
    QStringList files;
    bool loop = false; // --loop given
    QString log;       // the record file of every run, empty for none
};

struct StationControls {
    QListWidget *Ports = nullptr;   // checkable; the item's data is the port as the station names it
    QPushButton *Refresh = nullptr; // reads the ports and their holders again
    QLineEdit *Images[2] = {};      // Series 47300C, Series 5180C
    QToolButton *Browse[2] = {};
    QCheckBox *Loop = nullptr;
    QPushButton *Start = nullptr;
    QPushButton *Stop = nullptr;
    QPushButton *SaveReport = nullptr;
    QTableWidget *Rows = nullptr;
    QPlainTextEdit *Summary = nullptr;
    QLabel *Status = nullptr;
};

class StationWindow : public QWidget {
    Q_OBJECT
public:
    enum Column { PortColumn, DeviceColumn, FamilyColumn, StatusColumn, ProgressColumn, ResultColumn,
                  FlashedColumn, FailedColumn, ColumnCount };

    explicit StationWindow(const StationWindowSetup &setup, QWidget *parent = nullptr);
    // "Vantorix Upgrade Station"
    static QString Title();
    ~StationWindow() override;

    TOvcRegistryStore RegistryStore;
    TOvcFormState FormState;
    TOvcComponentState ComponentState;
    TFormEvents FormEvents;

    // What the children run; empty for this program (tests run the built one).
    void SetChildProgram(const QString &program) { ChildProgram = program; }
    // Closes the window for a reason of the program's own (a signal): the run
    // ends as after Stop twice, the children are waited for, then it closes.
    void CloseFor(const QString &how);

    void StartRun();
    void StopRun();
    // The last run's report as CSV; false with the reason when it cannot be written.
    bool SaveReportTo(const QString &path, QString *error) const;

    const StationControls &Controls() const { return ui; }
    // The run under way or the last one, null before the first.
    const StationSupervisor *Supervisor() const { return Run.get(); }
    bool Running() const { return Run && Run->running(); }

signals:
    void runEnded();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildControls();
    void SetupSettings();
    void FitIntoScreen();
    void FillPortList(const QStringList &checked);
    void RefreshPorts();
    QStringList CheckedPorts() const;
    void SetCheckedPorts(const QStringList &ports);
    void PlaceImages(const QStringList &files);
    void ChooseImage(int family);
    void SetRunning(bool running);
    void ShowRows();
    int ProgressWidth() const;
    static QString ProgressText(qint64 bytes, qint64 total, double rate);
    void SetCell(int row, int column, const QString &text);
    void TakeEntry(int index, const QJsonObject &entry);
    void ShowUnitEnded(int index, const UnitResult &result);
    void RunFinished();
    static QString EndText(const QList<StationPort> &ports, bool loop);
    void SaveReport();
    void Warn(const QString &text);

    StationControls ui;
    StationWindowSetup Setup;
    QString ChildProgram;
    std::unique_ptr<StationSupervisor> Run;
    QString CloseRequest; // how the window was asked to close while a run went on
    bool Destroyed = false;
};

} // namespace vx
