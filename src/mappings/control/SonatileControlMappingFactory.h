#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/control/SonatileControlMapping.h"

#include <atomic>
#include <string>

// The factory of the control mapping: holds which touch dimension is read
// and how (absolute or relative, dead zone, direction), and sets up the zone's
// converter for the chosen controller and its input and output ranges.
//
// Threads: settings, commands and presets on the message and OSC threads;
// configureNewMapping on the key event's thread (sensor or MIDI input). The
// settings are atomics read when a mapping is made.
class SonatileControlMappingFactory : public SonatileBaseMappingFactory<SonatileControlMapping> {
public:
    // Defaults of the settings saved in presets.
    static constexpr float kDefaultOutputRangeMin = 0.0f;
    static constexpr float kDefaultOutputRangeMax = 127.0f;
    static constexpr float kDefaultOutputDefault = 0.0f;
    static constexpr float kDefaultThreshold = 0.0f;

    static constexpr int kMaxControllerNumber = 130;
    // The input range lies within -kInputRangeLimit ... kInputRangeLimit.
    static constexpr float kInputRangeLimit = 1.0f;

    // Selects controller 1.
    SonatileControlMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    ~SonatileControlMappingFactory() override;

    std::string getName() override { return "Control"; }

    // Numbers of 131 and above (and negative ones) are ignored. Converts the
    // output range between 7-bit and pitch-wheel units when switching to or
    // from the pitch wheel, re-applies the MIDI parameters and adds the
    // zone's incoming value of the controller to the output.
    void setController(int controller);

    // Clamped to -1 ... 1; re-apply the MIDI parameters.
    void setInputRangeMin(float value);
    void setInputRangeMax(float value);
    void setInputRangeCenter(float value);
    // Stored; re-apply the MIDI parameters.
    void setOutputRangeMin(float value);
    void setOutputRangeMax(float value);
    void setOutputDefault(float value);
    void setOutOfRangeBehavior(int behavior);
    void setUses14BitControl(bool use14Bit);
    // Stored only; they reach mappings created afterwards.
    void setInputParameter(int parameter) { inputParameter_.store(parameter); }
    void setInputType(int type) { inputType_.store(type); }
    void setThreshold(float threshold) { threshold_.store(threshold); }
    void setIgnoresTwoFingers(bool ignores) { ignoresTwoFingers_.store(ignores); }
    void setIgnoresThreeFingers(bool ignores) { ignoresThreeFingers_.store(ignores); }
    void setDirection(int direction) { direction_.store(direction); }

    int inputParameter() const { return inputParameter_.load(); }
    int inputType() const { return inputType_.load(); }
    float outputRangeMin() const { return outputRangeMin_.load(); }
    float outputRangeMax() const { return outputRangeMax_.load(); }
    float outputDefault() const { return outputDefault_.load(); }
    float threshold() const { return threshold_.load(); }
    bool ignoresTwoFingers() const { return ignoresTwoFingers_.load(); }
    bool ignoresThreeFingers() const { return ignoresThreeFingers_.load(); }
    int direction() const { return direction_.load(); }

    // The common settings (the input range, out-of-range behaviour and
    // controller with this type's setters, commands and limits), then the
    // control mapping's own in preset order (the table is in the .cpp).
    const std::vector<MappingSetting>& settings() override;

    // "/set-midi-controller" i [i], "/set-ignores-multiple-fingers" i i and
    // "/set-direction" s, then the table's commands.
    OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
                                     lo_arg** values, lo_message message) override;

    // The base's loading, then, for a controller above 0, setController with
    // it, which re-applies the MIDI parameters with the loaded values.
    bool loadPreset(const juce::XmlElement* preset) override;

protected:
    const char* presetTypeName() const override { return "Control"; }
    void configureNewMapping(int noteNumber, SonatileControlMapping* mapping) override;

private:
    // setMidiParameters with the current settings (the output floats
    // truncated, the output centre left to the converter).
    void applyMidiParameters(int controller, bool use14Bit);
    void applyMidiParameters() { applyMidiParameters(midiControllerNumber(), uses14Bit()); }
    void selectController(int controller, bool use14Bit);

    std::atomic<int> inputParameter_{SonatileControlMapping::kInputParameterYPosition};
    std::atomic<int> inputType_{SonatileControlMapping::kTypeAbsolute};
    std::atomic<float> outputRangeMin_{kDefaultOutputRangeMin};
    std::atomic<float> outputRangeMax_{kDefaultOutputRangeMax};
    std::atomic<float> outputDefault_{kDefaultOutputDefault};
    std::atomic<float> threshold_{kDefaultThreshold};
    std::atomic<bool> ignoresTwoFingers_{false};
    std::atomic<bool> ignoresThreeFingers_{false};
    std::atomic<int> direction_{SonatileControlMapping::kDirectionNormal};
};
