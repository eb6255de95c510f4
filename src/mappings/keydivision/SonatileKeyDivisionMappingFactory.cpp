/*
 * Turns the chosen tuning into pitch offsets for each new mapping and keeps the keyboard display
 * informed of the segment count. setTuning() builds a table in cents above C, swaps it in together
 * with its segment count under tableLock_, then registers the count with the display.
 * configureNewMapping() copies one pitch class from that table under the same lock, converts it to
 * semitones relative to the key's own pitch and hands it to the mapping with the scalar settings.
 * The pitch-wheel setup is applied at construction and again after a renaming or a successful
 * preset load.
 */
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"

#include "keyboard/KeyboardDisplay.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// The names of the tunings 0 ... 4.
constexpr const char* kTuningNames[] = {"19-tone Equal Temperament", "24-tone Equal Temperament",
                                        "31-tone Equal Temperament", "36-tone Equal Temperament",
                                        "Yarman-24c Maqam Tuning"};

// Yarman-24c maqam tuning: two segments per pitch class, cents above C.
constexpr float kYarman24c[24] = {0.0f,     -75.256f, 83.059f,  143.623f,  203.9f,   191.771f,
                                  292.413f, 348.343f, 383.54f,  362.503f,  498.04f,  415.305f,
                                  581.382f, 634.184f, 695.885f, 648.682f,  788.736f, 853.063f,
                                  905.87f,  887.656f, 996.1f,   1043.623f, 1085.49f, 1071.942f};

// The n-tone equal temperament step nearest to each of `entries` equal
// divisions of the octave, in cents.
std::vector<float> nearestSteps(int tones, int entries) {
    std::vector<float> table;
    table.reserve(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        // Adding 0.5 before the floor rounds to the nearest step, halves upwards: 19 tones at
        // entry 12 of 24 give 9.5, so step 10 at 631.6 cents. With fewer tones than entries,
        // neighbours can share a step: entries 2 and 3 (1.58 and 2.38) both give step 2 at 126.3
        // cents.
        const double step = std::floor(static_cast<double>(tones) * i / entries + 0.5);
        table.push_back(static_cast<float>(step * 1200.0 / tones));
    }
    return table;
}

} // namespace

SonatileKeyDivisionMappingFactory::SonatileKeyDivisionMappingFactory(PianoKeyboard& keyboard,
                                                                     MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    applyPitchWheelSetup();
    // Has to be set before setTuning(), which skips the registration while display_ is null.
    display_ = keyboard.display();
    setTuning(kDefaultTuning);
}

SonatileKeyDivisionMappingFactory::~SonatileKeyDivisionMappingFactory() {
    // The display knows this registration by the factory's address, so it is taken back before
    // that address becomes invalid.
    if (display_ != nullptr)
        display_->removeKeyDivisions(this);
}

void SonatileKeyDivisionMappingFactory::applyPitchWheelSetup() {
    setMidiParameters(OscMidiConverter::kPitchWheel, 0.0f, 0.0f, 0.0f, -1, -1, -1, -1, false,
                      OscMidiConverter::kOutOfRangeClip);
    if (OscMidiConverter* conv = converter())
        conv->setIncomingController(OscMidiConverter::kPitchWheel);
}

void SonatileKeyDivisionMappingFactory::setName(const std::string& shortName) {
    SonatileBaseMappingFactory::setName(shortName);
    applyPitchWheelSetup();
}

std::string SonatileKeyDivisionMappingFactory::tuningName(int tuning) {
    return tuning >= 0 && tuning < kNumTunings ? kTuningNames[tuning] : "";
}

// Must agree with pitchTableForTuning(), whose tables hold 12 times this count, because
// configureNewMapping() steps from one pitch class to the next by it. A new tuning needs a case in
// both switches, a name in kTuningNames and a larger kNumTunings.
int SonatileKeyDivisionMappingFactory::segmentsForTuning(int tuning) {
    switch (tuning) {
    case Tuning19Tone:
    case Tuning24Tone:
    case TuningYarman24c:
        return 2;
    case Tuning31Tone:
    case Tuning36Tone:
        return 3;
    default:
        return 0;
    }
}

std::vector<float> SonatileKeyDivisionMappingFactory::pitchTableForTuning(int tuning) {
    switch (tuning) {
    case Tuning19Tone:
        return nearestSteps(19, 24);
    case Tuning24Tone: {
        std::vector<float> table;
        for (int i = 0; i < 24; ++i)
            table.push_back(static_cast<float>(i * 50));
        return table;
    }
    case Tuning31Tone:
        return nearestSteps(31, 36);
    case Tuning36Tone: {
        std::vector<float> table;
        for (int i = 0; i < 36; ++i)
            table.push_back(static_cast<float>(i * 100.0 / 3.0));
        return table;
    }
    case TuningYarman24c:
        return std::vector<float>(std::begin(kYarman24c), std::end(kYarman24c));
    default:
        return {};
    }
}

