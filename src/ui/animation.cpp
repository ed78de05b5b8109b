/*
 * Parses an AVI file held in memory into a list of decoded frames, and plays those frames in a
 * widget. ReadAvi finds the RIFF 'AVI ' chunk and takes the first hdrl and movi lists. readHeader
 * then picks the first video stream's format and frame time, and readFrames decodes each frame
 * chunk of that stream through decodeFrame. All parsing goes through ChunkReader, which keeps
 * every chunk inside its container. TAviAnimation loads a clip through LoadAvi, makes its
 * background colour transparent, and steps through a frame range on a timer, painting the current
 * frame centred.
 */
#include "ui/animation.h"

#include <QFile>
#include <QPainter>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace vx {

namespace {

// The file cap bounds what LoadAvi reads. The decoded cap bounds all frames together at 4 bytes
// per pixel, so a 320x240 clip holds at most 873 frames.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
constexpr qint64 kMaxDecodedBytes = 256 * 1024 * 1024;
constexpr int kMaxDimension = 4096;
constexpr int kMinFrameMs = 10;
constexpr int kMaxFrameMs = 10000;
// The compression value of an uncompressed bitmap in the stream format.
constexpr quint32 kBiRgb = 0;

// Packs the four characters little-endian, so the result equals readU32 of the same four bytes in
// the file; for example, fourcc("RIFF") matches a chunk id read from the bytes R, I, F, F.
constexpr quint32 fourcc(const char (&s)[5])
{
    return quint32(quint8(s[0])) | quint32(quint8(s[1])) << 8 | quint32(quint8(s[2])) << 16
        | quint32(quint8(s[3])) << 24;
}

// A span of the file: [begin, end) in bytes.
struct Span {
    qint64 begin = 0;
    qint64 end = 0;
    qint64 size() const { return end - begin; }
};

struct Chunk {
    quint32 id = 0;
    quint32 listType = 0; // for LIST and RIFF chunks: the list's own four-character code
    Span body;            // the data, after the list type for lists
};

struct VideoFormat {
    int width = 0;
    int height = 0; // positive: rows stored bottom-up
    int bitCount = 0;
    int stream = -1;
    int frameMs = 0;
};

// These read without bounds checks. Each caller first checks the chunk body's size, and
// ChunkReader keeps every body inside the data.
quint32 readU32(const QByteArray &data, qint64 at) { return qFromLittleEndian<quint32>(data.constData() + at); }
qint32 readI32(const QByteArray &data, qint64 at) { return qFromLittleEndian<qint32>(data.constData() + at); }
quint16 readU16(const QByteArray &data, qint64 at) { return qFromLittleEndian<quint16>(data.constData() + at); }

// The chunk id of a stream's frames: two decimal digits and "db" or "dc".
quint32 frameChunkId(int stream, char a, char b)
{
    // Only the last two decimal digits of the stream count; for example, stream 3 with 'd', 'b'
    // gives the id of "03db".
    return quint32('0' + stream / 10 % 10) | quint32('0' + stream % 10) << 8 | quint32(quint8(a)) << 16
        | quint32(quint8(b)) << 24;
}

// Reads the chunks of one container, refusing any that reaches past it.
class ChunkReader {
public:
    // Holds a reference to the data, so the reader must not outlive it. The span is the
    // container's body.
    ChunkReader(const QByteArray &data, Span span) : m_data(data), m_pos(span.begin), m_end(span.end) {}

