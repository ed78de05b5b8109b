/*
 * Builds a timestamped JSON record of an upgrade session. WireTap captures raw port traffic on the
 * port's I/O thread into a mutex-guarded chunk list. A 100 ms poll or an explicit drain hands that
 * list to WireGrouper, which cuts it into entries by direction, line end and pause. SessionRecord
 * turns the sequence's signals into entries, drains the wire first so the line's bytes precede the
 * event, and stamps each entry with wall time derived from one monotonic clock. JsonLineWriter
 * writes entries as compact JSON lines to stdout or to an appended file.
 */
#include "sessionrecord.h"

#include "upgradesequence.h"

#include "link/comport.h"
#include "settings/versioninfo.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>

#include <cmath>
#include <utility>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace vx {

// Makes bytes readable on one line. Example: the bytes A, CR and 0x01 become the text A\r\x01 with
// literal backslashes.
QString EscapeWireBytes(const QByteArray &bytes)
{
    QString text;
    for (const char c : bytes) {
        const auto u = quint8(c);
        switch (c) {
        case '\r': text += QLatin1String("\\r"); break;
        case '\n': text += QLatin1String("\\n"); break;
        case '\t': text += QLatin1String("\\t"); break;
        case '\\': text += QLatin1String("\\\\"); break;
        default:
            // The switch is on the char but this test is on the unsigned byte, so 0x80 and above
            // also become two lowercase hex digits, e.g. 0xE9 gives \xe9.
            if (u < 0x20 || u >= 0x7f)
                text += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
            else
                text += QLatin1Char(c);
        }
    }
    return text;
}

QString TraceLine(const QJsonObject &wireEntry)
{
    // Any direction other than "out", a missing one included, reads as received.
    const bool sent = wireEntry.value(QStringLiteral("dir")).toString() == QLatin1String("out");
    return (sent ? QLatin1String("> ") : QLatin1String("< ")) + wireEntry.value(QStringLiteral("bytes")).toString();
}

// ------------------------------------------------------------ wire grouping

QList<WireGrouper::Entry> WireGrouper::add(bool sent, const QByteArray &bytes, qint64 ms)
{
    // Closes the open entry first if kPauseMs passed between the previous chunk and this one.
    QList<Entry> closed = flush(ms, false);
    for (const char c : bytes) {
        if (m_open) {
            const char last = m_open->bytes.back();
            // A line ends after LF, or after a CR not followed by LF; a following '>' keeps the
            // entry open so a prompt stays with its line. Example: "\r\n>" stays one entry, while
            // "OK\r\n" then "x" closes at the x.
            const bool lineEnded = (last == '\n' && c != '>') || (last == '\r' && c != '\n' && c != '>');
            // A change of direction also closes the entry; a new entry takes the time of the chunk
            // that opened it.
            if (m_open->sent != sent || lineEnded) {
                closed << *m_open;
                m_open.reset();
            }
        }
        if (!m_open)
            m_open = Entry{sent, {}, ms};
        m_open->bytes += c;
    }
    // The latest chunk's time, against which flush measures the pause.
    m_lastMs = ms;
    return closed;
}

QList<WireGrouper::Entry> WireGrouper::flush(qint64 ms, bool all)
{
    // With all set the entry closes at once; otherwise it stays open until kPauseMs has passed
    // since the last bytes. Returns at most one entry.
    if (!m_open || (!all && ms - m_lastMs < kPauseMs))
        return {};
    const Entry entry = *m_open;
    m_open.reset();
    return {entry};
}

// ----------------------------------------------------------------- wire tap

namespace {

// Where a receiver's first request for the data (a 'C' for CRC-16, a NAK for
// the checksum) or its cancel is in `bytes`; -1 when there is none.
qsizetype firstRequest(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 'C' || bytes[i] == '\x15' || bytes[i] == '\x18')
            return i;
    }
    return -1;
}

} // namespace

WireTap::WireTap(QElapsedTimer clock, QObject *parent)
    : QObject(parent)
    , m_taken(std::make_shared<Taken>())
{
    // The tap shares the record's clock, so chunk times and entry times are on one scale.
    m_taken->clock = clock;
    // Entries are cut by the times the bytes were seen, not by when they are
    // handed on, and every other entry takes the line's bytes first: the poll
    // only keeps a live trace current, so a waiting run wakes seldom.
    m_poll.setInterval(100);
    connect(&m_poll, &QTimer::timeout, this, [this] { drain(false); });
}

WireTap::~WireTap()
{
    // Unhooks the callback so the port stops feeding chunks once nothing drains them.
    if (m_port)
        m_port->setWireTap(nullptr);
}

