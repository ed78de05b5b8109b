#include "comport_p.h"

#include "core/apdexception.h"
#include "core/messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vx::detail {

QString defaultPortPath(int number)
{
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

QString realDevicePath(const QString &path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? path : real;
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

namespace {

bool digitsAndSpace(const QByteArray &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(uchar(c)) || std::isspace(uchar(c)); });
}

} // namespace

// A binary pid's bytes may look like digits, a space or a line end, but a
// pid below 2^24 always has a NUL among them; text is only digits and
// blanks. Number parsing alone would also take digits followed by NULs.
qint64 lockFilePid(const QByteArray &content)
{
    if (content.size() == int(sizeof(int)) && !digitsAndSpace(content)) {
        int binary = 0;
        std::memcpy(&binary, content.constData(), sizeof binary);
        return binary;
    }
    const QByteArray first = content.split('\n').value(0).trimmed();
    if (first.isEmpty() || !digitsAndSpace(first))
        return 0;
    return first.toLongLong();
}

namespace {

// Lock files of serial devices live here; tests point it elsewhere.
QString lockDirectory()
{
    const QString chosen = qEnvironmentVariable("VXUPGRADE_LOCK_DIR");
    return chosen.isEmpty() ? QStringLiteral("/var/lock") : chosen;
}

// The names a lock file of `device` goes by: its path below /dev with
// slashes as underscores ("ttyUSB0", "pts_3"), and the bare last part of the
// path that some programs use for devices in subfolders ("3").
QStringList lockFileNames(const QString &device)
{
    QString relative = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : QFileInfo(device).fileName();
    relative.replace(QLatin1Char('/'), QLatin1Char('_'));
    QStringList names{QStringLiteral("LCK..") + relative};
    const QString last = QStringLiteral("LCK..") + QFileInfo(device).fileName();
    if (!names.contains(last))
        names << last;
    return names;
}

// The process id that the lock file names; 0 when it cannot be read.
qint64 pidInLockFile(const QString &file)
{
    QFile lock(file);
    return lock.open(QIODevice::ReadOnly) ? lockFilePid(lock.read(128)) : 0;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QString programName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll()).trimmed();
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().section(QLatin1Char('/'), -1);
}

PortHolder holder(qint64 pid)
{
    return {pid, pid > 0 ? programName(pid) : QString()};
}

// What the lock files of a device say: the live process that one names
// (possibly this one), or a file that names nobody because it cannot be read
// or is empty. Such a file may be another program's lock in the making, so
// it is not taken over.
struct LockFileFinding {
    qint64 pid = 0;
    QString unreadable; // the file, when one cannot be read or is empty
    QString why;        // "cannot be read" or "is empty"
};

// The stale lock files (their process is gone) are collected in `stale`.
LockFileFinding lockFileHolder(const QString &device, QStringList *stale = nullptr)
{
    const QDir folder(lockDirectory());
    for (const QString &name : lockFileNames(device)) {
        const QString file = folder.filePath(name);
        if (!QFileInfo::exists(file))
            continue;
        QFile lock(file);
        if (!lock.open(QIODevice::ReadOnly))
            return {0, file, QStringLiteral("cannot be read")};
        const QByteArray content = lock.read(128);
        if (content.isEmpty())
            return {0, file, QStringLiteral("is empty")};
        const qint64 pid = lockFilePid(content);
        if (processAlive(pid))
            return {pid, {}, {}};
        if (stale)
            *stale << file;
    }
    return {};
}

// The device node as the kernel's lock table names it ("00:1a:3"), or empty.
QString lockNode(const QString &device)
{
    struct stat info {};
    if (::stat(QFile::encodeName(device).constData(), &info) != 0)
        return {};
    return QStringLiteral("%1:%2:%3")
        .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
        .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
        .arg(quint64(info.st_ino));
}