    // Next chunk, or nullopt at the end; `error` is set for a bad chunk.
    std::optional<Chunk> next(QString &error)
    {
        // Fewer than 8 bytes left, such as a trailing partial header, ends the walk without an
        // error.
        if (m_end - m_pos < 8)
            return std::nullopt;
        Chunk chunk;
        chunk.id = readU32(m_data, m_pos);
        // The 32-bit size is held in 64 bits, so m_pos + 8 + size cannot overflow and the check
        // below catches any size.
        const qint64 size = readU32(m_data, m_pos + 4);
        chunk.body = {m_pos + 8, m_pos + 8 + size};
        if (size > m_end - chunk.body.begin) {
            error = QStringLiteral("chunk reaches past its container");
            return std::nullopt;
        }
        if (chunk.id == fourcc("LIST") || chunk.id == fourcc("RIFF")) {
            if (size < 4) {
                error = QStringLiteral("list without a type");
                return std::nullopt;
            }
            chunk.listType = readU32(m_data, chunk.body.begin);
            chunk.body.begin += 4;
        }
        // An odd-sized chunk is followed by one pad byte. This can put m_pos one past m_end, which
        // the check at the top then treats as the end.
        m_pos = chunk.body.end + (size & 1);
        return chunk;
    }

private:
    const QByteArray &m_data;
    qint64 m_pos;
    qint64 m_end;
};

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// Finds the first video stream in the header list and checks its format.
bool readHeader(const QByteArray &data, Span hdrl, VideoFormat &format, QString &error)
{
    ChunkReader headers(data, hdrl);
    int streamIndex = 0;
    int avihMs = 0;
    while (const auto chunk = headers.next(error)) {
        if (chunk->id == fourcc("avih") && chunk->body.size() >= 4) {
            // The first field of avih is read as microseconds per frame. It is only a fallback,
            // and it applies only when avih comes before the video stream's list.
            avihMs = int(std::min<quint32>(readU32(data, chunk->body.begin) / 1000, kMaxFrameMs));
            continue;
        }
        if (chunk->id != fourcc("LIST") || chunk->listType != fourcc("strl"))
            continue;
        // Every strl list counts, video or not, so the index matches the two digits of the
        // stream's frame chunk ids.
        const int stream = streamIndex++;
        ChunkReader streamChunks(data, chunk->body);
        bool video = false;
        while (const auto part = streamChunks.next(error)) {
            // The type sits at 0, scale at 20 and rate at 24. The frame time is scale/rate
            // seconds: scale 1 with rate 15 gives 66 ms, capped at 10000. A zero scale or rate
            // leaves the time unset.
            if (part->id == fourcc("strh") && part->body.size() >= 28) {
                video = readU32(data, part->body.begin) == fourcc("vids");
                const quint32 scale = readU32(data, part->body.begin + 20);
                const quint32 rate = readU32(data, part->body.begin + 24);
                if (video && scale && rate)
                    format.frameMs = int(std::min<quint64>(quint64(scale) * 1000 / rate, kMaxFrameMs));
            } else if (video && part->id == fourcc("strf")) {
                if (part->body.size() < 40) {
                    error = QStringLiteral("video format too short");
                    return false;
                }
                // The body is read as a bitmap info header: width at 4, height at 8, bit count at
                // 14, compression at 16.
                const qint64 at = part->body.begin;
                const qint32 width = readI32(data, at + 4);
                const qint32 height = readI32(data, at + 8);
                format.bitCount = readU16(data, at + 14);
                if (readU32(data, at + 16) != kBiRgb || (format.bitCount != 24 && format.bitCount != 32)) {
                    error = QStringLiteral("frames are not uncompressed 24- or 32-bit pictures");
                    return false;
                }
                // A negative height means the rows are stored top-down; its magnitude has the same
                // bound as the width.
                if (width < 1 || width > kMaxDimension || height == 0 || height < -kMaxDimension
                    || height > kMaxDimension) {
                    error = QStringLiteral("frame size out of range");
                    return false;
                }
                format.width = width;
                format.height = height;
                format.stream = stream;
                if (!format.frameMs)
                    format.frameMs = avihMs;
                return true;
            }
        }
        // A bad chunk inside a stream list stops the whole search.
        if (!error.isEmpty())
            return false;
    }
    if (error.isEmpty())
        error = QStringLiteral("no video stream");
    return false;
}

QImage decodeFrame(const QByteArray &data, qint64 at, const VideoFormat &format)
{
    const int rows = std::abs(format.height);
    const int pixelBytes = format.bitCount / 8;
    // Rows are padded to a multiple of 4 bytes; for example, 33 pixels at 24 bits take 99 bytes,
    // giving a stride of 100.
    const qint64 stride = (qint64(format.width) * pixelBytes + 3) & ~qint64(3);
    QImage image(format.width, rows, QImage::Format_RGB32);
    for (int y = 0; y < rows; ++y) {
        // With a positive height, the first stored row is the bottom of the picture.
        const int sourceRow = format.height > 0 ? rows - 1 - y : y;
        const auto *src = reinterpret_cast<const uchar *>(data.constData() + at + sourceRow * stride);
        auto *dst = reinterpret_cast<QRgb *>(image.scanLine(y));
        // Pixels are stored blue, green, red; the fourth byte of a 32-bit pixel is skipped.
        for (int x = 0; x < format.width; ++x, src += pixelBytes)
            dst[x] = qRgb(src[2], src[1], src[0]);
    }
    return image;
}

// Collects the stream's frames from the movie list and from the 'rec '
// lists directly inside it.
bool readFrames(const QByteArray &data, Span movi, const VideoFormat &format, bool inRecord, TAviClip &clip,
                QString &error)
{
    // This is the same stride as in decodeFrame, so frameBytes is the least a frame chunk must
    // hold for decodeFrame to stay inside it.
    const qint64 stride = (qint64(format.width) * (format.bitCount / 8) + 3) & ~qint64(3);
    const qint64 frameBytes = stride * std::abs(format.height);
    const qint64 decodedBytes = qint64(format.width) * std::abs(format.height) * 4;
    const quint32 uncompressedId = frameChunkId(format.stream, 'd', 'b');
    const quint32 compressedId = frameChunkId(format.stream, 'd', 'c');

    ChunkReader reader(data, movi);
    while (const auto chunk = reader.next(error)) {
        // Only one level of rec lists is entered, because inRecord stops deeper recursion.
        if (!inRecord && chunk->id == fourcc("LIST") && chunk->listType == fourcc("rec ")) {
            if (!readFrames(data, chunk->body, format, true, clip, error))
                return false;
            continue;
        }
        // Chunks of other streams and other chunk types are skipped. Both the db and the dc ids
        // are decoded as raw pixels.
        if (chunk->id != uncompressedId && chunk->id != compressedId)
            continue;
        if (chunk->body.size() < frameBytes) {
            error = QStringLiteral("frame shorter than its picture");
            return false;
        }
        // Checked before decoding, so the decoded frames at 4 bytes per pixel never add up to more
        // than kMaxDecodedBytes.
        if ((qint64(clip.frames.size()) + 1) * decodedBytes > kMaxDecodedBytes) {
            error = QStringLiteral("clip too large");
            return false;
        }
        clip.frames.append(decodeFrame(data, chunk->body.begin, format));
    }
    // An empty error means the reader reached the end rather than a bad chunk.
    return error.isEmpty();
}

} // namespace