void SonatileKeyDivisionMappingFactory::setTuning(int tuning) {
    if (tuning < 0 || tuning >= kNumTunings)
        return;
    // Built outside the lock, so a key thread copying from the table waits
    // only for the swap.
    std::vector<float> table = pitchTableForTuning(tuning);
    const int segments = segmentsForTuning(tuning);
    {
        const juce::ScopedLock sl(tableLock_);
        // The old entries end up in the local table and are freed only after the lock is released.
        // Table and count change in one locked section, since a count of 3 applied to a 24-entry
        // table would pick entries of the wrong pitch class.
        pitchTable_.swap(table);
        segmentsPerKey_ = segments;
        tuning_.store(tuning);
    }
    // Called after the lock is released, so a key thread does not wait for the display's work.
    registerWithDisplay(segments);
}

int SonatileKeyDivisionMappingFactory::segmentsPerKey() const {
    const juce::ScopedLock sl(tableLock_);
    return segmentsPerKey_;
}

std::vector<float> SonatileKeyDivisionMappingFactory::pitchTable() const {
    const juce::ScopedLock sl(tableLock_);
    return pitchTable_;
}

void SonatileKeyDivisionMappingFactory::registerWithDisplay(int segments) {
    if (display_ != nullptr)
        display_->setKeyDivisions(this, zone_.noteMin(), zone_.noteMax(), segments);
}

void SonatileKeyDivisionMappingFactory::configureNewMapping(int noteNumber,
                                                            SonatileKeyDivisionMapping* mapping) {
    float pitches[SonatileKeyDivisionMapping::kMaxSegments] = {0.0f, 0.0f, 0.0f};
    int segments = 0;
    {
        const juce::ScopedLock sl(tableLock_);
        segments = std::min(segmentsPerKey_, SonatileKeyDivisionMapping::kMaxSegments);
        // In C++ the remainder of a negative number is negative, so 12 is added and the remainder
        // taken again: a difference of -1 gives 11.
        const int pitchClass = ((noteNumber - kTuningRoot) % 12 + 12) % 12;
        for (int i = 0; i < segments; ++i) {
            // The step between pitch classes is the table's own count, not the capped one. Note 61
            // in the Yarman tuning has pitch class 1 and entries 2 and 3, 83.059 and 143.623
            // cents; less the key's own 100 cents, that is about -0.169 and 0.436 semitones.
            const std::size_t entry = static_cast<std::size_t>(segmentsPerKey_ * pitchClass + i);
            if (entry < pitchTable_.size())
                pitches[i] =
                    (pitchTable_[entry] - 100.0f * static_cast<float>(pitchClass) + kTuningOffset) *
                    0.01f;
        }
    }
    if (segments > 0)
        mapping->setNumSegments(segments);
    mapping->setPitches(pitches, segments);
    mapping->setZone(&zone_);
    mapping->setTimeout(timeout());
    mapping->setDetectionMode(detectionMode());
    mapping->setRetrigger(retrigger());
    mapping->setRetriggerKeepsVelocity(retriggerKeepsVelocity());
}

const std::vector<MappingSetting>& SonatileKeyDivisionMappingFactory::settings() {
    using F = SonatileKeyDivisionMappingFactory;
    using S = MappingSetting;
    static constexpr const char* kModeNames[] = {"Position", "Number of Touches", "Both"};
    // Built once, on the first call, and shared by all factories of this type. The detection mode
    // depends on the limit given here, because setDetectionMode() stores any number, while
    // setTuning() also checks its own range.
    static const std::vector<MappingSetting> table = withCommonSettings({
        S::of<&F::tuning, &F::setTuning>(S::Type::Choice, "Tuning", kTuningKey, kDefaultTuning)
            .command("/set-tuning")
            .limited(S::Limit::Refuse, 0, kNumTunings - 1)
            .choices(kTuningNames)
            .optionalInPreset(),
        S::of<&F::detectionMode, &F::setDetectionMode>(
            S::Type::Choice, "Detection", kDetectionModeKey, SonatileKeyDivisionMapping::DetectBoth)
            .command("/set-detection-mode")
            .limited(S::Limit::Refuse, SonatileKeyDivisionMapping::DetectPosition,
                     SonatileKeyDivisionMapping::DetectBoth)
            .choices(kModeNames)
            .optionalInPreset(),
        S::of<&F::retrigger, &F::setRetrigger>(S::Type::Bool, "Retrigger", kRetriggerKey, 0)
            .command("/set-retrigger")
            .optionalInPreset(),
    });
    return table;
}

bool SonatileKeyDivisionMappingFactory::loadPreset(const juce::XmlElement* preset) {
    if (!SonatileBaseMappingFactory::loadPreset(preset))
        return false;
    // Runs after the base has loaded, so these converter values stand over whatever the preset
    // set; a failed load returns before reaching it.
    applyPitchWheelSetup();
    return true;
}