// Whether a lock line ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:567 0 EOF",
// fields from `first` on) is an flock of `node`.
bool flockOf(const QList<QByteArray> &fields, qsizetype first, const QString &node)
{
    return fields.size() >= first + 6 && fields.at(first + 1) == "FLOCK"
           && QString::fromLatin1(fields.at(first + 5)) == node;
}

// Whether the open file behind a descriptor carries an flock of `node`, as
// the descriptor's fdinfo tells.
bool carriesLock(const QString &fdinfo, const QString &node)
{
    QFile info(fdinfo);
    if (!info.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.constFirst() == "lock:" && flockOf(fields, 1, node))
            return true;
    }
    return false;
}

// The index of a pseudo-terminal's slave device ("/dev/pts/3": 3), else -1.
int ptyIndex(const QString &device)
{
    bool number = false;
    const int index = device.startsWith(QLatin1String("/dev/pts/")) ? device.mid(9).toInt(&number) : -1;
    return number ? index : -1;
}

// Whether an open file is the master side of pseudo-terminal `index`, as
// the descriptor's fdinfo tells.
bool ptyMaster(const QString &fdinfo, int index)
{
    QFile info(fdinfo);
    if (index < 0 || !info.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.constFirst() == "tty-index:")
            return fields.value(1).toInt() == index;
    }
    return false;
}

// Another process with the device open, found by its open files; with a
// `node`, only one whose open file carries the lock. The program at the
// master side of a pseudo-terminal (an emulator, a link) usually has the
// slave open too: one that is not is preferred, being the slave's user.
// Only the processes whose files this user may see are found.
qint64 deviceUser(const QString &device, const QString &node = {})
{
    const QDir proc(QStringLiteral("/proc"));
    const qint64 self = ::getpid();
    const int pty = ptyIndex(device);
    qint64 master = 0; // a user that is the master side too
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == self)
            continue;
        const QDir fds(proc.filePath(entry + QStringLiteral("/fd")));
        bool uses = false;
        bool isMaster = false;
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
            const QString fdinfo = proc.filePath(entry + QStringLiteral("/fdinfo/") + fd);
            if (target == device && (node.isEmpty() || carriesLock(fdinfo, node)))
                uses = true;
            else if (target.endsWith(QLatin1String("ptmx")) && ptyMaster(fdinfo, pty))
                isMaster = true;
        }
        if (uses && !isMaster)
            return pid;
        if (uses && master == 0)
            master = pid;
    }
    return master;
}

// The process holding a lock on the device node itself, from the kernel's
// table of locks (any user may read it), else 0. The table names the process
// that took the lock; when that one is gone, a process it handed the open
// file to holds it now (a script's "exec 9<>device; flock 9").
qint64 deviceLockHolder(const QString &device)
{
    const QString node = lockNode(device);
    QFile locks(QStringLiteral("/proc/locks"));
    if (node.isEmpty() || !locks.open(QIODevice::ReadOnly))
        return 0;
    // Waiting requests are marked "->" and are not locks.
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (flockOf(fields, 0, node)) {
            const qint64 pid = fields.at(4).toLongLong();
            return processAlive(pid) ? pid : deviceUser(device, node);
        }
    }
    return 0;
}

// Another process that holds the device in exclusive mode, else 0. Only a
// device that some other process has open already is probed: opening an
// idle serial port would raise its modem lines, and closing it drop them.
// A user who is not the superuser sees only the processes of his own.
qint64 exclusiveHolder(const QString &device)
{
    const qint64 user = deviceUser(device);
    if (user == 0)
        return 0;
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? user : 0;
    int exclusive = 0;
    const bool known = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    return known && exclusive ? user : 0;
}

QString inUseText(const QString &label, const PortHolder &holder)
{
    if (holder.pid <= 0)
        return QStringLiteral("%1 is in use by another program").arg(label);
    if (holder.program.isEmpty())
        return QStringLiteral("%1 is in use by process %2").arg(label).arg(holder.pid);
    return QStringLiteral("%1 is in use by %2, process %3").arg(label, holder.program).arg(holder.pid);
}

