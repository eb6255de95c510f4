#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/keydivision/SonatileKeyDivisionMapping.h"

#include <atomic>
#include <string>
#include <vector>

class KeyboardDisplay;

// The factory of the key division mapping ("Split Keys"): holds the tuning
// (a built-in table of the pitch of every segment of every pitch class, in
// cents above C), the detection mode and the re-strike settings, sets up the
// zone's pitch-wheel converter (values in semitones, plus the keyboard's own
// pitch wheel) and tells the keyboard display how many segments the zone's
// keys have.
//
// Threads: settings, names, commands and presets on the message and OSC
// threads; configureNewMapping on the key event's thread (sensor or MIDI
// input). The scalar settings are atomics; the table is guarded by
// tableLock_, held only to swap it or to copy one key's entries from it.
class SonatileKeyDivisionMappingFactory
    : public SonatileBaseMappingFactory<SonatileKeyDivisionMapping> {
public:
    enum Tuning {
        Tuning19Tone = 0,
        Tuning24Tone = 1,
        Tuning31Tone = 2,
        Tuning36Tone = 3,
        TuningYarman24c = 4,
    };
    static constexpr int kNumTunings = 5;
    static constexpr int kDefaultTuning = Tuning24Tone;
    static constexpr const char* kTuningKey = "tuning";
    static constexpr const char* kDetectionModeKey = "detectionMode";
    static constexpr const char* kRetriggerKey = "retrigger";

    // Sets up the pitch-wheel output, selects the 24-tone tuning and
    // registers with the keyboard's display, if it has one. Message thread.
    SonatileKeyDivisionMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    // Unregisters from the display it registered with. Message thread.
    ~SonatileKeyDivisionMappingFactory() override;

    std::string getName() override { return "Split\nKeys"; }
    // The common naming, then the pitch-wheel setup again for the new path.
    void setName(const std::string& shortName) override;

    // 0 to kNumTunings - 1; other values are ignored. Replaces the table and
    // the segment count, then registers the new count with the display.
    // Mappings made before keep their pitches. Message or OSC thread.
    void setTuning(int tuning);
    int tuning() const { return tuning_.load(); }
    int segmentsPerKey() const;
    // A copy of the current table. Message thread.
    std::vector<float> pitchTable() const;

    // 1 position, 2 number of touches, 3 both (the larger choice).
    void setDetectionMode(int mode) { detectionMode_.store(mode); }
    int detectionMode() const { return detectionMode_.load(); }
    void setRetrigger(bool retrigger) { retrigger_.store(retrigger); }
    bool retrigger() const { return retrigger_.load(); }
    void setRetriggerKeepsVelocity(bool keeps) { retriggerKeepsVelocity_.store(keeps); }
    bool retriggerKeepsVelocity() const { return retriggerKeepsVelocity_.load(); }
    double timeout() const { return timeout_.load(); }
    int tuningRoot() const { return kTuningRoot; }
    float tuningOffset() const { return kTuningOffset; }

    // 1 to 3, the modes above.
    static bool isDetectionMode(int mode) {
        return mode >= SonatileKeyDivisionMapping::DetectPosition &&
               mode <= SonatileKeyDivisionMapping::DetectBoth;
    }

    // The common settings, then the tuning, the detection mode and
    // retrigger, with their commands; a number out of range is refused
    // (answered "/result" 1). Presets may lack the three: older presets do,
    // and keep the defaults (the table is in the .cpp).
    const std::vector<MappingSetting>& settings() override;

    // The base's loading, then the pitch-wheel output setup again. Message
    // thread.
    bool loadPreset(const juce::XmlElement* preset) override;

    // The built-in tunings. Names and counts are "" and 0 for an unknown
    // tuning, the table empty.
    static std::string tuningName(int tuning);
    static int segmentsForTuning(int tuning);
    // segmentsForTuning(tuning) entries per pitch class, C first, in cents
    // above C.
    static std::vector<float> pitchTableForTuning(int tuning);

protected:
    const char* presetTypeName() const override { return "KeyDivision"; }
    // Copies the pitches of the note's pitch class (in semitones from its
    // equal-tempered pitch) and the settings. mappingsLock_ held.
    void configureNewMapping(int noteNumber, SonatileKeyDivisionMapping* mapping) override;

private:
    static constexpr int kTuningRoot = 0;        // pitch class of table entry 0
    static constexpr float kTuningOffset = 0.0f; // cents added to every entry

    void applyPitchWheelSetup();
    void registerWithDisplay(int segments);

    std::atomic<int> tuning_{kDefaultTuning};
    std::atomic<double> timeout_{SonatileKeyDivisionMapping::kDefaultTimeout};
    std::atomic<int> detectionMode_{SonatileKeyDivisionMapping::DetectBoth};
    std::atomic<bool> retrigger_{false};
    std::atomic<bool> retriggerKeepsVelocity_{true};

    mutable juce::CriticalSection tableLock_; // guards pitchTable_ and segmentsPerKey_
    std::vector<float> pitchTable_;
    int segmentsPerKey_ = 0;

    KeyboardDisplay* display_ = nullptr; // the display registered with, fixed at construction
};