void WireTap::attach(TApdComPort *port)
{
    // Kept only so the destructor can unhook the tap.
    m_port = port;
    // On the port's I/O thread.
    port->setWireTap([taken = m_taken](bool sent, const QByteArray &bytes) {
        // Read before taking the lock, so the time is when the bytes were seen.
        const qint64 ms = taken->clock.elapsed();
        std::lock_guard lock(taken->mx);
        // Once the data phase has begun during a pause, both directions are dropped until
        // setPaused is called again.
        if (taken->paused && taken->dataPhase)
            return;
        QByteArray kept = bytes;
        if (taken->paused && !sent) {
            // The download command and what the unit says before its first
            // request (the command's echo) are still dialogue.
            const qsizetype request = firstRequest(bytes);
            if (request >= 0) {
                // Example: a received "XZ\r\nC" keeps "XZ\r\n"; everything from the 'C' on, the
                // rest of this chunk included, is dropped.
                kept.truncate(request);
                taken->dataPhase = true;
            }
        }
        if (!kept.isEmpty())
            taken->chunks.append({sent, kept, ms});
    });
    m_poll.start();
}

void WireTap::setPaused(bool paused)
{
    // Draining everything first emits the dialogue up to the transfer as complete entries.
    if (paused)
        drain(true);
    std::lock_guard lock(m_taken->mx);
    m_taken->paused = paused;
    // Each pause or resume starts the search for the first request over.
    m_taken->dataPhase = false;
}

void WireTap::drain(bool all)
{
    QList<Chunk> chunks;
    {
        std::lock_guard lock(m_taken->mx);
        // Swapping under the lock keeps the I/O thread's wait short; grouping and emitting run
        // outside the lock.
        chunks.swap(m_taken->chunks);
    }
    QList<WireGrouper::Entry> entries;
    for (const Chunk &chunk : std::as_const(chunks))
        entries << m_grouper.add(chunk.sent, chunk.bytes, chunk.ms);
    // The pause is measured against now, so an entry on a quiet line closes on a later poll.
    entries << m_grouper.flush(m_taken->clock.elapsed(), all);
    for (const WireGrouper::Entry &e : std::as_const(entries))
        emit entry(e.sent, e.bytes, e.ms);
}

// ----------------------------------------------------------- session record

SessionRecord::SessionRecord(QObject *parent)
    : QObject(parent)
    , m_clock([] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }())
    , m_startTime(QDateTime::currentDateTime())
    , m_wire(m_clock)
{
    // Wire entries keep the time their bytes were seen and go straight to addAt, skipping add's
    // drain.
    connect(&m_wire, &WireTap::entry, this, [this](bool sent, const QByteArray &bytes, qint64 ms) {
        addAt(QStringLiteral("wire"),
              {{QStringLiteral("dir"), sent ? QStringLiteral("out") : QStringLiteral("in")},
               {QStringLiteral("bytes"), EscapeWireBytes(bytes)}},
              ms);
    });
}

void SessionRecord::observe(UpgradeSequence &sequence)
{
    m_wire.attach(&sequence.ComPort);
    // A lost device: the status text tells the operator what to do; the
    // record keeps the system's words too, in that status and in the result.
    connect(&sequence, &UpgradeSequence::deviceLost, this, [this](const QString &reason) {
        // Held so the next status carries it, and kept for the next result entry.
        m_lostCause = reason;
        m_causePending = true;
    });
    connect(&sequence, &UpgradeSequence::statusChanged, this, [this](const QString &text) {
        QJsonObject fields{{QStringLiteral("text"), text}};
        // Only the first status after a loss carries the cause.
        if (std::exchange(m_causePending, false))
            fields.insert(QStringLiteral("cause"), m_lostCause);
        add(QStringLiteral("status"), fields);
    });
    connect(&sequence, &UpgradeSequence::linked, this, [this, &sequence](const QString &family, qint32 baud) {
        // The image is hashed when the unit links; a missing or unreadable file gives null size
        // and sha256.
        QJsonObject fields{{QStringLiteral("family"), family}, {QStringLiteral("baud"), baud}};
        // The image given up front that this unit gets, as it is now.
        if (const QString image = sequence.ImageForUnit(); !image.isEmpty())
            fields = ImageFields(image, DigestImage(image), fields);
        add(QStringLiteral("linked"), fields);
    });
    connect(&sequence, &UpgradeSequence::transferStarted, this, [this] { m_wire.setPaused(true); });
    // A transfer whose command could not go out never finishes; the next
    // link ends its data phase all the same.
    connect(&sequence, &UpgradeSequence::unitRecognised, this, [this] { m_wire.setPaused(false); });
    connect(&sequence, &UpgradeSequence::transferFinished, this, [this](const TransferSummary &s) {
        m_wire.setPaused(false);
        // Rate in whole bytes per second, 0 when no time was measured. Example: 65536 bytes in
        // 5.12 s gives 12800; seconds are rounded to milliseconds.
        const double cps = s.seconds > 0 ? std::round(double(s.bytes) / s.seconds) : 0;
        add(QStringLiteral("transfer"),
            {{QStringLiteral("blocks"), s.blocks},
             {QStringLiteral("resent"), s.resent},
             {QStringLiteral("fallback"), s.fallbackBlock > 0 ? QJsonValue(s.fallbackBlock) : QJsonValue()},
             {QStringLiteral("bytes"), s.bytes},
             {QStringLiteral("seconds"), std::round(s.seconds * 1000) / 1000},
             {QStringLiteral("cps"), cps},
             {QStringLiteral("code"), s.code},
             {QStringLiteral("text"), s.text}});
    });
}

