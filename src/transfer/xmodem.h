#pragma once
// The XModem transmitter: a state machine driven by the port's events. It has
// no thread of its own; the port's dispatch thread calls the step function
// for received data, timers and output levels, the front calls it once at the
// start and once to cancel. All entries are serialised by the record's lock.

#include "transfer/protocoldata.h"

namespace vx {

// Mode setters. The four after xpReinit return ecProtocolUnsupported and
// change nothing when the record's type is not an XModem or YModem type.
void xpReinit(TProtocolData &p, bool crc, bool oneK, bool stream);
int xpSetCRCMode(TProtocolData &p, bool on);
int xpSet1KMode(TProtocolData &p, bool on);
int xpSetGMode(TProtocolData &p, bool on);
int xpSetBlockWait(TProtocolData &p, quint32 ticks);

// The protocol type that the mode flags stand for.
TProtocolType xpProtocolType(const TProtocolData &p);

// Gets a transfer ready: resets the counters, reports the first status and
// asks the sink for the file name. Leaves the record in txInitial, or with
// the error stored when there is no file.
void xpPrepareTransmit(TProtocolData &p);

// The step function: forwards to xpTransmitPrim.
bool xpTransmit(TProtocolData &p, StepEvent event, int handle);
// Runs the state machine for one event. Returns whether the transfer
// finished (in this call or before).
bool xpTransmitPrim(TProtocolData &p, StepEvent event, int handle);

// Discards pending output and sends the cancel sequence when the port is
// open; always makes a status report due.
void xpCancel(TProtocolData &p);

} // namespace vx
