/*
 * Holds the settings of the control mappings and keeps the zone's MIDI converter in step with
 * them. Changes to the controller, the ranges, the 14-bit flag or the out-of-range behaviour end
 * in setMidiParameters(), which takes the full set at once, so each setter passes the current
 * values of everything it does not change. The output range and default are stored here as floats
 * and must be stored before that call, while the other values are stored by the base during it.
 * Commands and presets reach the same setters through the settings table, apart from a few
 * commands handled by hand. New mappings get their copies of the settings in
 * configureNewMapping().
 */
#include "mappings/control/SonatileControlMappingFactory.h"

#include <algorithm>
#include <cstring>

namespace {

// The null tests come first because strlen and the indexing rely on them. Both the count and the
// length of the type string must reach past the index, so a message with too few arguments fails
// here instead of being read beyond its end.
bool hasArgument(const char* types, int numValues, lo_arg** values, int index, char type) {
    return types != nullptr && values != nullptr && numValues > index &&
           static_cast<int>(std::strlen(types)) > index && types[index] == type &&
           values[index] != nullptr;
}

// The comparison is case-sensitive, and a text shorter than the prefix does not match: "normal"
// starts with "norm", "no" does not. Neither pointer may be null.
bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

SonatileControlMappingFactory::SonatileControlMappingFactory(PianoKeyboard& keyboard,
                                                             MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    // Until this call the controller number is -1, and setMidiParameters() ignores a negative
    // controller. Without it, the input range setters would have no effect until a controller was
    // chosen.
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

// A number out of range changes nothing, neither the controller nor the 14-bit flag.
void SonatileControlMappingFactory::selectController(int controller, bool use14Bit) {
    if (controller < 0 || controller > kMaxControllerNumber)
        return;

    // The pitch wheel's range is in 14-bit units, every other controller's in
    // 7-bit units.
    const int current = midiControllerNumber();
    // The three output values are converted together, so they stay in the same units as each
    // other.
    const auto convert = [this](auto&& fn) {
        outputRangeMax_.store(fn(outputRangeMax_.load()));
        outputRangeMin_.store(fn(outputRangeMin_.load()));
        outputDefault_.store(fn(outputDefault_.load()));
    };
    // Leaving the pitch wheel divides by 128: 8192 becomes 64, and 16383, which gives just under
    // 128, is held at 127. Going to the wheel multiplies by 128, except that 127 becomes 16383
    // instead of 16256, so a full-scale maximum stays full scale in both directions. A change
    // between two other controllers, or to the same one, converts nothing.
    if (current == OscMidiConverter::kPitchWheel && controller != OscMidiConverter::kPitchWheel)
        convert([](float v) { return std::min(v * 0.0078125f, 127.0f); });
    else if (current != OscMidiConverter::kPitchWheel &&
             controller == OscMidiConverter::kPitchWheel)
        convert([](float v) { return v == 127.0f ? 16383.0f : v * 128.0f; });

    // This must follow the conversion, because it reads the stored output values. It also changes
    // midiControllerNumber(), which is why the old number was read beforehand.
    applyMidiParameters(controller, use14Bit);
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(midiControllerNumber());
}

// The clamp repeats the limit in the settings table, so a direct caller gets the same bounds as a
// command or a preset.
void SonatileControlMappingFactory::setInputRangeMin(float value) {
    setMidiParameters(midiControllerNumber(),
                      std::clamp(value, -kInputRangeLimit, kInputRangeLimit), inputRangeMax(),
                      inputRangeCenter(), static_cast<int>(outputDefault()),
                      static_cast<int>(outputRangeMin()), static_cast<int>(outputRangeMax()), -1,
                      uses14Bit(), outOfRangeBehavior());
}

void SonatileControlMappingFactory::setInputRangeMax(float value) {
    setMidiParameters(midiControllerNumber(), inputRangeMin(),
                      std::clamp(value, -kInputRangeLimit, kInputRangeLimit), inputRangeCenter(),
                      static_cast<int>(outputDefault()), static_cast<int>(outputRangeMin()),
                      static_cast<int>(outputRangeMax()), -1, uses14Bit(), outOfRangeBehavior());
}

// The centre is held to the fixed limits, not to the current minimum and maximum.
void SonatileControlMappingFactory::setInputRangeCenter(float value) {
    setMidiParameters(midiControllerNumber(), inputRangeMin(), inputRangeMax(),
                      std::clamp(value, -kInputRangeLimit, kInputRangeLimit),
                      static_cast<int>(outputDefault()), static_cast<int>(outputRangeMin()),
                      static_cast<int>(outputRangeMax()), -1, uses14Bit(), outOfRangeBehavior());
}

// The value is stored first because applyMidiParameters() reads it back; in the other order the
// converter would get the previous minimum.
void SonatileControlMappingFactory::setOutputRangeMin(float value) {
    outputRangeMin_.store(value);
    applyMidiParameters();
}

void SonatileControlMappingFactory::setOutputRangeMax(float value) {
    outputRangeMax_.store(value);
    applyMidiParameters();
}

// The default has two uses: the converter gets it here as a whole number, and
// configureNewMapping() copies it unrounded into the mapping, which sends it from resetState().
void SonatileControlMappingFactory::setOutputDefault(float value) {
    outputDefault_.store(value);
    applyMidiParameters();
}

void SonatileControlMappingFactory::setOutOfRangeBehavior(int behavior) {
    setMidiParameters(midiControllerNumber(), inputRangeMin(), inputRangeMax(), inputRangeCenter(),
                      static_cast<int>(outputDefault()), static_cast<int>(outputRangeMin()),
                      static_cast<int>(outputRangeMax()), -1, uses14Bit(), behavior);
}

// The new flag travels as an argument because uses14Bit() still returns the old one until the base
// has stored it. The output range is not converted: its units depend on whether the controller is
// the pitch wheel, not on this flag.
void SonatileControlMappingFactory::setUses14BitControl(bool use14Bit) {
    applyMidiParameters(midiControllerNumber(), use14Bit);
}

void SonatileControlMappingFactory::configureNewMapping(int noteNumber,
                                                        SonatileControlMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    // Each choice is read once into a local, so the value tested is the value passed on even if
    // another thread changes the setting in between. A rejected value leaves the mapping's initial
    // one, here the Y position.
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
    // The table does not limit the direction, so this test matters: 7 would be skipped, leaving
    // the mapping at kDirectionNormal. A 0 is copied and acts as normal, because process() tests
    // only for the other two directions.
    const int dir = direction();
    if (dir >= 0 && dir <= 3)
        mapping->setDirection(dir);
}

const std::vector<MappingSetting>& SonatileControlMappingFactory::settings() {
    using F = SonatileControlMappingFactory;
    using S = MappingSetting;
    // The names follow the order of the enum, whose values start at 1, so "X Position" belongs to
    // kInputParameterXPosition. A new enum value needs a name at the same place and a higher upper
    // limit in the table below. The same goes for the next two lists.
    static constexpr const char* kParameterNames[] = {"X Position", "Y Position", "Contact Area",
                                                      "2-Finger Mean", "2-Finger Distance"};
    static constexpr const char* kTypeNames[] = {"Absolute", "1st Touch Relative",
                                                 "Note Onset Relative"};
    static constexpr const char* kDirectionNames[] = {"Normal", "Reverse", "Always Positive"};
    // "/set-midi-controller" (the controller with an optional 14-bit flag)
    // and "/set-ignores-multiple-fingers" (both flags at once) take several
    // arguments, and "/set-direction" also takes a name: those are written by
    // hand in handleControlMessage. The int form of "/set-direction" is the
    // table's.
    const auto inputRange = [](S setting, const char* command) {
        return setting.command(command).limited(S::Limit::Clamp, -kInputRangeLimit,
                                                kInputRangeLimit);
    };
    // Built on the first call and shared by all factories of this type; the entries name member
    // functions, not one object. The order matters, since presets are written and by default
    // applied in table order. The second list gives common settings a setter, command or limit
    // without moving them, so the index constants of the base still fit. The 14-bit flag is
    // optional in presets, so a preset without that key still loads.
    static const std::vector<MappingSetting> table = withCommonSettings(
        {
            S::of<&F::inputParameter, &F::setInputParameter>(
                S::Type::Choice, "Input parameter", "inputParameter",
                SonatileControlMapping::kInputParameterYPosition)
                .command("/set-input-parameter")
                .limited(S::Limit::Ignore, 1, 5)
                .choices(kParameterNames),
            S::of<&F::inputType, &F::setInputType>(S::Type::Choice, "Input type", "inputType",
                                                   SonatileControlMapping::kTypeAbsolute)
                .command("/set-input-type")
                .limited(S::Limit::Ignore, 1, 3)
                .choices(kTypeNames),
            S::of<&F::outputRangeMin, &F::setOutputRangeMin>(
                S::Type::Float, "Output minimum", "outputRangeMin", kDefaultOutputRangeMin)
                .command("/set-output-range-min"),
            S::of<&F::outputRangeMax, &F::setOutputRangeMax>(
                S::Type::Float, "Output maximum", "outputRangeMax", kDefaultOutputRangeMax)
                .command("/set-output-range-max"),
            S::of<&F::outputDefault, &F::setOutputDefault>(S::Type::Float, "Output default",
                                                           "outputDefault", kDefaultOutputDefault)
                .command("/set-output-default"),
            S::of<&F::threshold, &F::setThreshold>(S::Type::Float, "Threshold", "threshold",
                                                   kDefaultThreshold)
                .command("/set-threshold"),
            S::of<&F::ignoresTwoFingers, &F::setIgnoresTwoFingers>(
                S::Type::Bool, "Ignore two fingers", "ignoresTwoFingers", 0),
            S::of<&F::ignoresThreeFingers, &F::setIgnoresThreeFingers>(
                S::Type::Bool, "Ignore three fingers", "ignoresThreeFingers", 0),
            S::of<&F::direction, &F::setDirection>(S::Type::Choice, "Direction", "direction",
                                                   SonatileControlMapping::kDirectionNormal)
                .command("/set-direction")
                .limited(S::Limit::None, 1, 3)
                .choices(kDirectionNames),
            S::of<&F::uses14Bit, &F::setUses14BitControl>(S::Type::Bool, "14-bit control",
                                                          "use14Bit", 0)
                .optionalInPreset(),
        },
        {
            inputRange(commonSetting(kInputRangeMinSetting).setBy<&F::setInputRangeMin>(),
                       "/set-input-range-min"),
            inputRange(commonSetting(kInputRangeMaxSetting).setBy<&F::setInputRangeMax>(),
                       "/set-input-range-max"),
            inputRange(commonSetting(kInputRangeCenterSetting).setBy<&F::setInputRangeCenter>(),
                       "/set-input-range-center"),
            commonSetting(kOutOfRangeBehaviorSetting)
                .setBy<&F::setOutOfRangeBehavior>()
                .command("/set-out-of-range-behavior"),
            commonSetting(kMidiControllerSetting)
                .setBy<&F::setController>()
                .byDefault(1)
                .limited(S::Limit::Ignore, 0, kMaxControllerNumber),
        });
    return table;
}

OscMessage* SonatileControlMappingFactory::handleControlMessage(const char* path, const char* types,
                                                                int numValues, lo_arg** values,
                                                                lo_message message) {
    const FactoryChangeScope changes(*this); // commands of several arguments too
    if (path != nullptr) {
        const bool firstInt = hasArgument(types, numValues, values, 0, 'i');
        // Does no checking of its own, so hasArgument() must have accepted the index first.
        const auto intArg = [values](int i) { return oscArgInt32(values[i]); };

        // The flag is set before the controller because setController() carries on whatever flag
        // is stored. The arguments (7, 1) turn 14-bit on for the old controller, then select 7
        // with it still on. With (0, 1) only the flag changes, and the answer is still 0.
        if (std::strcmp(path, "/set-midi-controller") == 0 && firstInt) {
            if (hasArgument(types, numValues, values, 1, 'i'))
                setUses14BitControl(intArg(1) != 0);
            if (intArg(0) > 0)
                setController(intArg(0));
            return resultOk();
        }
        // Both integers are required; with only one, the message falls through to the base and
        // neither flag changes.
        if (std::strcmp(path, "/set-ignores-multiple-fingers") == 0 && firstInt &&
            hasArgument(types, numValues, values, 1, 'i')) {
            setIgnoresTwoFingers(intArg(0) != 0);
            setIgnoresThreeFingers(intArg(1) != 0);
            return resultOk();
        }
        // Only the text form is handled here; an integer goes on to the table's command. The start
        // of the word is enough, so "rev" and "reverse" are the same, and "both" means always
        // positive. An unknown word answers 1 and leaves the direction alone.
        if (std::strcmp(path, "/set-direction") == 0 &&
            hasArgument(types, numValues, values, 0, 's')) {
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
    return SonatileBaseMappingFactory::handleControlMessage(path, types, numValues, values,
                                                            message);
}

bool SonatileControlMappingFactory::loadPreset(const juce::XmlElement* preset) {
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;
    // The base has restored the controller by now, so setController() finds the same number as the
    // current one and converts no units: the output range stays as the preset gave it. The call
    // passes that range to the converter again and sets its incoming controller, which the base
    // load's own setMidiParameters() call does not do here. Controller 0 skips this step.
    if (midiControllerNumber() > 0)
        setController(midiControllerNumber());
    return true;
}
