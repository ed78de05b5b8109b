#pragma once
// The status window's face: six raised panels of labelled value fields, the
// progress bar and the Cancel button, each at its fixed place.

#include <QLabel>
#include <QWidget>

#include <functional>

class QPushButton;

namespace vx {

class TApdMeter;
class TransferValues;

class TStandardDisplay : public QWidget {
    Q_OBJECT
public:
    static constexpr int ClientWidth = 468;
    static constexpr int ClientHeight = 319;

    explicit TStandardDisplay(std::function<void()> cancel);

    // Sets every field from the transfer's values.
    void refresh(const TransferValues &values);

protected:
    void closeEvent(QCloseEvent *e) override;

private:
    QWidget *addPanel(const char *name, const QRect &geometry);
    // A caption at left 8 and a value field right-aligned up to `rightEdge`.
    QLabel *addRow(QWidget *panel, const char *caption, int top, const char *field, int rightEdge);
    static QLabel *addLabel(QWidget *panel, const QString &text, const QRect &geometry);

    QLabel *m_protocol;
    QLabel *m_blockCheck;
    QLabel *m_fileName;
    QLabel *m_fileSize;
    QLabel *m_blockSize;
    QLabel *m_totalBlocks;
    QLabel *m_bytesTransferred;
    QLabel *m_bytesRemaining;
    QLabel *m_blocksTransferred;
    QLabel *m_blocksRemaining;
    QLabel *m_blockErrors;
    QLabel *m_totalErrors;
    QLabel *m_estimatedTime;
    QLabel *m_elapsedTime;
    QLabel *m_remainingTime;
    QLabel *m_throughput;
    QLabel *m_efficiency;
    QLabel *m_kermitWindows;
    QLabel *m_statusMsg;
    TApdMeter *m_meter;
    QPushButton *m_cancel;
};

} // namespace vx
