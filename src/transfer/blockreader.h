#pragma once
// The default block reader: reads the file to send through an 8192-byte
// window, so one file read serves eight 1024-byte blocks, and fills the
// block holding the end of the file with the fill character.

#include <QtGlobal>

namespace vx {

struct TProtocolData;

// Opens FileName (unless a file is open already) and sets FileLength,
// BytesRemaining and FileDate. Failures are raised as minus the system's
// error number; an empty FileName raises -2.
void aapPrepareReading(TProtocolData &p);

// Fills `block` with `count` bytes from the file position (fill bytes past
// the end of the file), sets `count` to the number of file bytes among them
// and returns whether the block holds the end of the file. A read failure is
// raised as minus the system's error number and returns count 0, last.
bool aapReadProtocolBlock(TProtocolData &p, char *block, quint32 &count);

// Closes the file.
void aapFinishReading(TProtocolData &p);

} // namespace vx
