#pragma once

#include <lo/lo.h>

#include <string>

class MidiKeyboardSegment;
class OscMessage;

// The OSC control commands of one zone (its note range, transposition,
// controller passing, pitch wheel range, MIDI mode, stealing and channels)
// and of its mapping factories ("/add-mapping", "/list-mappings" and
// "/mapping/<name>/..." handed on to the named factory). Works on the zone
// it is made for, under the zone's locks; OSC or message thread.
class ZoneOscCommands {
public:
    explicit ZoneOscCommands(MidiKeyboardSegment& zone) : zone_(zone) {}

    // The reply (the caller owns it) or null when the command is not
    // answered. A command given a number that is not finite fails.
    OscMessage* handle(const char* path, const char* types, int numValues, lo_arg** values,
                       lo_message message) const;

    // Whether the arguments start with the expected types. Any thread.
    static bool hasTypes(const char* types, int numValues, const char* expected);

private:
    // The one-argument commands of the zone's settings table: an int, or
    // for a float setting a float or an int. Null for another path or
    // missing or wrongly typed arguments.
    OscMessage* handleSettingCommand(const char* path, const char* types, int numValues,
                                     lo_arg** values) const;
    OscMessage* handleMappingCommand(const std::string& rest, const char* types, int numValues,
                                     lo_arg** values, lo_message message) const;

    MidiKeyboardSegment& zone_;
};
