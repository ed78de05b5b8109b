#pragma once
// A virtual unit behind the emulated cable, which follows the line speed the
// program sets and passes the bytes at that pace: a transfer lasts long
// enough to be watched, stopped or closed on.

#include "linkemulator.h"
#include "virtualinstrument.h"

#include <QString>

namespace vx::test {

struct PacedUnit {
    sim::LinkEmulator cable{followingLine()};
    sim::VirtualInstrument unit;

    explicit PacedUnit(const sim::InstrumentKnobs &knobs)
        : unit(knobs)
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
    static sim::LinkOptions followingLine()
    {
        sim::LinkOptions line;
        line.follow = true;
        return line;
    }
};

} // namespace vx::test
