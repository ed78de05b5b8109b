/*
 * Implements the file access on POSIX systems. RawFile wraps a read-only descriptor that is read
 * with pread at given offsets. DirectorySearch collects every match of a mask into a list in
 * findFirst, then hands one out per call through take. Paths go both ways through QFile's local
 * encoding. open and error() report errno values, while readAt returns them negated.
 */
#include "fileaccess_p.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

bool isDirectory(const QByteArray &path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const QByteArray &path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace

RawFile::~RawFile() { close(); }

int RawFile::open(const QString &path)
{
    close();
    // O_CLOEXEC keeps the descriptor out of any child process started while the transfer runs.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // A directory can be opened read-only, so it is refused here with EISDIR instead of failing at
    // the first read.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    m_fd = fd;
    m_size = st.st_size;
    m_modified = st.st_mtim.tv_sec;
    return 0;
}

void RawFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

qint64 RawFile::readAt(qint64 offset, char *dest, qint64 max)
{
    qint64 total = 0;
    while (total < max) {
        // pread leaves the descriptor's own position alone. The loop goes on after partial reads
        // and EINTR until it has max bytes or reaches the end of the file, so a total below max
        // means end of file.
        const ssize_t n = ::pread(m_fd, dest + total, size_t(max - total), off_t(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -qint64(errno);
        }
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

DirectorySearch::Outcome DirectorySearch::findFirst(const QString &mask)
{
    close();
    const qsizetype slash = mask.lastIndexOf(QLatin1Char('/'));
    m_prefix = slash >= 0 ? mask.left(slash + 1) : QString();
    QString pattern = mask.mid(slash + 1);
    // A mask without a slash searches the current directory, and the empty prefix makes the
    // returned names bare file names.
    const QByteArray dir = encoded(m_prefix.isEmpty() ? QStringLiteral(".") : m_prefix);
    if (!isDirectory(dir))
        return NoDirectory;

    // Here * and ? may be part of a real name: a file that the mask names
    // as it stands is that file, not a pattern for others.
    const bool wildcard = (pattern.contains(QLatin1Char('*')) || pattern.contains(QLatin1Char('?')))
                          && !isFile(encoded(mask));
    if (!wildcard) {
        // A plain name: the file itself, spelled as given.
        struct stat st {};
        if (::stat(encoded(m_prefix + pattern).constData(), &st) != 0) {
            m_error = errno;
            return m_error == ENOENT ? NotFound : SystemError;
        }
        if (S_ISDIR(st.st_mode))
            return NotFound;
        m_matches = QStringList{pattern};
    } else {
        // Under fnmatch "*.*" needs a dot in the name, so it becomes "*" to let names without a
        // dot match too.
        if (pattern == QLatin1String("*.*"))
            pattern = QStringLiteral("*");
        DIR *d = ::opendir(dir.constData());
        if (!d) {
            m_error = errno;
            return SystemError;
        }
        const QByteArray pat = encoded(pattern);
        while (const dirent *entry = ::readdir(d)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == ".." || ::fnmatch(pat.constData(), name.constData(), 0) != 0)
                continue;
            // stat follows symbolic links, so a link to a directory is skipped as well.
            if (!isDirectory(encoded(m_prefix) + name))
                m_matches.append(QFile::decodeName(name));
        }
        ::closedir(d);
        if (m_matches.isEmpty())
            return NoMatch;
    }
    m_open = true;
    return take();
}

DirectorySearch::Outcome DirectorySearch::findNext() { return m_open ? take() : NoMore; }

DirectorySearch::Outcome DirectorySearch::take()
{
    if (m_matches.isEmpty())
        return NoMore;
    // takeFirst removes the match, so findNext walks the list in the order readdir gave it and
    // answers NoMore once the list is empty.
    m_name = m_prefix + m_matches.takeFirst();
    return Found;
}

void DirectorySearch::close()
{
    m_open = false;
    m_matches.clear();
    m_name.clear();
    m_error = 0;
}

} // namespace vx