// A refusal naming the holder; a port of this very process is "already open".
OpenFailure refusal(const QString &path, const QString &label, qint64 pid)
{
    if (pid == ::getpid())
        return {-2008, ErrorMsg(-2008) + QStringLiteral(": ") + path};
    return {-2008, inUseText(label, holder(pid))};
}

} // namespace

bool PortClaim::take(const QString &device, const QString &path, const QString &label, OpenFailure &failure)
{
    m_device = device;
    QStringList stale;
    const LockFileFinding lock = lockFileHolder(device, &stale);
    if (!lock.unreadable.isEmpty()) {
        failure = {-2008, QStringLiteral("%1 is locked by %2, which %3: remove it if no program uses the port")
                              .arg(label, lock.unreadable, lock.why)};
        return false;
    }
    if (lock.pid) {
        failure = refusal(path, label, lock.pid);
        return false;
    }
    const QByteArray local = QFile::encodeName(device);
    m_fd = ::open(local.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        // Exclusive mode set by another process; other failures are the
        // device's own and are told when the device itself is opened.
        if (errno == EBUSY) {
            failure = refusal(path, label, deviceUser(device));
            return false;
        }
        return true;
    }
    // The superuser opens a device in another's exclusive mode all the
    // same: the mode is asked for, before this claim sets its own.
    int exclusive = 0;
    const bool heldExclusively = ::ioctl(m_fd, TIOCGEXCL, &exclusive) == 0 && exclusive;
    if (heldExclusively || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        qint64 pid = deviceLockHolder(device);
        if (pid == 0)
            pid = deviceUser(device);
        release();
        failure = refusal(path, label, pid);
        return false;
    }
    for (const QString &file : std::as_const(stale))
        QFile::remove(file);
    return true;
}

void PortClaim::hold(qintptr handle)
{
    m_handle = handle;
    ::ioctl(int(handle), TIOCEXCL);
    // Without a writable lock folder the other locks must do.
    const QByteArray file = QFile::encodeName(QDir(lockDirectory()).filePath(lockFileNames(m_device).constFirst()));
    const int lock = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock < 0)
        return; // a lock file naming this process may be there already
    const QByteArray pid = QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n';
    const bool written = ::write(lock, pid.constData(), size_t(pid.size())) == pid.size();
    ::close(lock);
    if (written)
        m_lockFile = file;
    else
        ::unlink(file.constData());
}

void PortClaim::release()
{
    if (!m_lockFile.isEmpty() && pidInLockFile(QFile::decodeName(m_lockFile)) == ::getpid())
        ::unlink(m_lockFile.constData());
    m_lockFile.clear();
    // The mode belongs to the device, not to a descriptor: it is cleared
    // for whoever opens the device next.
    if (m_handle >= 0)
        ::ioctl(int(m_handle), TIOCNXCL);
    m_handle = -1;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace vx::detail

namespace vx {

std::optional<PortHolder> TApdComPort::holderOf(const QString &device)
{
    const QString real = detail::realDevicePath(device);
    const detail::LockFileFinding lock = detail::lockFileHolder(real);
    if (!lock.unreadable.isEmpty())
        return PortHolder{}; // a lock naming nobody: held by another program
    qint64 pid = lock.pid;
    if (pid == 0)
        pid = detail::deviceLockHolder(real);
    if (pid == 0)
        pid = detail::exclusiveHolder(real);
    if (pid == 0)
        return std::nullopt;
    return detail::holder(pid);
}

void TApdComPort::removeLockFileOf(const QString &device, qint64 pid)
{
    const QDir folder(detail::lockDirectory());
    for (const QString &name : detail::lockFileNames(detail::realDevicePath(device))) {
        const QString file = folder.filePath(name);
        if (pid > 0 && detail::pidInLockFile(file) == pid)
            QFile::remove(file);
    }
}

} // namespace vx

namespace vx::detail {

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
