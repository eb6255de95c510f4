#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMapping.h"

#include <atomic>
#include <string>

// The factory of the pitch bend mapping: holds the bend range, the dead zone
// and the endpoint mode, and sets up the zone's pitch-wheel converter, which
// reads the mappings' values in semitones.
//
// Threads: settings, commands and presets on the message and OSC threads;
// configureNewMapping on the key event's thread (sensor or MIDI input). The
// settings are atomics read when a mapping is made.
class SonatilePitchBendMappingFactory
    : public SonatileBaseMappingFactory<SonatilePitchBendMapping> {
public:
    // Defaults of the settings saved in presets.
    static constexpr float kDefaultBendRangeSemitones = 2.0f;
    static constexpr float kDefaultBendThresholdSemitones = 0.2f;
    static constexpr float kDefaultBendThresholdKeyLength = 0.1f;
    static constexpr float kDefaultFixedModeMinEnableDistance = 0.1f;
    static constexpr float kDefaultFixedModeBufferDistance = 0.0f;

    // Sets up the pitch-wheel output.
    SonatilePitchBendMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    ~SonatilePitchBendMappingFactory() override;

    std::string getName() override { return "Pitch\nBend"; }
    // The common naming, then the pitch-wheel setup again for the new path.
    void setName(const std::string& shortName) override;

    void setBendRange(float semitones) { bendRangeSemitones_.store(semitones); }
    void setBendThresholdSemitones(float semitones) { bendThresholdSemitones_.store(semitones); }
    void setBendThresholdKeyLength(float keyLength) { bendThresholdKeyLength_.store(keyLength); }
    // Fixed endpoints (mode 2) with the distances, or variable ones (mode 1).
    void setBendFixedEndpoints(float minEnableDistance, float bufferDistance);
    void setBendVariableEndpoints() {
        bendMode_.store(SonatilePitchBendMapping::kBendModeVariable);
    }
    void setBendIgnoresMultipleFingers(bool two, bool three) {
        bendIgnoresTwoFingers_.store(two);
        bendIgnoresThreeFingers_.store(three);
    }
    // One setting each, as presets and editors restore them: the mode is
    // stored as given (a mapping treats any mode but 2 as 1).
    void setBendMode(int mode) { bendMode_.store(mode); }
    void setFixedModeMinEnableDistance(float distance) {
        fixedModeMinEnableDistance_.store(distance);
    }
    void setFixedModeBufferDistance(float distance) { fixedModeBufferDistance_.store(distance); }
    void setBendIgnoresTwoFingers(bool ignores) { bendIgnoresTwoFingers_.store(ignores); }
    void setBendIgnoresThreeFingers(bool ignores) { bendIgnoresThreeFingers_.store(ignores); }

    float bendRange() const { return bendRangeSemitones_.load(); }
    float bendThresholdSemitones() const { return bendThresholdSemitones_.load(); }
    float bendThresholdKeyLength() const { return bendThresholdKeyLength_.load(); }
    int bendMode() const { return bendMode_.load(); }
    float fixedModeMinEnableDistance() const { return fixedModeMinEnableDistance_.load(); }
    float fixedModeBufferDistance() const { return fixedModeBufferDistance_.load(); }
    bool bendIgnoresTwoFingers() const { return bendIgnoresTwoFingers_.load(); }
    bool bendIgnoresThreeFingers() const { return bendIgnoresThreeFingers_.load(); }

    // The common settings, then the pitch bend's own in preset order, with
    // their commands (the table is in the .cpp).
    const std::vector<MappingSetting>& settings() override;

    // "/set-bend-fixed-endpoints" f [f], "/set-bend-variable-endpoints" and
    // "/set-bend-ignores-multiple-fingers" i i, then the table's commands.
    OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
                                     lo_arg** values, lo_message message) override;

    // The base's loading, then the pitch-wheel setup again.
    bool loadPreset(const juce::XmlElement* preset) override;

protected:
    const char* presetTypeName() const override { return "PitchBend"; }
    void configureNewMapping(int noteNumber, SonatilePitchBendMapping* mapping) override;

private:
    // Pitch wheel, input in semitones (range 0 ... 0), clip, plus the
    // keyboard's own pitch wheel.
    void applyPitchWheelSetup();

    std::atomic<float> bendRangeSemitones_{kDefaultBendRangeSemitones};
    std::atomic<float> bendThresholdSemitones_{kDefaultBendThresholdSemitones};
    std::atomic<float> bendThresholdKeyLength_{kDefaultBendThresholdKeyLength};
    std::atomic<int> bendMode_{SonatilePitchBendMapping::kBendModeVariable};
    std::atomic<float> fixedModeMinEnableDistance_{kDefaultFixedModeMinEnableDistance};
    std::atomic<float> fixedModeBufferDistance_{kDefaultFixedModeBufferDistance};
    std::atomic<bool> bendIgnoresTwoFingers_{false};
    std::atomic<bool> bendIgnoresThreeFingers_{false};
};
