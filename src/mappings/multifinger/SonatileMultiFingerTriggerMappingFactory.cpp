/*
 * Copies one zone's multi-finger trigger settings into each mapping handed to configureNewMapping,
 * and lists the same settings in a table of getters, setters, labels, preset keys and defaults.
 * Both routes meet in the factory's atomics: a table row writes through a setter, and
 * configureNewMapping reads through the getters. The setters only store, so a mapping works with
 * the values copied into it when it was configured.
 */
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"

#include <cstdint>
#include <limits>

SonatileMultiFingerTriggerMappingFactory::SonatileMultiFingerTriggerMappingFactory(
    PianoKeyboard& keyboard, MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {}

SonatileMultiFingerTriggerMappingFactory::~SonatileMultiFingerTriggerMappingFactory() = default;

// Each getter is a separate atomic load, so the copy is not one snapshot. A setting changed on
// another thread meanwhile can give the mapping a new frame count beside the old touch count.
void SonatileMultiFingerTriggerMappingFactory::configureNewMapping(
    int noteNumber, SonatileMultiFingerTriggerMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    mapping->setZone(&zone_);
    mapping->setNumTouchesForTrigger(numTouchesForTrigger());
    mapping->setNumFramesForTrigger(numFramesForTrigger());
    mapping->setNumConsecutiveTapsForTrigger(numConsecutiveTapsForTrigger());
    mapping->setMaxTapSpacing(maxTapSpacing());
    mapping->setNeedsMidiNoteOn(needsMidiNoteOn());
    mapping->setTriggerOnAction(triggerOnAction());
    mapping->setTriggerOffAction(triggerOffAction());
    // A -1 is copied as it is, not replaced here by noteNumber; the same goes for the off note and
    // both velocities.
    mapping->setTriggerOnNoteNum(triggerOnNoteNum());
    mapping->setTriggerOffNoteNum(triggerOffNoteNum());
    mapping->setTriggerOnNoteVel(triggerOnNoteVel());
    mapping->setTriggerOffNoteVel(triggerOffNoteVel());
}

const std::vector<MappingSetting>& SonatileMultiFingerTriggerMappingFactory::settings() {
    using F = SonatileMultiFingerTriggerMappingFactory;
    using M = SonatileMultiFingerTriggerMapping;
    using S = MappingSetting;
    // The names follow the action values 1 to 3, so value 2 belongs to the second name. Reordering
    // them would mislabel the actions.
    static constexpr const char* kActionNames[] = {"None", "Note On", "Note Off"};
    // The touch count is limited to 1-3 and the tap count to at least 1, as
    // the editor sets them. Notes and velocities: -1 for the key's own;
    // actions out of range send nothing, as "None" does.
    const auto action = [](S setting) {
        return setting.limited(S::Limit::None, M::ActionNone, M::ActionNoteOff)
            .choices(kActionNames)
            .optionalInPreset();
    };
    // Built once, on the first call, and shared by all factories of this class, since the rows
    // name member functions and hold no object's values. The defaults repeat the initial values of
    // the atomics in the header and have to change with them. The limits belong to the rows alone:
    // a touch count of 5 becomes 3 through the table, but setNumTouchesForTrigger(5) stores 5.
    static const std::vector<MappingSetting> table = withCommonSettings({
        S::of<&F::numTouchesForTrigger, &F::setNumTouchesForTrigger>(S::Type::Int, "Touches",
                                                                     "numTouchesForTrigger", 2)
            .limited(S::Limit::Clamp, 1, 3)
            .optionalInPreset(),
        S::of<&F::numFramesForTrigger, &F::setNumFramesForTrigger>(S::Type::Int, "Frames",
                                                                   "numFramesForTrigger", 2)
            .optionalInPreset(),
        S::of<&F::numConsecutiveTapsForTrigger, &F::setNumConsecutiveTapsForTrigger>(
            S::Type::Int, "Repeat taps", "numConsecutiveTapsForTrigger", 1)
            .limited(S::Limit::Clamp, 1, std::numeric_limits<std::int32_t>::max())
            .optionalInPreset(),
        S::of<&F::maxTapSpacing, &F::setMaxTapSpacing>(S::Type::Double, "Tap spacing",
                                                       "maxTapSpacing", kDefaultMaxTapSpacing)
            .optionalInPreset(),
        S::of<&F::needsMidiNoteOn, &F::setNeedsMidiNoteOn>(S::Type::Bool, "Needs note",
                                                           "needsMidiNoteOn", 1)
            .optionalInPreset(),
        action(S::of<&F::triggerOnAction, &F::setTriggerOnAction>(
            S::Type::Choice, "On action", "triggerOnAction", M::ActionNoteOn)),
        action(S::of<&F::triggerOffAction, &F::setTriggerOffAction>(
            S::Type::Choice, "Off action", "triggerOffAction", M::ActionNone)),
        S::of<&F::triggerOnNoteNum, &F::setTriggerOnNoteNum>(S::Type::Int, "On note",
                                                             "triggerOnNoteNum", -1)
            .optionalInPreset(),
        S::of<&F::triggerOffNoteNum, &F::setTriggerOffNoteNum>(S::Type::Int, "Off note",
                                                               "triggerOffNoteNum", -1)
            .optionalInPreset(),
        S::of<&F::triggerOnNoteVel, &F::setTriggerOnNoteVel>(S::Type::Int, "On velocity",
                                                             "triggerOnNoteVel", -1)
            .optionalInPreset(),
        S::of<&F::triggerOffNoteVel, &F::setTriggerOffNoteVel>(S::Type::Int, "Off velocity",
                                                               "triggerOffNoteVel", -1)
            .optionalInPreset(),
    });
    return table;
}
