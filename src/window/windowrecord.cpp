/*
 * Writes a JSON-lines log of each one-click upgrade started from the window. Only when the log
 * file opens does the constructor feed the sequence's events into a SessionRecord, whose every
 * entry goes straight to the writer. It also tracks the furthest step reached, the unit's family,
 * the last status or failure text, and the first stop reason. started resets that state and adds
 * the start entry; ended calls drainWire and then adds a result entry built from the tracked
 * state.
 */
#include "windowrecord.h"

#include "upgrade/upgradesequence.h"

#include "core/apdexception.h"

#include <QJsonObject>

namespace vx {

WindowRecord::WindowRecord(UpgradeSequence &sequence, const QString &logFile)
    : m_sequence(sequence)
{
    // Without a file no connections are made, so started and ended never run and nothing is
    // written.
    if (logFile.isEmpty())
        return;
    QString why;
    if (!m_log.open(logFile, &why)) {
        showException(QStringLiteral("Cannot open the log file %1: %2").arg(logFile, why));
        return;
    }
    m_record.observe(sequence);
    connect(&m_record, &SessionRecord::entryAdded, this, [this](const QJsonObject &entry) { m_log.write(entry); });
    connect(&sequence, &UpgradeSequence::upgradeStarted, this, &WindowRecord::started);
    connect(&sequence, &UpgradeSequence::upgradeEnded, this, &WindowRecord::ended);
    connect(&sequence, &UpgradeSequence::statusChanged, this, [this](const QString &text) { m_lastText = text; });
    connect(&sequence, &UpgradeSequence::handlerFailed, this, [this](const QString &text) { m_lastText = text; });
    // Only the first stop reason counts until started clears it; in the result it takes precedence
    // over the last status text.
    connect(&sequence, &UpgradeSequence::stopped, this, [this](const QString &why) {
        if (m_stopReason.isEmpty())
            m_stopReason = why;
    });
    connect(&sequence, &UpgradeSequence::openFailed, this, [this](const QString &text) { m_lastText = text; });
    // A refusal by the family rule is the negotiation's end, as in batch runs.
    connect(&sequence, &UpgradeSequence::downloadWithheld, this, [this](const QString &why, bool byFamily) {
        if (m_stopReason.isEmpty())
            m_stopReason = why;
        // Only a refusal by the family rule moves the step; any other refusal leaves the step
        // where it was.
        if (byFamily)
            m_step = QStringLiteral("negotiation");
    });
    // The step advances link, negotiation, transfer, verify, flash. A failed result names the step
    // reached, so a rejected checksum reports "verify".
    connect(&sequence, &UpgradeSequence::unitRecognised, this, [this](const QString &family) {
        m_family = family;
        m_step = QStringLiteral("negotiation");
    });
    connect(&sequence, &UpgradeSequence::linked, this, [this] { m_step = QStringLiteral("transfer"); });
    connect(&sequence, &UpgradeSequence::transferStarted, this, [this](const QString &file) {
        // The window's image is chosen once the link is up.
        m_record.add(QStringLiteral("image"), ImageFields(file, DigestImage(file)));
    });
    connect(&sequence, &UpgradeSequence::transferFinished, this, [this](const TransferSummary &summary) {
        // A nonzero transfer code leaves the step at "transfer".
        if (summary.code == 0)
            m_step = QStringLiteral("verify");
    });
    connect(&sequence, &UpgradeSequence::verified, this, [this](bool passed) {
        if (passed)
            m_step = QStringLiteral("flash");
    });
    connect(&sequence, &UpgradeSequence::flashCompleted, this, [this](bool confirmed) { m_flashed = confirmed; });
}

void WindowRecord::started()
{
    m_step = QStringLiteral("link");
    m_family.clear();
    m_lastText.clear();
    m_stopReason.clear();
    m_flashed = false;
    QJsonObject start = SessionIdentity();
    const QString path = m_sequence.ComPort.devicePath();
    // The port is recorded as the device path, or as the COM number when there is no path.
    start.insert(QStringLiteral("port"), path.isEmpty() ? QString::number(m_sequence.ComPort.comNumber()) : path);
    start.insert(QStringLiteral("device"), m_sequence.ComPort.portName());
    // The start entry leaves the image null; the image entry is added once transferStarted names
    // the file.
    start.insert(QStringLiteral("image"), QJsonValue());
    start.insert(QStringLiteral("options"), QJsonObject{{QStringLiteral("window"), true}});
    m_record.add(QStringLiteral("start"), start);
}

void WindowRecord::ended()
{
    // drainWire is called first, so anything it adds to the record lands before the result entry.
    m_record.drainWire();
    // For example, a flashed run gives outcome "flashed" with a null step. A run stopped during
    // the checksum gives "failed" and step "verify", with the stop reason as text, or else the
    // last status text. Exit is always null, and family stays null until a unit is recognised.
    m_record.add(QStringLiteral("result"),
                 {{QStringLiteral("outcome"), m_flashed ? QStringLiteral("flashed") : QStringLiteral("failed")},
                  {QStringLiteral("step"), m_flashed ? QJsonValue() : QJsonValue(m_step)},
                  {QStringLiteral("text"), m_stopReason.isEmpty() ? m_lastText : m_stopReason},
                  {QStringLiteral("exit"), QJsonValue()},
                  {QStringLiteral("family"), m_family.isEmpty() ? QJsonValue() : QJsonValue(m_family)}});
}

} // namespace vx
