#pragma once
// A virtual unit behind the emulated cable, which follows the line speed the
// program sets and passes the bytes at that pace: a transfer lasts long
// enough to be watched, stopped or closed on. A fault hook may change or drop
// what crosses the cable.

#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QString>

namespace vx::test {

struct PacedUnit {
    sim::LinkEmulator cable;
    sim::VirtualInstrument unit;

    explicit PacedUnit(const sim::InstrumentKnobs &knobs, sim::FaultHook fault = {})
        : cable(followingLine(std::move(fault)))
        , unit(knobs)
    {
        cable.start();
        unit.start(cable.peerPath());
    }
    ~PacedUnit()
    {
        unit.stop();
        cable.stop();
    }
    // The end the program opens.
    QString programPath() const { return QString::fromStdString(cable.programPath()); }

private:
    static sim::LinkOptions followingLine(sim::FaultHook fault)
    {
        sim::LinkOptions line;
        line.follow = true;
        line.fault = std::move(fault);
        return line;
    }
};

} // namespace vx::test
