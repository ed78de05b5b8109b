#include "comport_p.h"

#include "link/apdexception.h"
#include "transfer/messages.h"

#include <QFile>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vx::detail {

QString defaultPortPath(int number)
{
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

OpenFailure describeOpenFailure(const QString &path, QSerialPort::SerialPortError error)
{
    const QByteArray local = QFile::encodeName(path);
    if (error == QSerialPort::DeviceNotFoundError || ::access(local.constData(), F_OK) != 0)
        return {-2001, ErrorMsg(-2001)};
    if (::access(local.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        // The usual first-run failure: serial devices belong to a group.
        return {-2008, QStringLiteral("ie_Open - no permission to use %1: add your user to the "
                                      "\"dialout\" group (sudo usermod -aG dialout $USER), then log "
                                      "in again")
                           .arg(path)};
    }
    if (error == QSerialPort::UnsupportedOperationError)
        return {-2001, ErrorMsg(-2001)}; // exists, but is no serial device
    return {-2008, ErrorMsg(-2008)};
}

int systemOutQueue(qintptr handle)
{
    int queued = 0;
    if (handle < 0 || ::ioctl(int(handle), TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

bool deviceGone(qintptr handle)
{
    if (handle < 0)
        return true;
    pollfd probe{int(handle), POLLIN, 0};
    if (::poll(&probe, 1, 0) < 0)
        return errno != EINTR;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace vx::detail
