#pragma once

// The modes a zone plays in, numbered as presets and OSC commands number
// them. A plain value type: the zone and the zone service both name them.
class ZoneModes {
public:
    enum Mode {
        ModeOff = 0,
        ModePassThrough = 1,
        ModeMonophonic = 2,
        ModePolyphonic = 3,
        ModeMpe = 4
    };
};
