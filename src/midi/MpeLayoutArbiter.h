#pragma once

class MidiKeyboardSegment;

// Decides where an MPE zone lies on its MIDI output: the lower layout
// (manager channel 1, members from 2 upward) or the upper one (manager 16,
// members from 15 downward). Zones that share an output device must not share
// a channel, so the first MPE zone on a device takes the lower layout and a
// second one the upper; a zone that fits neither is refused. The MIDI input
// controller, which owns the zones, implements it.
class MpeLayoutArbiter {
public:
    virtual ~MpeLayoutArbiter() = default;

    // Whether the zone can be an MPE zone with this many member channels on
    // the output device (-1: the zone has no output, so nothing can
    // overlap). On success `upper` is the layout to take: the zone keeps its
    // current one (passed in `upper`) while that stays free, else the free
    // one. Message or OSC thread, with the hub's keyDataLock held.
    virtual bool placeMpeZone(const MidiKeyboardSegment& zone, int outputDevice, int members,
                              bool& upper) const = 0;
};
