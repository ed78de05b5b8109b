#pragma once
// The operating system's file access as the transfer needs it: a file read
// at given offsets, and the search for files matching a mask. Failures are
// reported as the system's error numbers, which the transfer turns into
// negative codes.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vx {

// A file opened read-only for the length of one transfer.
class RawFile {
public:
    RawFile() = default;
    ~RawFile();
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    // 0 on success, else the system's error number.
    int open(const QString &path);
    void close();
    qint64 size() const { return m_size; }
    qint64 modified() const { return m_modified; } // seconds since 1970 (UTC)
    // Reads up to `max` bytes at `offset`; returns the count read (fewer only
    // at the end of the file), or minus the system's error number.
    qint64 readAt(qint64 offset, char *dest, qint64 max);

private:
    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_modified = 0;
};

// Finds the files that a mask names: a directory part and a name that may
// hold the wildcards * and ?. Directories never match; "*.*" matches every
// name, as users of such masks expect. A mask that is the path of an
// existing file names that file alone, wildcard characters and all.
class DirectorySearch {
public:
    enum Outcome {
        Found,
        NoMore,      // later lookup: nothing left
        NoMatch,     // a wildcard mask matched nothing
        NotFound,    // the named file does not exist in its directory
        NoDirectory, // the directory part does not exist
        SystemError, // see error()
    };

    Outcome findFirst(const QString &mask);
    Outcome findNext();
    void close();
    bool isOpen() const { return m_open; }
    QString name() const { return m_name; } // the path of the last match
    int error() const { return m_error; }

private:
    Outcome take();

    bool m_open = false;
    QString m_prefix; // the mask's directory part with its separator
    QStringList m_matches;
    QString m_name;
    int m_error = 0;
};

} // namespace vx
