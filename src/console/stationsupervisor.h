#pragma once
// Station mode's supervisor: several ports upgraded at once, and in loop
// mode one unit after another on each. It starts one batch run of this
// program per port as a child process, reads the JSON lines the child
// prints and keeps what each port's children have said; a child that dies
// fails only its own port. It prints nothing: the console station and the
// station window show what it reports.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace vx {

struct StationOptions {
    QStringList ports;          // as the operator named them
    QStringList files;          // the firmware image, or one per family
    bool assumeYes = false;
    QString linkTimeout;        // seconds, empty when not given
    bool loop = false;          // each port goes on with the next unit
    bool json = false;          // our own output as JSON lines
    bool trace = false;         // show the children's wire entries
    QString log;                // one record file for every unit, empty for none
    QStringList childArguments; // other options every child gets as they are
    QString usageError;         // what the command line got wrong, found while reading it
    QString program;            // what the children run; empty for this program
};

// How one unit on one port ended.
struct UnitResult {
    bool flashed = false;
    QString step;   // empty when flashed
    QString text;   // why it failed
    QString family; // empty while unknown
    QString image;  // the image the child sent or was to send, with its SHA-256
    QString sha256;
    double seconds = 0;
    bool counted = true; // false: in loop mode, the child ended before a unit came
};

// One port: what its children have said so far and how its units ended.
class StationPort {
public:
    explicit StationPort(const QString &port);

    // "COM 3" for a port number, the device path as given otherwise.
    static QString labelFor(const QString &port);
    QString port() const { return m_port; }
    QString label() const { return m_label; }

    // A child starts on the next unit; units are counted from 1.
    void beginUnit();
    int unit() const { return m_unit; }
    // One of the child's entries.
    void take(const QJsonObject &entry);
    // The child ended. `death` says how it ended when it printed no result
    // (it crashed, was killed, or could not start). In `loop` mode a child
    // that ended before its unit came ended a wait, not a unit.
    UnitResult endUnit(const QString &death, double seconds, bool loop);
    // In loop mode: the port has no next child, for the reason given.
    void leaveLoop(const QString &why);
    QString leftLoop() const { return m_leftLoop; }

    bool linked() const { return m_linked; }
    // The unit answered its banner (its family is known).
    bool unitCame() const { return m_linked || !m_family.isEmpty(); }
    // What the port's console line says now, without the label.
    QString state() const { return m_state; }
    QString family() const { return m_family; }
    // The transfer's bytes so far and in all; 0 of 0 before it starts.
    qint64 bytes() const { return m_bytes; }
    qint64 total() const { return m_total; }
    double rate() const { return m_rate; }
    const QList<UnitResult> &results() const { return m_results; }
    int flashed() const;
    int failed() const;

private:
    QString m_port;
    QString m_label;
    int m_unit = 0;
    bool m_linked = false;
    QString m_family;
    QString m_state;
    QString m_image;
    QString m_sha256;
    qint64 m_bytes = 0;
    qint64 m_total = 0;
    double m_rate = 0;
    std::optional<QJsonObject> m_result; // the child's result entry
    QString m_lastError;
    QString m_leftLoop;
    QList<UnitResult> m_results;
};

// An entry of the station's own: its time and the seconds since it started.
QJsonObject StampedEntry(QJsonObject entry, qint64 elapsedMs);
// "Upgrade stopped during the download: ...", or the step and why.
QString UnitFailureText(const UnitResult &result);

// The table printed at the end: one row per port with its family, its
// result and its seconds; in loop mode the units flashed and failed instead.
QStringList SummaryTable(const QList<StationPort> &ports, bool loop);
// The same as CSV for a spreadsheet, a row per port with its last unit:
// port, device, family, image, SHA-256, seconds, result, units flashed and
// failed.
QString SummaryCsv(const QList<StationPort> &ports);
// The same as the last JSON line; in loop mode a port that left the loop
// has why in `left`.
QJsonObject SummaryEntry(const QList<StationPort> &ports, bool loop, int exitCode);
// 0 when every port flashed (in loop mode: no unit failed and no port left
// the loop), 1 otherwise.
int StationExitCode(const QList<StationPort> &ports, bool loop);

// Checks the options; the usage error's text, empty when they are sound.
QString StationUsageError(const StationOptions &options);
// The device a port names: the ini file's for a port number, and the file a
// link leads to, so that one device under two names is found.
QString StationDevice(const QString &port);

// One run: every port's children from start to the end of the last one.
class StationSupervisor : public QObject {
    Q_OBJECT
public:
    explicit StationSupervisor(const StationOptions &options, QObject *parent = nullptr);
    // Whatever way the run ends, no child outlives it.
    ~StationSupervisor() override;

    // Opens the record file, if any, and starts a child per port; false,
    // with the reason, when the record file cannot be opened.
    bool start(QString *error);
    // A request to end the run ("Ctrl+C", "SIGTERM", "SIGHUP", or "Stop",
    // the operator's in the window; anything else reaches the children as
    // Ctrl+C). The first one passes to every child,
    // or, where it lets the units under way finish (by default in loop mode
    // only), to those still waiting for their unit; any further one passes
    // to every child.
    void interrupt(const QString &how);
    void setFirstLetsUnitsFinish(bool on) { m_firstLetsUnitsFinish = on; }
    int interrupts() const { return m_interrupts; }
    bool running() const;

    const StationOptions &options() const { return m_options; }
    const QList<StationPort> &ports() const { return m_ports; }
    // An entry of the supervisor's own, stamped with the time and the seconds
    // since the start, written to the record; returned as written.
    QJsonObject recordOwn(QJsonObject entry);

signals:
    // A port's child starts on its next unit.
    void unitStarted(int index);
    // A child's entry, with its port (and unit in loop mode), as recorded;
    // the port's state has taken it.
    void entryTaken(int index, const QJsonObject &entry);
    void unitEnded(int index, const UnitResult &result);
    // Emitted before the children hear of it; `letsUnitsFinish` says
    // whether the units under way go on.
    void interrupted(const QString &how, bool letsUnitsFinish);
    // The last child has ended.
    void runEnded();

private:
    struct Child;

    void startChild(int index);
    void read(int index);
    void take(int index, QJsonObject entry);
    void ended(int index, const QString &death);
    void endIfDone();
    QStringList childArguments(const QString &port) const;
    void pass(int index, QJsonObject entry);
    void writeLog(const QJsonObject &entry);

    const StationOptions m_options;
    QList<StationPort> m_ports;
    std::vector<std::unique_ptr<Child>> m_children;
    QElapsedTimer m_clock;
    QFile m_log;
    int m_interrupts = 0;
    bool m_firstLetsUnitsFinish;
    QString m_interruptedBy; // the last request's name, for the children that hear it late
};

} // namespace vx
