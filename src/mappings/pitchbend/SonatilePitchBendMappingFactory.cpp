/*
 * Turns presets, editor changes and OSC commands into atomic bend settings, and copies those
 * settings into a mapping when one is created. Data flows one way: a setter or command stores a
 * value, and configureNewMapping reads it later, possibly on another thread. The pitch-wheel
 * converter setup is separate from these settings and is applied again after construction,
 * renaming and a successful preset load. Commands with several arguments are decoded here, and the
 * rest go to the base class, as do malformed ones.
 */
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"

#include <cstring>

namespace {

// The checks run from left to right, and each protects the next: strlen needs a non-null string,
// and types[index] and values[index] are read only once index is known to be below both lengths. A
// type string shorter than numValues therefore gives false rather than a read past its end.
bool hasArgument(const char* types, int numValues, lo_arg** values, int index, char type) {
    return types != nullptr && values != nullptr && numValues > index &&
           static_cast<int>(std::strlen(types)) > index && types[index] == type &&
           values[index] != nullptr;
}

} // namespace

SonatilePitchBendMappingFactory::SonatilePitchBendMappingFactory(PianoKeyboard& keyboard,
                                                                 MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    // Runs in the body because the base class must be constructed before its converter functions
    // can be used.
    applyPitchWheelSetup();
}

SonatilePitchBendMappingFactory::~SonatilePitchBendMappingFactory() = default;

void SonatilePitchBendMappingFactory::applyPitchWheelSetup() {
    setMidiParameters(OscMidiConverter::kPitchWheel, 0.0f, 0.0f, 0.0f, -1, -1, -1, -1, false,
                      OscMidiConverter::kOutOfRangeClip);
    // The converter may be null, so it is looked up and tested on each call.
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(OscMidiConverter::kPitchWheel);
}

void SonatilePitchBendMappingFactory::setName(const std::string& shortName) {
    SonatileBaseMappingFactory::setName(shortName);
    applyPitchWheelSetup();
}

void SonatilePitchBendMappingFactory::setBendFixedEndpoints(float minEnableDistance,
                                                            float bufferDistance) {
    // The distances are stored before the mode. configureNewMapping reads in the opposite order,
    // so a key event that sees the switch to fixed mode also sees the distances that came with it.
    fixedModeMinEnableDistance_.store(minEnableDistance);
    fixedModeBufferDistance_.store(bufferDistance);
    bendMode_.store(SonatilePitchBendMapping::kBendModeFixed);
}

void SonatilePitchBendMappingFactory::configureNewMapping(int noteNumber,
                                                          SonatilePitchBendMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    mapping->setRange(bendRange());
    // The mapping combines both thresholds with the range: at the defaults, 0.2 semitones / 2.0
    // gives 0.1 key lengths, equal to the key-length threshold. With a range of 1.0 the semitone
    // threshold gives 0.2 and wins.
    mapping->setThresholds(bendThresholdSemitones(), bendThresholdKeyLength());
    if (bendMode() == SonatilePitchBendMapping::kBendModeFixed) {
        mapping->setBendMode(SonatilePitchBendMapping::kBendModeFixed);
        mapping->setFixedModeDistances(fixedModeMinEnableDistance(), fixedModeBufferDistance());
    } else {
        // Catches every stored mode other than 2, since setBendMode does not check its value; a
        // stored 0 or 7 becomes mode 1 here.
        mapping->setBendMode(SonatilePitchBendMapping::kBendModeVariable);
    }
    mapping->setIgnoresMultipleFingers(bendIgnoresTwoFingers(), bendIgnoresThreeFingers());
}

