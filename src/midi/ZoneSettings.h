#pragma once

#include "core/Setting.h"

#include <string>
#include <vector>

class MidiKeyboardSegment;

// One setting of a keyboard zone.
using ZoneSetting = Setting<MidiKeyboardSegment>;

// The table of a zone's settings, in the order of its preset's "Properties":
// for each its name, preset key, one-argument OSC command (if any), type,
// range, default and what becomes of a value outside the range. The zone's
// preset write and read, its one-argument commands and the windows walk it;
// every value goes through the zone's own setter, which holds the rules
// (locks, clamping, the MPE layout). Commands with several arguments
// ("/set-range", "/set-midi-channels", "/set-controller-pass") and the mode's
// "/set-midi-mode", which takes a name, are written by hand in
// ZoneOscCommands and call the same setters.
//
// The table is built once and stays valid for the program's lifetime. Read
// it from any thread; value() from any thread, write() from the message or
// OSC thread.
class ZoneSettings {
public:
    // Indices of the settings other code treats on their own.
    static constexpr int kOutputPort = 0;
    static constexpr int kMode = 1;
    static constexpr int kPolyphony = 13;

    static const std::vector<ZoneSetting>& table();
    // The index of the setting with the preset key, or -1.
    static int indexOf(const std::string& key);
    // Setting `index`'s value in the zone, NaN for an index out of range.
    static double value(MidiKeyboardSegment& zone, int index);
    // Writes setting `index` through its limits; Refused for an index out of
    // range.
    static SettingRule::Outcome write(MidiKeyboardSegment& zone, int index, double value);
};
