#pragma once
// Station mode: several ports upgraded at once, and in loop mode one unit
// after another on each. A supervisor starts one batch run of this program
// per port as a child process, reads the JSON lines the child prints, and
// shows every port together; a child that dies fails only its own port.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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
};

// How one unit on one port ended.
struct UnitResult {
    bool flashed = false;
    QString step;   // empty when flashed
    QString text;   // why it failed
    QString family; // empty while unknown
    double seconds = 0;
    bool counted = true; // false: the run was ended before a unit came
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
    // (it crashed, was killed, or could not start). `noUnitIfWaiting`: the
    // operator ended the run, and a port still waiting for its unit had none.
    UnitResult endUnit(const QString &death, double seconds, bool noUnitIfWaiting);

    bool linked() const { return m_linked; }
    // What the port's console line says now, without the label.
    QString state() const { return m_state; }
    QString family() const { return m_family; }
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
    std::optional<QJsonObject> m_result; // the child's result entry
    QString m_lastError;
    QList<UnitResult> m_results;
};

// The table printed at the end: one row per port with its family, its
// result and its seconds; in loop mode the units flashed and failed instead.
QStringList SummaryTable(const QList<StationPort> &ports, bool loop);
// The same as the last JSON line.
QJsonObject SummaryEntry(const QList<StationPort> &ports, bool loop, int exitCode);
// 0 when every port flashed (in loop mode: no unit failed), 1 otherwise.
int StationExitCode(const QList<StationPort> &ports, bool loop);

// Checks the options; the usage error's text, empty when they are sound.
QString StationUsageError(const StationOptions &options);

// Runs the station with the application created; returns the exit code.
int RunStation(const StationOptions &options);

} // namespace vx
