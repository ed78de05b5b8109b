#pragma once
// The record of an upgrade session as JSON objects, one per event: the
// controller's status texts and steps, the bytes on the line outside the
// transfer's data phase, and what the run adds (its start, questions,
// errors, progress, result). The console, the --json output and the log file
// are renderings of the same entries.

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vx {

class TApdComPort;
class UpgradeSequence;

// Bytes as printable text: \r \n \t \\ and \xHH for the other control
// characters and for bytes from 0x7f on.
QString EscapeWireBytes(const QByteArray &bytes);

// A wire entry as the operator reads it live: "> E1\r", "< OK\r\n>".
QString TraceLine(const QJsonObject &wireEntry);

// Cuts the bytes crossing the line into entries a person can read. An entry
// holds bytes of one direction; a pause of kPauseMs starts a new one, and so
// does a line end, except that a prompt (">") stays with the line end that
// it follows.
class WireGrouper {
public:
    static constexpr qint64 kPauseMs = 20;
    struct Entry {
        bool sent = false;
        QByteArray bytes;
        qint64 ms = 0; // when its first byte was seen
        bool operator==(const Entry &other) const = default;
    };
    // Takes bytes seen at `ms`; returns the entries they close.
    QList<Entry> add(bool sent, const QByteArray &bytes, qint64 ms);
    // Returns the entry in hand when it has been quiet for kPauseMs at `ms`,
    // or at once with `all`.
    QList<Entry> flush(qint64 ms, bool all);

private:
    std::optional<Entry> m_open;
    qint64 m_lastMs = 0;
};

// Taps a port's line on its I/O thread and hands the grouped entries to the
// user-interface thread. Paused from the download command on, it keeps the
// line's bytes only until the unit's first request: from there on they are
// the transfer's data.
class WireTap : public QObject {
    Q_OBJECT
public:
    explicit WireTap(QElapsedTimer clock, QObject *parent = nullptr);
    ~WireTap() override;
    void attach(TApdComPort *port);
    void setPaused(bool paused);
    // Hands on every entry so far; with `all` also the one still open.
    void drain(bool all);

signals:
    void entry(bool sent, const QByteArray &bytes, qint64 ms);

private:
    struct Chunk {
        bool sent;
        QByteArray bytes;
        qint64 ms;
    };
    // What the I/O thread shares with this object; a call from that thread
    // still under way when the tap goes keeps it alive.
    struct Taken {
        QElapsedTimer clock;
        std::mutex mx;
        QList<Chunk> chunks; // guarded by mx
        bool paused = false; // guarded by mx
        // Paused, and the receiver has made its first request: until then
        // the unit's bytes are kept. Guarded by mx.
        bool dataPhase = false;
    };

    std::shared_ptr<Taken> m_taken;
    QPointer<TApdComPort> m_port;
    WireGrouper m_grouper;
    QTimer m_poll;
};

// Makes the entries of one session and tells them to whoever renders them.
class SessionRecord : public QObject {
    Q_OBJECT
public:
    explicit SessionRecord(QObject *parent = nullptr);

    // Turns the sequence's signals and its port's line into entries.
    void observe(UpgradeSequence &sequence);
    // Adds an entry of `type` with the time and the seconds since the start.
    void add(const QString &type, QJsonObject fields = {});
    // Hands on the line's entries still held, before an entry that ends a run.
    void drainWire() { m_wire.drain(true); }

    // The wall clock with milliseconds and the offset from UTC.
    static QString timeText(const QDateTime &time);

signals:
    void entryAdded(const QJsonObject &entry);

private:
    void addAt(const QString &type, QJsonObject fields, qint64 ms);

    QElapsedTimer m_clock;
    QDateTime m_startTime;
    WireTap m_wire;
    QString m_lostCause;        // the system's words for a lost device, until the result
    bool m_causePending = false; // the loss's status entry is still to come
};

// Writes entries as JSON lines, each flushed as it is written.
class JsonLineWriter {
public:
    // Standard output.
    JsonLineWriter();
    // A file the lines are appended to; false with the reason when it
    // cannot be opened.
    bool open(const QString &path, QString *why);
    void write(const QJsonObject &entry);

private:
    QFile m_file;
    std::FILE *m_stream = nullptr;
};

// The image's size and SHA-256 (lower-case hex); nothing when it cannot be read.
struct ImageDigest {
    qint64 size = 0;
    QString sha256;
};
std::optional<ImageDigest> DigestImage(const QString &path);
// `fields` with the image's path, and its size and SHA-256 from `digest`
// (null when it could not be read), added.
QJsonObject ImageFields(const QString &image, const std::optional<ImageDigest> &digest, QJsonObject fields = {});

// The start entry's fields that describe the machine and the user.
QJsonObject SessionIdentity();

} // namespace vx
