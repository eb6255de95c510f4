/*
 * Holds the settings that new vibrato mappings start from and points the zone's MIDI output at the
 * chosen target. setVibratoControl() does that output setup, so the constructor, setName() and
 * loadPreset() all run it. configureNewMapping() copies the values held at that moment into a
 * mapping, while the settings() table ties each setting to its getter, setter and default.
 */
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

SonatileVibratoMappingFactory::SonatileVibratoMappingFactory(PianoKeyboard& keyboard,
                                                             MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    // The member already starts as the pitch wheel; the call is needed for the output setup that
    // goes with it.
    setVibratoControl(OscMidiConverter::kPitchWheel);
}

SonatileVibratoMappingFactory::~SonatileVibratoMappingFactory() = default;

void SonatileVibratoMappingFactory::setName(const std::string& shortName) {
    SonatileBaseMappingFactory::setName(shortName);
    // Passing the current control back in changes no setting and only repeats the output setup.
    setVibratoControl(vibratoControl());
}

void SonatileVibratoMappingFactory::setVibratoControl(int control) {
    // Returning before the store keeps the old control and its output setup together: 131 changes
    // neither.
    if (control < 0 || control > OscMidiConverter::kPolyAftertouch)
        return;
    vibratoControl_.store(control);
    if (control == OscMidiConverter::kPitchWheel) {
        // An input range of 0 ... 0 makes the converter read the value in
        // semitones against the zone's pitch-wheel range.
        setMidiParameters(OscMidiConverter::kPitchWheel, 0.0f, 0.0f, 0.0f, -1, -1, -1, -1, false,
                          OscMidiConverter::kOutOfRangeClip);
    } else {
        // A controller gets an input range of 0 ... 127. The mapping's output swings around 0, so
        // its negative half lies outside that range and is handled by the extrapolate mode, not
        // clipped.
        setMidiParameters(control, 0.0f, 127.0f, 0.0f, 0, 0, 127, 0, false,
                          OscMidiConverter::kOutOfRangeExtrapolate);
    }
    // There may be no converter at this point; then only the parameters above are set.
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(control);
}

void SonatileVibratoMappingFactory::configureNewMapping(int noteNumber,
                                                        SonatileVibratoMapping* mapping) {
    // The note number plays no part: each key gets the same settings.
    juce::ignoreUnused(noteNumber);
    mapping->setRange(vibratoRange());
    mapping->setPrescaler(vibratoPrescaler());
    mapping->setThreshold(vibratoThreshold(), vibratoThresholdY());
    mapping->setRatio(vibratoRatioX(), vibratoRatioY());
    mapping->setTimeout(static_cast<double>(vibratoTimeout()));
}

const std::vector<MappingSetting>& SonatileVibratoMappingFactory::settings() {
    using F = SonatileVibratoMappingFactory;
    using S = MappingSetting;
    // Built on the first call and shared by all factories of this class, which works because the
    // entries name member functions, not an instance. Limits differ in kind: a control of 200 is
    // ignored, while a range of 200 is clamped to 127. Entries without limited() set no range
    // here.
    static const std::vector<MappingSetting> table = withCommonSettings({
        S::of<&F::vibratoControl, &F::setVibratoControl>(
            S::Type::Int, "Vibrato control", "vibratoControl", OscMidiConverter::kPitchWheel)
            .command("/set-vibrato-control")
            .limited(S::Limit::Ignore, 0, OscMidiConverter::kPolyAftertouch),
        S::of<&F::vibratoRange, &F::setVibratoRange>(S::Type::Float, "Range", "vibratoRange",
                                                     kDefaultVibratoRange)
            .command("/set-vibrato-range")
            .limited(S::Limit::Clamp, 0.01, 127.0),
        S::of<&F::vibratoPrescaler, &F::setVibratoPrescaler>(
            S::Type::Float, "Prescaler", "vibratoPrescaler", kDefaultVibratoPrescaler)
            .command("/set-vibrato-prescaler"),
        S::of<&F::vibratoTimeout, &F::setVibratoTimeout>(S::Type::Float, "Timeout",
                                                         "vibratoTimeout", kDefaultVibratoTimeout)
            .command("/set-vibrato-timeout"),
        S::of<&F::vibratoThreshold, &F::setVibratoThreshold>(
            S::Type::Float, "Threshold", "vibratoOnsetThresholdX", kDefaultVibratoOnsetThresholdX)
            .command("/set-vibrato-threshold")
            .limited(S::Limit::Clamp, 0.0, 1.0),
        S::of<&F::vibratoThresholdY, &F::setVibratoThresholdY>(S::Type::Float, "Threshold Y",
                                                               "vibratoOnsetThresholdY",
                                                               kDefaultVibratoOnsetThresholdY),
        S::of<&F::vibratoRatioX, &F::setVibratoRatioX>(
            S::Type::Float, "Ratio", "vibratoOnsetRatioX", kDefaultVibratoOnsetRatioX),
        S::of<&F::vibratoRatioY, &F::setVibratoRatioY>(
            S::Type::Float, "Ratio Y", "vibratoOnsetRatioY", kDefaultVibratoOnsetRatioY),
    });
    return table;
}

bool SonatileVibratoMappingFactory::loadPreset(const juce::XmlElement* preset) {
    // If the base reports failure, the output setup is not run again.
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;
    // The controller decides the output set-up that the base read from the
    // preset: apply it even when the stored controller was dropped and the
    // current one stays.
    setVibratoControl(vibratoControl());
    return true;
}
