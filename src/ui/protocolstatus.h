#pragma once
// The transfer status window: shown when a transfer starts, refreshed from the
// transfer's values on each status report, hidden when it ends. Its Cancel
// button is the operator's only control; the title bar has no close box.

#include "transfer/abstractstatus.h"

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

namespace vx {

class TStandardDisplay;

class TApdProtocolStatus : public QObject, public TApdAbstractStatus {
    Q_OBJECT
public:
    explicit TApdProtocolStatus(QObject *parent = nullptr);
    ~TApdProtocolStatus() override;

    void UpdateDisplay(bool first, bool last) override;

    // The window's title, changed at once whether it is shown or hidden.
    void setCaption(const QString &caption);
    QString caption() const { return m_caption; }

    QWidget *display() const;

private:
    void refresh();

    QString m_caption = QStringLiteral("File Transfer Status");
    std::unique_ptr<TStandardDisplay> m_display;
};

// Progress on a 0..100 scale: bytes sent of the file, rounded half to even;
// 0 for an empty file.
int ProgressPosition(qint32 bytesTransferred, qint32 fileLength);

} // namespace vx
