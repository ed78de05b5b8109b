#pragma once
// The link between a transfer front and the window that shows its progress.
// The front calls UpdateDisplay for every status report; the display reads
// the front's values through TransferValues and may cancel through it.

#include <QString>
#include <QtGlobal>

namespace vx {

// What a status display reads of a running (or finished) transfer.
class TransferValues {
public:
    virtual ~TransferValues() = default;
    virtual int ProtocolType() const = 0;      // TProtocolType number
    virtual int BlockCheckMethod() const = 0;  // TBlockCheckMethod number
    virtual QString FileName() const = 0;      // full path
    virtual qint32 FileLength() const = 0;
    virtual qint32 BlockLength() const = 0;
    virtual qint32 BytesTransferred() const = 0;
    virtual qint32 BytesRemaining() const = 0;
    virtual qint32 BlockErrors() const = 0;
    virtual qint32 TotalErrors() const = 0;
    virtual qint32 ElapsedTicks() const = 0;
    virtual qint32 InitialPosition() const = 0;
    virtual qint32 ActualBPS() const = 0;
    virtual qint32 KermitWindowsUsed() const = 0;
    virtual int ProtocolStatus() const = 0;
    virtual qint32 EstimateTransferSecs(qint32 bytes) const = 0;
    virtual void CancelProtocol() = 0;
};

class TApdAbstractStatus {
public:
    virtual ~TApdAbstractStatus() = default;
    // first: show, then refresh; last: hide without refreshing; neither: refresh.
    virtual void UpdateDisplay(bool first, bool last) = 0;
    void setProtocol(TransferValues *protocol) { m_protocol = protocol; }
    TransferValues *protocol() const { return m_protocol; }

private:
    TransferValues *m_protocol = nullptr;
};

} // namespace vx
