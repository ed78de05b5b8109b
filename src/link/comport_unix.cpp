#include "comport_p.h"

#include "link/apdexception.h"
#include "transfer/messages.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vx::detail {

QString defaultPortPath(int number)
{
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

namespace {

// "crw-rw----" as ls shows a mode.
QString modeText(mode_t mode)
{
    QString text = S_ISCHR(mode) ? QStringLiteral("c") : S_ISDIR(mode) ? QStringLiteral("d") : QStringLiteral("-");
    const char letters[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    return text;
}

QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const group *entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

bool inGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    std::vector<gid_t> groups(size_t(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(size_t(std::max(::getgroups(int(groups.size()), groups.data()), 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Serial devices usually belong to a group ("dialout") that grants read and
// write; joining it is the advice only when that is what is missing.
QString noPermission(const QString &path, const struct stat &info)
{
    const bool groupGrants = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    const QString group = groupName(info.st_gid);
    if (groupGrants && !inGroup(info.st_gid))
        return QStringLiteral("ie_Open - no permission to use %1: add your user to the \"%2\" group "
                              "(sudo usermod -aG %2 $USER), then log in again")
            .arg(path, group);
    return QStringLiteral("ie_Open - no permission to use %1 (owner %2, group %3, mode %4)")
        .arg(path, userName(info.st_uid), group, modeText(info.st_mode));
}

} // namespace

OpenFailure describeOpenFailure(const QString &path, QSerialPort::SerialPortError error)
{
    const QByteArray local = QFile::encodeName(path);
    struct stat info {};
    if (error == QSerialPort::DeviceNotFoundError || ::stat(local.constData(), &info) != 0)
        return {-2001, ErrorMsg(-2001) + QStringLiteral(": ") + path};
    if (!S_ISCHR(info.st_mode) || error == QSerialPort::UnsupportedOperationError)
        return {-2001, QStringLiteral("ie_BadId - %1 is not a serial device").arg(path)};
    if (::access(local.constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return {-2008, noPermission(path, info)};
    // Only a refusal means another holder; a device that fails otherwise (a
    // port with no hardware behind it answers with an I/O error) is not busy.
    if (error != QSerialPort::PermissionError)
        return {-2008, QStringLiteral("ie_Open - %1 cannot be opened").arg(path)};
    return {-2008, ErrorMsg(-2008) + QStringLiteral(": ") + path};
}

int systemOutQueue(qintptr handle)
{
    int queued = 0;
    if (handle < 0 || ::ioctl(int(handle), TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

qint64 writeAtOnce(qintptr handle, const char *data, qint64 size)
{
    // The device is open non-blocking: a full queue takes nothing.
    for (;;) {
        const ssize_t n = ::write(int(handle), data, size_t(size));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return 0;
    }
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
