#include "midi/ZoneSettings.h"

#include "midi/MidiKeyboardSegment.h"

#include <limits>

namespace {

std::vector<ZoneSetting> buildTable() {
    using Z = MidiKeyboardSegment;
    using S = ZoneSetting;
    using Limit = SettingRule::Limit;
    using Type = SettingRule::Type;
    static constexpr const char* kModeNames[] = {"Off", "Passthrough", "Monophonic", "Polyphonic",
                                                 "MPE"};
    return {
        // The zone number; the router's key for the zone's output.
        S::of<&Z::outputPort, &Z::setOutputPort>(Type::Int, "Zone number", "outputPort", 0),
        // A number that names no mode switches the zone off. MPE may be
        // refused (the zone keeps its mode); "/set-midi-mode" takes a name.
        S::of<&Z::mode, &Z::setMode>(Type::Choice, "MIDI mode", "mode", Z::ModeOff)
            .limited(Limit::Reset, Z::ModeOff, Z::ModeMpe)
            .choices(kModeNames),
        // Bit n: input channel n + 1; stored as given.
        S::of<&Z::channelMask, &Z::setChannelMask>(Type::Int, "Input channels", "channelMask", 0),
        S::of<&Z::noteMin, &Z::setNoteMin>(Type::Int, "Lowest note", "noteMin", 0)
            .limited(Limit::Clamp, 0, 127),
        S::of<&Z::noteMax, &Z::setNoteMax>(Type::Int, "Highest note", "noteMax", 127)
            .limited(Limit::Clamp, 0, 127),
        S::of<&Z::outputChannelLowest, &Z::setOutputChannelLowest>(
            Type::Int, "Lowest output channel", "outputChannelLowest", 0)
            .limited(Limit::Clamp, 0, 15),
        S::of<&Z::outputTransposition, &Z::setOutputTransposition>(Type::Int, "Transposition",
                                                                   "outputTransposition", 0)
            .command("/set-transpose")
            .limited(Limit::Refuse, -48, 48),
        S::of<&Z::damperPedalEnabled, &Z::setDamperPedalEnabled>(Type::Bool, "Damper pedal",
                                                                 "damperPedalEnabled", 1),
        S::of<&Z::usesKeyboardChannelPressure, &Z::setUsesKeyboardChannelPressure>(
            Type::Bool, "Pass channel pressure", "usesKeyboardChannelPressure", 0),
        S::of<&Z::usesKeyboardPitchWheel, &Z::setUsesKeyboardPitchWheel>(
            Type::Bool, "Pass pitch wheel", "usesKeyboardPitchWheel", 0),
        S::of<&Z::usesKeyboardModWheel, &Z::setUsesKeyboardModWheel>(
            Type::Bool, "Pass modulation wheel", "usesKeyboardModWheel", 0),
        S::of<&Z::usesKeyboardMidiControllers, &Z::setUsesKeyboardMidiControllers>(
            Type::Bool, "Pass other controllers", "usesKeyboardMidiControllers", 0),
        // "/set-pitchwheel-range" also takes an int.
        S::of<&Z::pitchWheelRange, &Z::setPitchWheelRange>(
            Type::Float, "Pitch wheel range", "pitchWheelRange", Z::kDefaultPitchWheelRange)
            .command("/set-pitchwheel-range")
            .limited(Limit::Clamp, 0, 48),
        // A new zone has 0 until it is first given a number, which the
        // setter clamps to 1-16; so a number outside, such as the 0 of a new
        // zone's preset, leaves the zone's. An MPE zone refuses a number that
        // would overlap another MPE zone.
        S::of<&Z::polyphony, &Z::setPolyphony>(Type::Int, "Polyphony", "retransmitMaxPolyphony", 0)
            .limited(Limit::Ignore, 1, 16),
        S::of<&Z::voiceStealingEnabled, &Z::setVoiceStealingEnabled>(Type::Bool, "Voice stealing",
                                                                     "useVoiceStealing", 0)
            .command("/set-midi-stealing"),
    };
}

} // namespace

const std::vector<ZoneSetting>& ZoneSettings::table() {
    static const std::vector<ZoneSetting> settings = buildTable();
    return settings;
}

int ZoneSettings::indexOf(const std::string& key) {
    return ZoneSetting::indexIn(table(), key);
}

double ZoneSettings::value(MidiKeyboardSegment& zone, int index) {
    const std::vector<ZoneSetting>& settings = table();
    if (index < 0 || index >= static_cast<int>(settings.size()))
        return std::numeric_limits<double>::quiet_NaN();
    return settings[static_cast<std::size_t>(index)].read(zone);
}

SettingRule::Outcome ZoneSettings::write(MidiKeyboardSegment& zone, int index, double value) {
    const std::vector<ZoneSetting>& settings = table();
    if (index < 0 || index >= static_cast<int>(settings.size()))
        return SettingRule::Outcome::Refused;
    return settings[static_cast<std::size_t>(index)].write(zone, value);
}