bool ReadAvi(const QByteArray &data, TAviClip &clip, QString *error)
{
    QString reason;
    ChunkReader file(data, {0, data.size()});
    const auto riff = file.next(reason);
    // Anything after the RIFF chunk is ignored.
    if (!riff || riff->id != fourcc("RIFF") || riff->listType != fourcc("AVI "))
        return fail(error, reason.isEmpty() ? QStringLiteral("not an AVI file") : reason);

    std::optional<Span> hdrl, movi;
    ChunkReader top(data, riff->body);
    // Only the first hdrl list and the first movi list are used; chunks that are not lists are
    // skipped.
    while (const auto chunk = top.next(reason)) {
        if (chunk->id != fourcc("LIST"))
            continue;
        if (chunk->listType == fourcc("hdrl") && !hdrl)
            hdrl = chunk->body;
        else if (chunk->listType == fourcc("movi") && !movi)
            movi = chunk->body;
    }
    if (!reason.isEmpty())
        return fail(error, reason);
    if (!hdrl || !movi)
        return fail(error, QStringLiteral("header or movie list missing"));

    VideoFormat format;
    if (!readHeader(data, *hdrl, format, reason))
        return fail(error, reason);
    // Filled separately, so `clip` is left unchanged on any failure.
    TAviClip result;
    // When the file gives no frame time, the default of 100 ms stays. A rate of 1000 with scale 1
    // gives 1 ms, which is raised to 10.
    result.frameMs = std::clamp(format.frameMs ? format.frameMs : result.frameMs, kMinFrameMs, kMaxFrameMs);
    if (!readFrames(data, *movi, format, false, result, reason))
        return fail(error, reason);
    if (result.frames.isEmpty())
        return fail(error, QStringLiteral("no video frames"));
    clip = std::move(result);
    return true;
}

