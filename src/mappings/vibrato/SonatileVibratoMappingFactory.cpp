#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

#include <algorithm>
#include <cstring>

namespace {

bool hasArgument(const char* types, int numValues, lo_arg** values, char type) {
    return types != nullptr && values != nullptr && numValues >= 1 && types[0] == type &&
           values[0] != nullptr;
}

} // namespace

SonatileVibratoMappingFactory::SonatileVibratoMappingFactory(PianoKeyboard& keyboard,
                                                             MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    setVibratoControl(OscMidiConverter::kPitchWheel);
}

SonatileVibratoMappingFactory::~SonatileVibratoMappingFactory() = default;

void SonatileVibratoMappingFactory::setName(const std::string& shortName) {
    SonatileBaseMappingFactory::setName(shortName);
    setVibratoControl(vibratoControl());
}

void SonatileVibratoMappingFactory::setVibratoControl(int control) {
    if (control < 0 || control > OscMidiConverter::kPolyAftertouch)
        return;
    vibratoControl_.store(control);
    if (control == OscMidiConverter::kPitchWheel) {
        // An input range of 0 ... 0 makes the converter read the value in
        // semitones against the zone's pitch-wheel range.
        setMidiParameters(OscMidiConverter::kPitchWheel, 0.0f, 0.0f, 0.0f, -1, -1, -1, -1, false,
                          OscMidiConverter::kOutOfRangeClip);
    } else {
        setMidiParameters(control, 0.0f, 127.0f, 0.0f, 0, 0, 127, 0, false,
                          OscMidiConverter::kOutOfRangeExtrapolate);
    }
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(control);
}

void SonatileVibratoMappingFactory::configureNewMapping(int noteNumber,
                                                        SonatileVibratoMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    mapping->setRange(vibratoRange());
    mapping->setPrescaler(vibratoPrescaler());
    mapping->setThreshold(vibratoThreshold(), vibratoThresholdY());
    mapping->setRatio(vibratoRatioX(), vibratoRatioY());
    mapping->setTimeout(static_cast<double>(vibratoTimeout()));
}

OscMessage* SonatileVibratoMappingFactory::handleControlMessage(const char* path, const char* types,
                                                                int numValues, lo_arg** values,
                                                                lo_message message) {
    if (path != nullptr) {
        const bool intArgument = hasArgument(types, numValues, values, 'i');
        const bool floatArgument = hasArgument(types, numValues, values, 'f');
        if (std::strcmp(path, "/set-vibrato-control") == 0 && intArgument) {
            setVibratoControl(oscArgInt32(values[0]));
            return resultOk();
        }
        if (std::strcmp(path, "/set-vibrato-range") == 0 && floatArgument) {
            setVibratoRange(std::clamp(oscArgFloat32(values[0]), 0.01f, 127.0f));
            return resultOk();
        }
        if (std::strcmp(path, "/set-vibrato-prescaler") == 0 && floatArgument) {
            setVibratoPrescaler(oscArgFloat32(values[0]));
            return resultOk();
        }
        if (std::strcmp(path, "/set-vibrato-timeout") == 0 && floatArgument) {
            setVibratoTimeout(oscArgFloat32(values[0]));
            return resultOk();
        }
        if (std::strcmp(path, "/set-vibrato-threshold") == 0 && floatArgument) {
            setVibratoThreshold(std::clamp(oscArgFloat32(values[0]), 0.0f, 1.0f));
            return resultOk();
        }
    }
    return SonatileBaseMappingFactory::handleControlMessage(path, types, numValues, values,
                                                            message);
}

juce::XmlElement* SonatileVibratoMappingFactory::getPreset() {
    juce::XmlElement* preset = SonatileBaseMappingFactory::getPreset();
    addPresetInt(*preset, "vibratoControl", vibratoControl());
    addPresetFloat(*preset, "vibratoRange", vibratoRange(), kDefaultVibratoRange);
    addPresetFloat(*preset, "vibratoPrescaler", vibratoPrescaler(), kDefaultVibratoPrescaler);
    addPresetFloat(*preset, "vibratoTimeout", vibratoTimeout(), kDefaultVibratoTimeout);
    addPresetFloat(*preset, "vibratoOnsetThresholdX", vibratoThreshold(),
                   kDefaultVibratoOnsetThresholdX);
    addPresetFloat(*preset, "vibratoOnsetThresholdY", vibratoThresholdY(),
                   kDefaultVibratoOnsetThresholdY);
    addPresetFloat(*preset, "vibratoOnsetRatioX", vibratoRatioX(), kDefaultVibratoOnsetRatioX);
    addPresetFloat(*preset, "vibratoOnsetRatioY", vibratoRatioY(), kDefaultVibratoOnsetRatioY);
    return preset;
}

bool SonatileVibratoMappingFactory::loadPreset(const juce::XmlElement* preset) {
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;
    int control = 0;
    float range = 0.0f, prescaler = 0.0f, timeout = 0.0f, thresholdX = 0.0f, thresholdY = 0.0f,
          ratioX = 0.0f, ratioY = 0.0f;
    if (!readPresetInt(*preset, "vibratoControl", control) ||
        !readPresetFloat(*preset, "vibratoRange", kDefaultVibratoRange, range) ||
        !readPresetFloat(*preset, "vibratoPrescaler", kDefaultVibratoPrescaler, prescaler) ||
        !readPresetFloat(*preset, "vibratoTimeout", kDefaultVibratoTimeout, timeout) ||
        !readPresetFloat(*preset, "vibratoOnsetThresholdX", kDefaultVibratoOnsetThresholdX,
                         thresholdX) ||
        !readPresetFloat(*preset, "vibratoOnsetThresholdY", kDefaultVibratoOnsetThresholdY,
                         thresholdY) ||
        !readPresetFloat(*preset, "vibratoOnsetRatioX", kDefaultVibratoOnsetRatioX, ratioX) ||
        !readPresetFloat(*preset, "vibratoOnsetRatioY", kDefaultVibratoOnsetRatioY, ratioY))
        return false;
    setVibratoRange(range);
    setVibratoPrescaler(prescaler);
    setVibratoTimeout(timeout);
    setVibratoThreshold(thresholdX);
    setVibratoThresholdY(thresholdY);
    setVibratoRatioX(ratioX);
    setVibratoRatioY(ratioY);
    // The controller decides the output set-up that the base read from the
    // preset: apply it even when the stored controller is out of range and
    // the current one stays, so what loaded is what a save writes back.
    const bool known = control >= 0 && control <= OscMidiConverter::kPolyAftertouch;
    setVibratoControl(known ? control : vibratoControl());
    return true;
}
