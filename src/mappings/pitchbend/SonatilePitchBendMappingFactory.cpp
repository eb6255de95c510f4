#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"

#include <cstring>

namespace {

bool hasArgument(const char* types, int numValues, lo_arg** values, int index, char type) {
    return types != nullptr && values != nullptr && numValues > index &&
           static_cast<int>(std::strlen(types)) > index && types[index] == type &&
           values[index] != nullptr;
}

} // namespace

SonatilePitchBendMappingFactory::SonatilePitchBendMappingFactory(PianoKeyboard& keyboard,
                                                                 MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    applyPitchWheelSetup();
}

SonatilePitchBendMappingFactory::~SonatilePitchBendMappingFactory() = default;

void SonatilePitchBendMappingFactory::applyPitchWheelSetup() {
    setMidiParameters(OscMidiConverter::kPitchWheel, 0.0f, 0.0f, 0.0f, -1, -1, -1, -1, false,
                      OscMidiConverter::kOutOfRangeClip);
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(OscMidiConverter::kPitchWheel);
}

void SonatilePitchBendMappingFactory::setName(const std::string& shortName) {
    SonatileBaseMappingFactory::setName(shortName);
    applyPitchWheelSetup();
}

void SonatilePitchBendMappingFactory::setBendFixedEndpoints(float minEnableDistance,
                                                            float bufferDistance) {
    fixedModeMinEnableDistance_.store(minEnableDistance);
    fixedModeBufferDistance_.store(bufferDistance);
    bendMode_.store(SonatilePitchBendMapping::kBendModeFixed);
}

void SonatilePitchBendMappingFactory::configureNewMapping(int noteNumber,
                                                          SonatilePitchBendMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    mapping->setRange(bendRange());
    mapping->setThresholds(bendThresholdSemitones(), bendThresholdKeyLength());
    if (bendMode() == SonatilePitchBendMapping::kBendModeFixed) {
        mapping->setBendMode(SonatilePitchBendMapping::kBendModeFixed);
        mapping->setFixedModeDistances(fixedModeMinEnableDistance(), fixedModeBufferDistance());
    } else {
        mapping->setBendMode(SonatilePitchBendMapping::kBendModeVariable);
    }
    mapping->setIgnoresMultipleFingers(bendIgnoresTwoFingers(), bendIgnoresThreeFingers());
}

OscMessage* SonatilePitchBendMappingFactory::handleControlMessage(const char* path,
                                                                  const char* types, int numValues,
                                                                  lo_arg** values,
                                                                  lo_message message) {
    if (path != nullptr) {
        const bool firstFloat = hasArgument(types, numValues, values, 0, 'f');
        if (std::strcmp(path, "/set-bend-range") == 0 && firstFloat) {
            setBendRange(oscArgFloat32(values[0]));
            return resultOk();
        }
        if (std::strcmp(path, "/set-bend-threshold") == 0 && firstFloat) {
            setBendThresholdSemitones(oscArgFloat32(values[0]));
            return resultOk();
        }
        if (std::strcmp(path, "/set-bend-fixed-endpoints") == 0 && firstFloat) {
            const float buffer =
                hasArgument(types, numValues, values, 1, 'f') ? oscArgFloat32(values[1]) : 0.0f;
            setBendFixedEndpoints(oscArgFloat32(values[0]), buffer);
            return resultOk();
        }
        if (std::strcmp(path, "/set-bend-variable-endpoints") == 0) {
            setBendVariableEndpoints();
            return resultOk();
        }
        if (std::strcmp(path, "/set-bend-ignores-multiple-fingers") == 0 &&
            hasArgument(types, numValues, values, 0, 'i') &&
            hasArgument(types, numValues, values, 1, 'i')) {
            setBendIgnoresMultipleFingers(oscArgInt32(values[0]) != 0, oscArgInt32(values[1]) != 0);
            return resultOk();
        }
    }
    return SonatileBaseMappingFactory::handleControlMessage(path, types, numValues, values,
                                                            message);
}

juce::XmlElement* SonatilePitchBendMappingFactory::getPreset() {
    juce::XmlElement* preset = SonatileBaseMappingFactory::getPreset();
    addPresetFloat(*preset, "bendRangeSemitones", bendRange(), kDefaultBendRangeSemitones);
    addPresetFloat(*preset, "bendThresholdSemitones", bendThresholdSemitones(),
                   kDefaultBendThresholdSemitones);
    addPresetFloat(*preset, "bendThresholdKeyLength", bendThresholdKeyLength(),
                   kDefaultBendThresholdKeyLength);
    addPresetInt(*preset, "bendMode", bendMode());
    addPresetFloat(*preset, "fixedModeMinEnableDistance", fixedModeMinEnableDistance(),
                   kDefaultFixedModeMinEnableDistance);
    addPresetFloat(*preset, "fixedModeBufferDistance", fixedModeBufferDistance(),
                   kDefaultFixedModeBufferDistance);
    addPresetBool(*preset, "bendIgnoresTwoFingers", bendIgnoresTwoFingers());
    addPresetBool(*preset, "bendIgnoresThreeFingers", bendIgnoresThreeFingers());
    return preset;
}

bool SonatilePitchBendMappingFactory::loadPreset(const juce::XmlElement* preset) {
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;
    float range = 0.0f, thresholdSemitones = 0.0f, thresholdKeyLength = 0.0f,
          minEnableDistance = 0.0f, bufferDistance = 0.0f;
    int mode = 0;
    bool ignoresTwo = false, ignoresThree = false;
    if (!readPresetFloat(*preset, "bendRangeSemitones", kDefaultBendRangeSemitones, range) ||
        !readPresetFloat(*preset, "bendThresholdSemitones", kDefaultBendThresholdSemitones,
                         thresholdSemitones) ||
        !readPresetFloat(*preset, "bendThresholdKeyLength", kDefaultBendThresholdKeyLength,
                         thresholdKeyLength) ||
        !readPresetInt(*preset, "bendMode", mode) ||
        !readPresetFloat(*preset, "fixedModeMinEnableDistance", kDefaultFixedModeMinEnableDistance,
                         minEnableDistance) ||
        !readPresetFloat(*preset, "fixedModeBufferDistance", kDefaultFixedModeBufferDistance,
                         bufferDistance) ||
        !readPresetBool(*preset, "bendIgnoresTwoFingers", ignoresTwo) ||
        !readPresetBool(*preset, "bendIgnoresThreeFingers", ignoresThree))
        return false;
    bendRangeSemitones_.store(range);
    bendThresholdSemitones_.store(thresholdSemitones);
    bendThresholdKeyLength_.store(thresholdKeyLength);
    bendMode_.store(mode);
    fixedModeMinEnableDistance_.store(minEnableDistance);
    fixedModeBufferDistance_.store(bufferDistance);
    setBendIgnoresMultipleFingers(ignoresTwo, ignoresThree);
    applyPitchWheelSetup();
    return true;
}
