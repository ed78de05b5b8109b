#pragma once
// The window's session record: with a log file named, every one-click
// upgrade is written to it as a start entry, what happened, and a result.

#include "upgrade/sessionrecord.h"

#include <QObject>
#include <QString>

namespace vx {

class UpgradeSequence;

class WindowRecord : public QObject {
public:
    // Does nothing without a file; a file that cannot be opened is shown as
    // an error and nothing is recorded.
    WindowRecord(UpgradeSequence &sequence, const QString &logFile);

private:
    void started();
    void ended();

    UpgradeSequence &m_sequence;
    SessionRecord m_record;
    JsonLineWriter m_log;
    QString m_step;     // the furthest step of the running upgrade
    QString m_family;
    QString m_lastText;
    QString m_stopReason; // why the upgrade was stopped from outside, if it was
    bool m_flashed = false;
};

} // namespace vx
