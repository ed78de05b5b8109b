/*
 * Sets up and updates the status part of the transfer record. The constructor installs the default
 * block-reader hooks. InProgress counts nested first/last status calls, so only the outermost pair
 * sends StatusFirst and StatusLast.
 */
#include "protocoldata.h"

#include "blockreader.h"
#include "fileaccess_p.h"

namespace vx {

TProtocolData::TProtocolData()
    : PrepareReading(aapPrepareReading)
    , ReadProtocolBlock(aapReadProtocolBlock)
    , FinishReading(aapFinishReading)
{
}

TProtocolData::~TProtocolData() = default;

void apResetStatus(TProtocolData &p)
{
    // While a transfer is in progress, the file length and remaining byte count are kept.
    if (p.InProgress == 0) {
        p.FileLength = 0;
        p.BytesRemaining = 0;
    }
    p.BytesTransferred = 0;
    p.BlockNum = 0;
    p.ElapsedTicks = 0;
    p.BlockErrors = 0;
    p.TotalErrors = 0;
    p.BlocksResent = 0;
    p.FallbackBlock = 0;
    p.ProtocolStatus = psOK;
    p.ProtocolError = 0;
    p.ReceiverCancelled = false;
}

void apShowFirstStatus(TProtocolData &p)
{
    if (p.InProgress == 0)
        p.Sink->apMsgStatus(p, StatusFirst);
    ++p.InProgress;
}

void apShowLastStatus(TProtocolData &p)
{
    if (p.InProgress == 0)
        return;
    // With two nested first calls, InProgress is 2: the first last call reports no options, the
    // second reports StatusLast.
    const bool last = --p.InProgress == 0;
    p.Sink->apMsgStatus(p, last ? StatusLast : 0);
}

void apProtocolError(TProtocolData &p, int code)
{
    // The sink is called before the code is stored, so it still sees the previous ProtocolError.
    p.Sink->apMsgError(p, code);
    p.ProtocolError = code;
}

} // namespace vx