void SessionRecord::add(const QString &type, QJsonObject fields)
{
    // The cause goes on one result entry and is then cleared, so a later result does not repeat
    // it.
    if (type == QLatin1String("result") && !m_lostCause.isEmpty()) {
        fields.insert(QStringLiteral("cause"), m_lostCause);
        m_lostCause.clear();
    }
    // The line's bytes that came before this entry go first, the entry in
    // hand included: what the controller reports follows a complete reply.
    m_wire.drain(true);
    addAt(type, std::move(fields), m_clock.elapsed());
}

void SessionRecord::addAt(const QString &type, QJsonObject fields, qint64 ms)
{
    fields.insert(QStringLiteral("type"), type);
    fields.insert(QStringLiteral("time"), timeText(m_startTime.addMSecs(ms)));
    // Seconds with milliseconds as the fraction, e.g. 1234 ms gives 1.234.
    fields.insert(QStringLiteral("elapsed"), double(ms) / 1000);
    emit entryAdded(fields);
}

QString SessionRecord::timeText(const QDateTime &time)
{
    // Local time with the UTC offset written out. Example: an offset of -16200 s gives 270
    // minutes, written -04:30.
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
           + QStringLiteral("%1%2:%3")
                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                 .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// ---------------------------------------------------------------- writers

JsonLineWriter::JsonLineWriter()
    : m_stream(stdout)
{
}

bool JsonLineWriter::open(const QString &path, QString *why)
{
    // With the stream cleared, writes go to the file, or nowhere if it failed to open.
    m_stream = nullptr;
    m_file.setFileName(path);
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return true;
    if (why)
        *why = m_file.errorString();
    return false;
}

void JsonLineWriter::write(const QJsonObject &entry)
{
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    if (m_stream) {
        std::fwrite(line.constData(), 1, size_t(line.size()), m_stream);
        // Flushed after each line so a reader sees every entry as soon as it is written.
        std::fflush(m_stream);
    } else if (m_file.isOpen()) {
        m_file.write(line);
        m_file.flush();
    }
}

// ------------------------------------------------------------------ facts

std::optional<ImageDigest> DigestImage(const QString &path)
{
    QFile file(path);
    // Directories and missing paths give no digest, which ImageFields writes as nulls.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return ImageDigest{file.size(), QString::fromLatin1(hash.result().toHex())};
}

QJsonObject ImageFields(const QString &image, const std::optional<ImageDigest> &digest, QJsonObject fields)
{
    fields.insert(QStringLiteral("image"), image);
    fields.insert(QStringLiteral("size"), digest ? QJsonValue(digest->size) : QJsonValue());
    fields.insert(QStringLiteral("sha256"), digest ? QJsonValue(digest->sha256) : QJsonValue());
    return fields;
}

QJsonObject SessionIdentity()
{
    // USER, then USERNAME, then on Unix the effective user's password entry; empty when all of
    // these fail.
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("USERNAME");
#ifdef Q_OS_UNIX
    if (user.isEmpty()) {
        if (const passwd *entry = ::getpwuid(::geteuid()))
            user = QString::fromLocal8Bit(entry->pw_name);
    }
#endif
    return {{QStringLiteral("version"), TStVersionInfo().FileVersion()},
            {QStringLiteral("host"), QSysInfo::machineHostName()},
            {QStringLiteral("user"), user}};
}

} // namespace vx
