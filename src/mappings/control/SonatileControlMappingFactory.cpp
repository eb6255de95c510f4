#include "mappings/control/SonatileControlMappingFactory.h"

#include <algorithm>
#include <cstring>

namespace {

bool hasArgument(const char* types, int numValues, lo_arg** values, int index, char type) {
    return types != nullptr && values != nullptr && numValues > index &&
           static_cast<int>(std::strlen(types)) > index && types[index] == type &&
           values[index] != nullptr;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

SonatileControlMappingFactory::SonatileControlMappingFactory(PianoKeyboard& keyboard,
                                                             MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    setController(1);
}

SonatileControlMappingFactory::~SonatileControlMappingFactory() = default;

void SonatileControlMappingFactory::applyMidiParameters(int controller, bool use14Bit) {
    setMidiParameters(controller, inputRangeMin(), inputRangeMax(), inputRangeCenter(),
                      static_cast<int>(outputDefault()), static_cast<int>(outputRangeMin()),
                      static_cast<int>(outputRangeMax()), -1, use14Bit, outOfRangeBehavior());
}

void SonatileControlMappingFactory::setController(int controller) {
    selectController(controller, uses14Bit());
}

void SonatileControlMappingFactory::selectController(int controller, bool use14Bit) {
    if (controller < 0 || controller > kMaxControllerNumber)
        return;

    // The pitch wheel's range is in 14-bit units, every other controller's in
    // 7-bit units.
    const int current = midiControllerNumber();
    const auto convert = [this](auto&& fn) {
        outputRangeMax_.store(fn(outputRangeMax_.load()));
        outputRangeMin_.store(fn(outputRangeMin_.load()));
        outputDefault_.store(fn(outputDefault_.load()));
    };
    if (current == OscMidiConverter::kPitchWheel && controller != OscMidiConverter::kPitchWheel)
        convert([](float v) { return std::min(v * 0.0078125f, 127.0f); });
    else if (current != OscMidiConverter::kPitchWheel &&
             controller == OscMidiConverter::kPitchWheel)
        convert([](float v) { return v == 127.0f ? 16383.0f : v * 128.0f; });

    applyMidiParameters(controller, use14Bit);
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(midiControllerNumber());
}

void SonatileControlMappingFactory::setInputRangeMin(float value) {
    setMidiParameters(midiControllerNumber(), std::clamp(value, -1.0f, 1.0f), inputRangeMax(),
                      inputRangeCenter(), static_cast<int>(outputDefault()),
                      static_cast<int>(outputRangeMin()), static_cast<int>(outputRangeMax()), -1,
                      uses14Bit(), outOfRangeBehavior());
}

void SonatileControlMappingFactory::setInputRangeMax(float value) {
    setMidiParameters(midiControllerNumber(), inputRangeMin(), std::clamp(value, -1.0f, 1.0f),
                      inputRangeCenter(), static_cast<int>(outputDefault()),
                      static_cast<int>(outputRangeMin()), static_cast<int>(outputRangeMax()), -1,
                      uses14Bit(), outOfRangeBehavior());
}

void SonatileControlMappingFactory::setInputRangeCenter(float value) {
    setMidiParameters(midiControllerNumber(), inputRangeMin(), inputRangeMax(),
                      std::clamp(value, -1.0f, 1.0f), static_cast<int>(outputDefault()),
                      static_cast<int>(outputRangeMin()), static_cast<int>(outputRangeMax()), -1,
                      uses14Bit(), outOfRangeBehavior());
}

void SonatileControlMappingFactory::setOutputRangeMin(float value) {
    outputRangeMin_.store(value);
    applyMidiParameters();
}

void SonatileControlMappingFactory::setOutputRangeMax(float value) {
    outputRangeMax_.store(value);
    applyMidiParameters();
}

void SonatileControlMappingFactory::setOutputDefault(float value) {
    outputDefault_.store(value);
    applyMidiParameters();
}

void SonatileControlMappingFactory::setOutOfRangeBehavior(int behavior) {
    setMidiParameters(midiControllerNumber(), inputRangeMin(), inputRangeMax(), inputRangeCenter(),
                      static_cast<int>(outputDefault()), static_cast<int>(outputRangeMin()),
                      static_cast<int>(outputRangeMax()), -1, uses14Bit(), behavior);
}

void SonatileControlMappingFactory::setUses14BitControl(bool use14Bit) {
    applyMidiParameters(midiControllerNumber(), use14Bit);
}

void SonatileControlMappingFactory::configureNewMapping(int noteNumber,
                                                        SonatileControlMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    const int parameter = inputParameter();
    if (parameter >= 0 && parameter <= 5)
        mapping->setInputParameter(parameter);
    const int type = inputType();
    if (type >= 0 && type <= 3)
        mapping->setInputType(type);
    mapping->setOutputDefault(outputDefault());
    mapping->setThreshold(threshold());
    mapping->setIgnoresTwoFingers(ignoresTwoFingers());
    mapping->setIgnoresThreeFingers(ignoresThreeFingers());
    const int dir = direction();
    if (dir >= 0 && dir <= 3)
        mapping->setDirection(dir);
}

OscMessage* SonatileControlMappingFactory::handleControlMessage(const char* path, const char* types,
                                                                int numValues, lo_arg** values,
                                                                lo_message message) {
    if (path != nullptr) {
        const bool firstInt = hasArgument(types, numValues, values, 0, 'i');
        const bool firstFloat = hasArgument(types, numValues, values, 0, 'f');
        const auto intArg = [values](int i) { return oscArgInt32(values[i]); };
        const auto floatArg = [values](int i) { return oscArgFloat32(values[i]); };

        if (std::strcmp(path, "/set-input-parameter") == 0 && firstInt) {
            const int parameter = intArg(0);
            if (parameter >= 1 && parameter <= 5)
                setInputParameter(parameter);
            return resultOk();
        }
        if (std::strcmp(path, "/set-input-type") == 0 && firstInt) {
            const int type = intArg(0);
            if (type >= 1 && type <= 3)
                setInputType(type);
            return resultOk();
        }
        if (std::strcmp(path, "/set-input-range-min") == 0 && firstFloat) {
            setInputRangeMin(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-input-range-max") == 0 && firstFloat) {
            setInputRangeMax(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-input-range-center") == 0 && firstFloat) {
            setInputRangeCenter(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-output-range-min") == 0 && firstFloat) {
            setOutputRangeMin(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-output-range-max") == 0 && firstFloat) {
            setOutputRangeMax(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-output-default") == 0 && firstFloat) {
            setOutputDefault(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-out-of-range-behavior") == 0 && firstInt) {
            setOutOfRangeBehavior(intArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-midi-controller") == 0 && firstInt) {
            if (hasArgument(types, numValues, values, 1, 'i'))
                setUses14BitControl(intArg(1) != 0);
            if (intArg(0) > 0)
                setController(intArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-threshold") == 0 && firstFloat) {
            setThreshold(floatArg(0));
            return resultOk();
        }
        if (std::strcmp(path, "/set-ignores-multiple-fingers") == 0 && firstInt &&
            hasArgument(types, numValues, values, 1, 'i')) {
            setIgnoresTwoFingers(intArg(0) != 0);
            setIgnoresThreeFingers(intArg(1) != 0);
            return resultOk();
        }
        if (std::strcmp(path, "/set-direction") == 0) {
            if (firstInt) {
                setDirection(intArg(0));
                return resultOk();
            }
            if (hasArgument(types, numValues, values, 0, 's')) {
                const char* text = oscArgString(values[0]);
                if (startsWith(text, "norm"))
                    setDirection(SonatileControlMapping::kDirectionNormal);
                else if (startsWith(text, "rev"))
                    setDirection(SonatileControlMapping::kDirectionReverse);
                else if (startsWith(text, "always") || startsWith(text, "both"))
                    setDirection(SonatileControlMapping::kDirectionAlwaysPositive);
                else
                    return OscMessage::create("/result", "i", 1);
                return resultOk();
            }
        }
    }
    return SonatileBaseMappingFactory::handleControlMessage(path, types, numValues, values,
                                                            message);
}

juce::XmlElement* SonatileControlMappingFactory::getPreset() {
    juce::XmlElement* preset = SonatileBaseMappingFactory::getPreset();
    addPresetInt(*preset, "inputParameter", inputParameter());
    addPresetInt(*preset, "inputType", inputType());
    addPresetFloat(*preset, "outputRangeMin", outputRangeMin(), kDefaultOutputRangeMin);
    addPresetFloat(*preset, "outputRangeMax", outputRangeMax(), kDefaultOutputRangeMax);
    addPresetFloat(*preset, "outputDefault", outputDefault(), kDefaultOutputDefault);
    addPresetFloat(*preset, "threshold", threshold(), kDefaultThreshold);
    addPresetBool(*preset, "ignoresTwoFingers", ignoresTwoFingers());
    addPresetBool(*preset, "ignoresThreeFingers", ignoresThreeFingers());
    addPresetInt(*preset, "direction", direction());
    addPresetBool(*preset, "use14Bit", uses14Bit());
    return preset;
}

bool SonatileControlMappingFactory::loadPreset(const juce::XmlElement* preset) {
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;

    int parameter = 0, type = 0, dir = 0;
    float outMin = 0.0f, outMax = 0.0f, outDefault = 0.0f, thresholdValue = 0.0f;
    bool ignoresTwo = false, ignoresThree = false;
    if (!readPresetInt(*preset, "inputParameter", parameter) ||
        !readPresetInt(*preset, "inputType", type) ||
        !readPresetFloat(*preset, "outputRangeMin", kDefaultOutputRangeMin, outMin) ||
        !readPresetFloat(*preset, "outputRangeMax", kDefaultOutputRangeMax, outMax) ||
        !readPresetFloat(*preset, "outputDefault", kDefaultOutputDefault, outDefault) ||
        !readPresetFloat(*preset, "threshold", kDefaultThreshold, thresholdValue) ||
        !readPresetBool(*preset, "ignoresTwoFingers", ignoresTwo) ||
        !readPresetBool(*preset, "ignoresThreeFingers", ignoresThree) ||
        !readPresetInt(*preset, "direction", dir))
        return false;
    bool use14Bit = uses14Bit();
    readPresetBool(*preset, "use14Bit", use14Bit); // optional

    inputParameter_.store(parameter);
    inputType_.store(type);
    outputRangeMin_.store(outMin);
    outputRangeMax_.store(outMax);
    outputDefault_.store(outDefault);
    threshold_.store(thresholdValue);
    ignoresTwoFingers_.store(ignoresTwo);
    ignoresThreeFingers_.store(ignoresThree);
    direction_.store(dir);

    if (midiControllerNumber() > 0)
        selectController(midiControllerNumber(), use14Bit);
    return true;
}
