#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/releaseangle/SonatileReleaseAngleMapping.h"

#include <array>
#include <atomic>
#include <string>

// Settings of the release angle mapping for one zone: two built-in
// configurations (0 and 1) of burst notes, or custom settings (-1) once any
// setting is changed by hand.
//
// Threads: the setters run on the message and OSC threads; the key threads
// read the settings in configureNewMapping. Every setting is atomic.
class SonatileReleaseAngleMappingFactory
    : public SonatileBaseMappingFactory<SonatileReleaseAngleMapping> {
public:
    // Defaults of the settings saved in presets.
    static constexpr float kDefaultUpMinimumAngle = 1.0f;
    static constexpr float kDefaultDownMinimumAngle = 1.5f;
    static constexpr float kDefaultWindowSizeMilliseconds = 100.0f;

    static constexpr int kNumBurstNotes = SonatileReleaseAngleMapping::kNumBurstNotes;
    static constexpr int kCustomConfiguration = -1;

    // Applies configuration 0. Message thread.
    SonatileReleaseAngleMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    ~SonatileReleaseAngleMappingFactory() override;

    std::string getName() override { return "Release\nAngle"; }

    // Applies configuration 0 or 1 (both bursts on, up minimum 1.0, down
    // minimum 1.5, window 100 ms, two notes per burst); other numbers are
    // ignored.
    void setConfiguration(int configuration);
    int currentConfiguration() const { return currentConfiguration_.load(); }

    // One slot (0-15) of a burst. A value 0-127 is stored, and makes the
    // settings custom if it differs from the stored one; any other value
    // stores 0. Slots outside 0-15 are ignored.
    void setUpNote(int slot, int note);
    void setUpVelocity(int slot, int velocity);
    void setDownNote(int slot, int note);
    void setDownVelocity(int slot, int velocity);
    // 0 for a slot outside 0-15.
    int upNote(int slot) const;
    int upVelocity(int slot) const;
    int downNote(int slot) const;
    int downVelocity(int slot) const;

    // A changed value makes the settings custom; the angles are stored as
    // magnitudes.
    void setUpEnabled(bool enabled);
    void setDownEnabled(bool enabled);
    void setUpMinimumAngle(float angle);
    void setDownMinimumAngle(float angle);
    void setWindowSizeMilliseconds(float milliseconds);
    bool upEnabled() const { return upEnabled_.load(); }
    bool downEnabled() const { return downEnabled_.load(); }
    float upMinimumAngle() const { return upMinimumAngle_.load(); }
    float downMinimumAngle() const { return downMinimumAngle_.load(); }
    float windowSizeMilliseconds() const { return windowSizeMilliseconds_.load(); }

    // The common settings, then the configuration and the five values of
    // custom settings, in preset order, with no commands of their own (the
    // table is in the .cpp).
    const std::vector<MappingSetting>& settings() override;

    // The base's element, then the four bursts "upNotes", "upVelocities",
    // "downNotes" and "downVelocities", each the 16 slots as decimal numbers
    // separated by spaces.
    juce::XmlElement* getPreset() override;

    static constexpr const char* kUpNotesKey = "upNotes";
    static constexpr const char* kUpVelocitiesKey = "upVelocities";
    static constexpr const char* kDownNotesKey = "downNotes";
    static constexpr const char* kDownVelocitiesKey = "downVelocities";

protected:
    const char* presetTypeName() const override { return "ReleaseAngle"; }
    // After the common keys: configuration 0 or 1 is applied as such; for
    // any other stored configuration (custom settings), the five other keys
    // are read when all are present, else the settings stay as they are.
    // Without "currentConfiguration" the five keys are required. With custom
    // settings, each burst key present replaces its 16 slots; a burst key
    // that is absent (an older preset) leaves its slots as they are.
    bool loadTypeSettings(const juce::XmlElement& preset) override;
    void configureNewMapping(int noteNumber, SonatileReleaseAngleMapping* mapping) override;

private:
    // Indices in settings(): the configuration, then the five custom values.
    static constexpr std::size_t kConfigurationSetting = kNumCommonSettings;
    static constexpr int kFirstCustomSetting = kNumCommonSettings + 1;

    using AtomicSlots = std::array<std::atomic<int>, kNumBurstNotes>;

    void setSlot(AtomicSlots& slots, int slot, int value);
    static int slotValue(const AtomicSlots& slots, int slot);
    static SonatileReleaseAngleMapping::NoteArray copySlots(const AtomicSlots& slots);
    // Reads the five custom keys and the bursts that are present; false
    // (nothing changed) when one of the five is absent.
    bool loadCustomSettings(const juce::XmlElement& preset);
    static std::string slotsText(const AtomicSlots& slots);
    static void loadSlots(const juce::XmlElement& preset, const char* key, AtomicSlots& slots);
    void markCustom() {
        currentConfiguration_.store(kCustomConfiguration);
        markChanged();
    }

    std::atomic<int> currentConfiguration_{0};
    std::atomic<float> windowSizeMilliseconds_{kDefaultWindowSizeMilliseconds};
    std::atomic<bool> upEnabled_{true};
    std::atomic<bool> downEnabled_{true};
    std::atomic<float> upMinimumAngle_{kDefaultUpMinimumAngle};
    std::atomic<float> downMinimumAngle_{kDefaultDownMinimumAngle};
    AtomicSlots upNotes_;
    AtomicSlots upVelocities_;
    AtomicSlots downNotes_;
    AtomicSlots downVelocities_;
};
