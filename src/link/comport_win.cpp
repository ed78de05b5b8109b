#include "comport_p.h"

#include "core/messages.h"

#include <windows.h>

namespace vx::detail {

QString defaultPortPath(int number)
{
    return QStringLiteral("COM%1").arg(number);
}

OpenFailure describeOpenFailure(const QString &path, QSerialPort::SerialPortError error)
{
    // Windows reports a port held by another program as access denied.
    if (error == QSerialPort::DeviceNotFoundError || error == QSerialPort::UnsupportedOperationError)
        return {-2001, ErrorMsg(-2001) + QStringLiteral(": ") + path};
    return {-2008, ErrorMsg(-2008) + QStringLiteral(": ") + path};
}

// The system itself opens a port for one program at a time; a second opener
// is refused with access denied, which describeOpenFailure tells as busy.
bool PortClaim::take(const QString &, const QString &, const QString &, OpenFailure &) { return true; }
void PortClaim::hold(qintptr) {}
void PortClaim::release() {}

QString realDevicePath(const QString &path) { return path; }

// The device is opened for overlapped I/O there; the I/O thread writes all.
qint64 writeAtOnce(qintptr, const char *, qint64) { return 0; }

int systemOutQueue(qintptr handle)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (handle == qintptr(-1) || !ClearCommError(HANDLE(handle), &errors, &status))
        return 0;
    return int(status.cbOutQue);
}

bool deviceGone(qintptr)
{
    // The driver reports a vanished device by its read errors alone.
    return true;
}

} // namespace vx::detail

namespace vx {

std::optional<PortHolder> TApdComPort::holderOf(const QString &)
{
    return std::nullopt;
}

// Windows keeps no lock files: the system releases a dead process's port.
void TApdComPort::removeLockFileOf(const QString &, qint64) {}

} // namespace vx
