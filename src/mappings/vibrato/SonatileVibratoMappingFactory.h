#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMapping.h"

#include <atomic>
#include <string>

// The factory of the vibrato mapping: holds the detector and output settings
// and sets up the zone's converter for the vibrato's target, the pitch wheel
// (value in semitones) by default or a MIDI controller.
//
// Threads: settings, commands and presets on the message and OSC threads;
// configureNewMapping on the key event's thread (sensor or MIDI input). The
// settings are atomics read when a mapping is made.
class SonatileVibratoMappingFactory : public SonatileBaseMappingFactory<SonatileVibratoMapping> {
public:
    // Defaults of the settings saved in presets.
    static constexpr float kDefaultVibratoRange = 1.25f;
    static constexpr float kDefaultVibratoPrescaler = 2.0f;
    static constexpr float kDefaultVibratoTimeout = 0.4f;
    static constexpr float kDefaultVibratoOnsetThresholdX = 0.05f;
    static constexpr float kDefaultVibratoOnsetThresholdY = 0.02f;
    static constexpr float kDefaultVibratoOnsetRatioX = 0.3f;
    static constexpr float kDefaultVibratoOnsetRatioY = 0.8f;

    // Sets up the pitch-wheel output.
    SonatileVibratoMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    ~SonatileVibratoMappingFactory() override;

    std::string getName() override { return "Vibrato"; }
    // The common naming, then the output setup again for the new path.
    void setName(const std::string& shortName) override;

    // 128 pitch wheel, 0-127 a controller, 129 and 130 accepted too; negative
    // values and values above 130 are ignored.
    void setVibratoControl(int control);
    int vibratoControl() const { return vibratoControl_.load(); }

    // Stored as given; commands, presets and editors apply the limits of
    // settings() first.
    void setVibratoRange(float range) { vibratoRange_.store(range); }
    void setVibratoPrescaler(float prescaler) { vibratoPrescaler_.store(prescaler); }
    void setVibratoTimeout(float seconds) { vibratoTimeout_.store(seconds); }
    void setVibratoThreshold(float threshold) { vibratoOnsetThresholdX_.store(threshold); }
    void setVibratoThresholdY(float threshold) { vibratoOnsetThresholdY_.store(threshold); }
    void setVibratoRatioX(float ratio) { vibratoOnsetRatioX_.store(ratio); }
    void setVibratoRatioY(float ratio) { vibratoOnsetRatioY_.store(ratio); }

    float vibratoRange() const { return vibratoRange_.load(); }
    float vibratoPrescaler() const { return vibratoPrescaler_.load(); }
    float vibratoTimeout() const { return vibratoTimeout_.load(); }
    float vibratoThreshold() const { return vibratoOnsetThresholdX_.load(); }
    float vibratoThresholdY() const { return vibratoOnsetThresholdY_.load(); }
    float vibratoRatioX() const { return vibratoOnsetRatioX_.load(); }
    float vibratoRatioY() const { return vibratoOnsetRatioY_.load(); }

    // The common settings, then the vibrato's own in preset order, with
    // their commands and limits (the table is in the .cpp).
    const std::vector<MappingSetting>& settings() override;

    // The base's loading, then the output setup of the controller that
    // stayed (one out of range keeps the current one), so what loaded is what
    // a save writes back.
    bool loadPreset(const juce::XmlElement* preset) override;

protected:
    const char* presetTypeName() const override { return "Vibrato"; }
    void configureNewMapping(int noteNumber, SonatileVibratoMapping* mapping) override;

private:
    std::atomic<int> vibratoControl_{OscMidiConverter::kPitchWheel};
    std::atomic<float> vibratoRange_{kDefaultVibratoRange};
    std::atomic<float> vibratoPrescaler_{kDefaultVibratoPrescaler};
    std::atomic<float> vibratoTimeout_{kDefaultVibratoTimeout};
    std::atomic<float> vibratoOnsetThresholdX_{kDefaultVibratoOnsetThresholdX};
    std::atomic<float> vibratoOnsetThresholdY_{kDefaultVibratoOnsetThresholdY};
    std::atomic<float> vibratoOnsetRatioX_{kDefaultVibratoOnsetRatioX};
    std::atomic<float> vibratoOnsetRatioY_{kDefaultVibratoOnsetRatioY};
};