// The table is built on the first call and shared by all factories of this type. It refers to
// member functions, not to an instance, so it must not hold values belonging to one zone.
const std::vector<MappingSetting>& SonatilePitchBendMappingFactory::settings() {
    using F = SonatilePitchBendMappingFactory;
    using S = MappingSetting;
    static constexpr const char* kModeNames[] = {"Variable Endpoints", "Fixed Endpoints"};
    // The endpoint mode and its two distances, and the two finger flags, are
    // set over OSC by commands that take several of them at once (see
    // handleControlMessage); here they are single settings for presets and
    // editors.
    static const std::vector<MappingSetting> table = withCommonSettings({
        S::of<&F::bendRange, &F::setBendRange>(S::Type::Float, "Bend range", "bendRangeSemitones",
                                               kDefaultBendRangeSemitones)
            .command("/set-bend-range"),
        S::of<&F::bendThresholdSemitones, &F::setBendThresholdSemitones>(
            S::Type::Float, "Threshold (semitones)", "bendThresholdSemitones",
            kDefaultBendThresholdSemitones)
            .command("/set-bend-threshold"),
        S::of<&F::bendThresholdKeyLength, &F::setBendThresholdKeyLength>(
            S::Type::Float, "Threshold (key length)", "bendThresholdKeyLength",
            kDefaultBendThresholdKeyLength),
        S::of<&F::bendMode, &F::setBendMode>(S::Type::Choice, "Endpoints", "bendMode",
                                             SonatilePitchBendMapping::kBendModeVariable)
            .limited(S::Limit::None, SonatilePitchBendMapping::kBendModeVariable,
                     SonatilePitchBendMapping::kBendModeFixed)
            .choices(kModeNames),
        S::of<&F::fixedModeMinEnableDistance, &F::setFixedModeMinEnableDistance>(
            S::Type::Float, "Minimum enable distance", "fixedModeMinEnableDistance",
            kDefaultFixedModeMinEnableDistance),
        S::of<&F::fixedModeBufferDistance, &F::setFixedModeBufferDistance>(
            S::Type::Float, "Buffer distance", "fixedModeBufferDistance",
            kDefaultFixedModeBufferDistance),
        S::of<&F::bendIgnoresTwoFingers, &F::setBendIgnoresTwoFingers>(
            S::Type::Bool, "Ignore two fingers", "bendIgnoresTwoFingers", 0),
        S::of<&F::bendIgnoresThreeFingers, &F::setBendIgnoresThreeFingers>(
            S::Type::Bool, "Ignore three fingers", "bendIgnoresThreeFingers", 0),
    });
    return table;
}

OscMessage* SonatilePitchBendMappingFactory::handleControlMessage(const char* path,
                                                                  const char* types, int numValues,
                                                                  lo_arg** values,
                                                                  lo_message message) {
    const FactoryChangeScope changes(*this); // commands of several arguments too
    if (path != nullptr) {
        if (std::strcmp(path, "/set-bend-fixed-endpoints") == 0 &&
            hasArgument(types, numValues, values, 0, 'f')) {
            // The second argument is optional: a lone 0.15 gives distances 0.15 and 0.0, and a
            // second argument that is not a float also counts as 0.0.
            const float buffer =
                hasArgument(types, numValues, values, 1, 'f') ? oscArgFloat32(values[1]) : 0.0f;
            setBendFixedEndpoints(oscArgFloat32(values[0]), buffer);
            return resultOk();
        }
        if (std::strcmp(path, "/set-bend-variable-endpoints") == 0) {
            setBendVariableEndpoints();
            return resultOk();
        }
        // Both integers are required, and any non-zero value means true: "1 0" ignores two fingers
        // but not three.
        if (std::strcmp(path, "/set-bend-ignores-multiple-fingers") == 0 &&
            hasArgument(types, numValues, values, 0, 'i') &&
            hasArgument(types, numValues, values, 1, 'i')) {
            setBendIgnoresMultipleFingers(oscArgInt32(values[0]) != 0, oscArgInt32(values[1]) != 0);
            return resultOk();
        }
    }
    // Reached with a null path, an unmatched path, or a command above whose arguments failed the
    // check.
    return SonatileBaseMappingFactory::handleControlMessage(path, types, numValues, values,
                                                            message);
}

bool SonatilePitchBendMappingFactory::loadPreset(const juce::XmlElement* preset) {
    // A failed base load returns before the converter is touched again.
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;
    applyPitchWheelSetup();
    return true;
}
