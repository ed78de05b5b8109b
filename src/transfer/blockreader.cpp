/*
 * Reads the file being sent, on behalf of the transmitter. aapPrepareReading opens the file and
 * sets its lengths. aapReadProtocolBlock copies each block out of a buffered window running from
 * StartOfs to EndOfs, and refills that window from the file when a block runs past it.
 * aapFinishReading drops the file and the buffer. All of this state lives in the TProtocolData
 * record, so preparing must come first, and FileOpen makes a second prepare do nothing.
 */
#include "blockreader.h"

#include "fileaccess_p.h"
#include "protocoldata.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace vx {

void aapPrepareReading(TProtocolData &p)
{
    p.ProtocolError = 0;
    if (p.FileOpen)
        return;
    if (p.FileName.isEmpty()) {
        apProtocolError(p, ecFileNotFound);
        return;
    }
    p.FileBuffer = QByteArray(kFileBufferSize, kBlockFillChar);
    auto file = std::make_unique<RawFile>();
    int error = file->open(p.FileName);
    // The counts of a transfer are 32-bit; a larger file cannot be sent.
    if (!error && file->size() > std::numeric_limits<qint32>::max())
        error = EFBIG;
    if (error) {
        p.FileBuffer.clear();
        apProtocolError(p, -error);
        return;
    }
    p.FileLength = qint32(file->size());
    p.BytesRemaining = p.FileLength.load();
    p.Sink->apMsgStatus(p, 0);
    p.FileDate = file->modified();
    p.File = std::move(file);
    p.FileOfs = p.StartOfs = p.EndOfs = p.LastOfs = 0;
    p.EndPending = false;
    p.FileOpen = true;
}

bool aapReadProtocolBlock(TProtocolData &p, char *block, quint32 &count)
{
    const qint64 pos = p.FileOfs;
    if (pos >= p.FileLength) {
        count = 0;
        return true;
    }
    if (pos > p.EndOfs || pos < p.LastOfs)
        p.EndOfs = pos; // outside the window: refill from the position
    // Example with a window at StartOfs 0 and EndOfs 8192: a 1024-byte block at 7680 keeps 512
    // bytes and moves them to the front. It then reads 7680 bytes from offset 8192, so the window
    // becomes 7680 to 15872.
    if (pos + count > p.EndOfs) {
        // Keep the window's bytes from the position on, read behind them.
        const qint64 kept = p.EndOfs - pos;
        char *buffer = p.FileBuffer.data();
        if (kept > 0)
            std::memmove(buffer, buffer + (pos - p.StartOfs), size_t(kept));
        const qint64 wanted = kFileBufferSize - kept;
        const qint64 got = p.File->readAt(p.EndOfs, buffer + kept, wanted);
        // readAt already returns a negated error number, so it is raised as it stands.
        if (got < 0) {
            apProtocolError(p, int(got));
            count = 0;
            return true;
        }
        p.StartOfs = pos;
        p.EndOfs = pos + kFileBufferSize;
        // A short read means the file ends inside this window; filling the rest pads the last
        // block with the fill character.
        p.EndPending = got < wanted;
        if (p.EndPending) {
            p.EndOfDataOfs = p.StartOfs + kept + got;
            std::memset(buffer + kept + got, kBlockFillChar, size_t(wanted - got));
        }
    }
    std::memcpy(block, p.FileBuffer.constData() + (pos - p.StartOfs), count);
    p.LastOfs = pos;
    // The count is cut to the file bytes in the block. For example, a 1024-byte block at 9728 with
    // EndOfDataOfs 10000 returns count 272 and true.
    if (p.EndPending && pos + count >= p.EndOfDataOfs) {
        count = quint32(p.EndOfDataOfs - pos);
        return true;
    }
    return false;
}

void aapFinishReading(TProtocolData &p)
{
    if (!p.FileOpen)
        return;
    p.File.reset();
    p.FileBuffer.clear();
    p.FileOpen = false;
}

} // namespace vx