bool LoadAvi(const QString &fileName, TAviClip &clip, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, file.errorString());
    // Checked before reading so that an oversized file is never loaded; read() also takes at most
    // the cap.
    if (file.size() > kMaxFileBytes)
        return fail(error, QStringLiteral("file too large"));
    return ReadAvi(file.read(kMaxFileBytes), clip, error);
}

TAviAnimation::TAviAnimation(QWidget *parent)
    : QWidget(parent)
{
    // Advances one frame per tick and wraps from m_last back to m_first.
    connect(&m_timer, &QTimer::timeout, this, [this] { showFrame(m_current >= m_last ? m_first : m_current + 1); });
}

bool TAviAnimation::Open(const QString &fileName)
{
    TAviClip clip;
    // The clip is loaded before anything else is touched, so a failed open leaves the current clip
    // and playback as they were.
    if (!LoadAvi(fileName, clip))
        return false;
    Stop();
    // ReadAvi guarantees at least one frame. RGB32 pixels carry full alpha and keep it through the
    // conversion below, so only exact colour matches become transparent.
    const QRgb background = clip.frames.constFirst().pixel(0, 0);
    m_frames.clear();
    for (const QImage &frame : std::as_const(clip.frames)) {
        QImage keyed = frame.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < keyed.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(keyed.scanLine(y));
            for (int x = 0; x < keyed.width(); ++x)
                if (line[x] == background)
                    line[x] = qRgba(0, 0, 0, 0);
        }
        m_frames.append(keyed);
    }
    m_timer.setInterval(clip.frameMs);
    // The range stays at the first frame until Play sets one, and the timer stays stopped.
    m_first = m_last = m_current = 0;
    resize(clip.frameSize());
    update();
    return true;
}

void TAviAnimation::Play(int first, int last)
{
    if (m_frames.isEmpty())
        return;
    const int count = int(m_frames.size());
    // Converts the 1-based arguments to 0-based and clamps them into the clip, with last never
    // before first: Play(0, 99) on 10 frames plays indices 0 to 9, and Play(2, 5) plays indices 1
    // to 4.
    m_first = std::clamp(first - 1, 0, count - 1);
    m_last = std::clamp(last - 1, m_first, count - 1);
    // Shown before the timer starts, so the first frame appears and is signalled at once rather
    // than after one interval.
    showFrame(m_first);
    m_timer.start();
}

void TAviAnimation::Stop() { m_timer.stop(); }

void TAviAnimation::showFrame(int index)
{
    m_current = index;
    update();
    // The signal counts from 1, like Play and currentFrame.
    emit frameChanged(m_current + 1);
}

void TAviAnimation::paintEvent(QPaintEvent *)
{
    if (m_frames.isEmpty())
        return;
    const QImage &frame = m_frames.at(m_current);
    QPainter painter(this);
    // The frame is centred; a frame larger than the widget gets negative offsets and is cropped on
    // both sides.
    painter.drawImage((width() - frame.width()) / 2, (height() - frame.height()) / 2, frame);
}

} // namespace vx
