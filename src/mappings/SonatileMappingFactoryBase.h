#pragma once

// SonatileMappingFactoryBase: the part of every mapping type's factory that
// does not depend on the mapping class: names and the control path, the
// converter and input range, bypass and active notes, the settings table
// with its commands and presets, and the change counter. The mappings
// themselves, one per key, are kept by SonatileBaseMappingFactory<T>, which
// derives from this; see there for how a type is written and for the threads
// and locks.

#include "core/PresetValues.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingSetting.h"

#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class MappingZone;
class OscMessage;
class OscMidiConverter;
class PianoKeyboard;

class SonatileMappingFactoryBase : public MappingFactory {
public:
    static constexpr int kAllNotes = 0xFFF;
    static constexpr float kDefaultInputRangeMin = 0.0f;
    static constexpr float kDefaultInputRangeMax = 1.0f;
    static constexpr float kDefaultInputRangeCenter = 0.0f;

    // Message thread (the zone creates its factories).
    SonatileMappingFactoryBase(PianoKeyboard& keyboard, MappingZone& zone);

    // Withdraws the control path from the converter and releases it. The
    // derived factory has removed its mappings before. Message thread.
    ~SonatileMappingFactoryBase() override;

    SonatileMappingFactoryBase(const SonatileMappingFactoryBase&) = delete;
    SonatileMappingFactoryBase& operator=(const SonatileMappingFactoryBase&) = delete;

    // --- Names (any thread) ---------------------------------------------------
    std::string getControlName() override;
    std::string getShortName() override;

    // Ignores an empty name. Otherwise stores it, builds the control path
    // "/sonatiles/mapping/segment<zone number>/<shortName>" and moves the
    // converter registration from the old path to the new one. Mappings
    // already made keep their old output path. Message or OSC thread.
    void setName(const std::string& shortName) override;

    // --- Bypass and active notes (any thread) --------------------------------
    int bypassState() override { return isBypassed() ? Bypassed : NotBypassed; }
    // Existing mappings stay; no new ones are made while bypassed.
    void setBypassed(bool bypassed) override;
    bool isBypassed() const { return bypassed_.load(std::memory_order_relaxed); }

    // Bit n: notes with note % 12 == n get mappings. Existing mappings stay.
    virtual void setActiveNotes(int mask);
    int activeNotes() const { return activeNotes_.load(std::memory_order_relaxed); }

    // --- Key events that need no mapping ----------------------------------------
    void keyMotionActive(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                         KeyPositionTracker*) override {}
    void keyMotionIdle(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                       KeyPositionTracker*) override {}

    // A newly allocated channel starts from the converter's default output.
    // MIDI input thread.
    void noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) override;

    // --- Converter and input range ----------------------------------------------
    // Ignored for a negative controller. Otherwise stores the input range,
    // acquires the zone's converter for the controller (once per controller:
    // a change releases the old one first, after taking this factory's path
    // off it), sets its output range (-1 asks for the controller's default)
    // and registers the control path with it. Message or OSC thread.
    virtual void setMidiParameters(int controllerNumber, float inputMin, float inputMax,
                                   float inputCenter, int outputDefault, int outputMin,
                                   int outputMax, int outputCenter, bool use14Bit,
                                   int outOfRangeBehavior);

    // The converter in use, or null. Stays valid while the factory holds it.
    OscMidiConverter* converter() const;
    float inputRangeMin() const { return inputRangeMin_.load(std::memory_order_relaxed); }
    float inputRangeMax() const { return inputRangeMax_.load(std::memory_order_relaxed); }
    float inputRangeCenter() const { return inputRangeCenter_.load(std::memory_order_relaxed); }
    int outOfRangeBehavior() const { return outOfRangeBehavior_.load(std::memory_order_relaxed); }
    bool uses14Bit() const { return use14Bit_.load(std::memory_order_relaxed); }
    int midiControllerNumber() const {
        return midiControllerNumber_.load(std::memory_order_relaxed);
    }

    PianoKeyboard& keyboard() const { return keyboard_; }
    MappingZone& zone() const { return zone_; }

    // --- Settings (any thread) ----------------------------------------------------
    // The common settings, then the type's own (see withCommonSettings).
    const std::vector<MappingSetting>& settings() override;

    // MappingFactory::setSetting, raising the change counter when a value
    // of the table, or the control name, is not what it was. Message or OSC
    // thread.
    MappingSetting::Outcome setSetting(int index, double value) override;

    // --- Change counter (any thread) ----------------------------------------------
    // Raised after every write that changes a setting's value or the names:
    // the table's writes, the commands that set values, bypass, active
    // notes, the converter and input range, and a preset load that changes
    // what the preset holds. A write that stores the value already there
    // leaves it. A reader that sees it moved sees the new values too.
    std::uint64_t changeCounter() const override {
        return changeCounter_.load(std::memory_order_acquire);
    }

    // --- Commands (OSC or message thread) ---------------------------------------
    // Every setting of settings() with a command: the path with one argument
    // of the setting's type (a float for float settings, an int otherwise).
    // A value the limits keep or clamp, or an Ignore limit drops, answers
    // "/result" 0; a Refuse limit, or a float that is not finite, answers 1
    // and changes nothing. Anything else (including a missing or wrongly
    // typed argument) answers null. Types with commands of other shapes try
    // them first and chain to this.
    OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
                                     lo_arg** values, lo_message message) override;

    // --- Presets (message thread) ------------------------------------------------
    // "MappingFactory" with type presetTypeName(), "controlName" and a VALUE
    // child for every setting of settings() that has a key, in table order.
    // The caller owns the element; types with keys of other forms append
    // them.
    juce::XmlElement* getPreset() override;

    // False for a null element or when "controlName" or any common key is
    // missing (nothing is changed then). Otherwise applies the common keys,
    // including setMidiParameters with default output values, then
    // loadTypeSettings. Every value goes through its setting's limits: a
    // clamped one loads clamped, a dropped one leaves the factory's value. The
    // short name is not stored. Raises the change counter when getPreset()
    // afterwards differs from before.
    bool loadPreset(const juce::XmlElement* preset) override;

protected:
    // The common settings, first in every table, in preset order.
    static constexpr int kInputRangeMinSetting = 0;
    static constexpr int kInputRangeMaxSetting = 1;
    static constexpr int kInputRangeCenterSetting = 2;
    static constexpr int kOutOfRangeBehaviorSetting = 3;
    static constexpr int kMidiControllerSetting = 4;
    static constexpr int kBypassedSetting = 5;
    static constexpr int kActiveNotesSetting = 6;
    static constexpr int kNumCommonSettings = 7;

    // The common settings. "controlName" is not among them: it is a name,
    // written first, whose change moves the converter registration; presets
    // carry it by hand-written code. The input range, out-of-range behaviour
    // and controller are restored from presets by loadPreset as one
    // setMidiParameters call; they have no setter here, because each type
    // sets them up in its own way (a type that lets the user change them
    // replaces them in its table).
    static std::vector<MappingSetting> commonSettings();

    // Common setting `index` (kInputRangeMinSetting ...), for a type to
    // give it a setter or a command of its own in withCommonSettings.
    static MappingSetting commonSetting(int index);

    // A type's table: the common settings, with those of `replaced` put in
    // place of the common ones of the same key, then `own`.
    static std::vector<MappingSetting>
    withCommonSettings(std::initializer_list<MappingSetting> own,
                       std::initializer_list<MappingSetting> replaced = {});

    // Restores the type's own settings after the common ones. The default
    // reads every setting after the common ones: a required key that is
    // missing fails the load with none of them changed; then each value read
    // goes through its setter, in table order. Types whose keys depend on
    // each other override it.
    virtual bool loadTypeSettings(const juce::XmlElement& preset);

    // loadTypeSettings' default, over the settings first ... end - 1.
    bool loadPresetSettings(const juce::XmlElement& preset, int first, int end);

    // Read (the value, limited), Missing (no such key) or Dropped (the
    // limits drop the value).
    using PresetRead = PresetValues::SettingRead;
    // A setting's value from its VALUE child, through its limits. A float or
    // double that is not a finite number reads as `nonFinite`, the setting's
    // default unless given.
    static PresetRead readPresetSetting(const juce::XmlElement& preset,
                                        const MappingSetting& setting, double& value);
    static PresetRead readPresetSetting(const juce::XmlElement& preset,
                                        const MappingSetting& setting, double& value,
                                        double nonFinite);

    // A setting's VALUE child, if it has a key.
    void addPresetSetting(juce::XmlElement& preset, const MappingSetting& setting);

    // The preset "type" attribute of the mapping type.
    virtual const char* presetTypeName() const { return "Unknown"; }

    // "/result" with int 0. The caller owns it.
    static OscMessage* resultOk();

    // Raises the change counter, after the changed value is stored. Any
    // thread; a type calls it from a setter of a value outside the table.
    // The writes of a preset load are counted once, by comparing the
    // preset before and after.
    void markChanged() {
        if (presetBeingLoaded_ != this)
            changeCounter_.fetch_add(1, std::memory_order_acq_rel);
    }

    // --- Preset VALUE children: <VALUE name="key" val="text"/> ---------------
    // PresetValues' rules: a reader returns false (leaving `value` alone)
    // when the key is absent; a float or double that is not finite reads, and
    // is written, as the key's default.
    static void addPresetString(juce::XmlElement& preset, const char* name,
                                const std::string& value);
    static void addPresetFloat(juce::XmlElement& preset, const char* name, float value,
                               float defaultValue);
    static void addPresetDouble(juce::XmlElement& preset, const char* name, double value,
                                double defaultValue);
    static void addPresetInt(juce::XmlElement& preset, const char* name, int value);
    static void addPresetBool(juce::XmlElement& preset, const char* name, bool value);
    static bool readPresetString(const juce::XmlElement& preset, const char* name,
                                 std::string& value);
    static bool readPresetFloat(const juce::XmlElement& preset, const char* name,
                                float defaultValue, float& value);
    static bool readPresetDouble(const juce::XmlElement& preset, const char* name,
                                 double defaultValue, double& value);
    static bool readPresetInt(const juce::XmlElement& preset, const char* name, int& value);
    static bool readPresetBool(const juce::XmlElement& preset, const char* name, bool& value);

    PianoKeyboard& keyboard_;
    MappingZone& zone_;

private:
    friend class FactoryChangeScope;

    // Clears the held converter (waiting out a resetChannel in progress on
    // the MIDI thread) and returns it. configLock_ held.
    OscMidiConverter* takeConverter();

    // Stores `value` and tells whether it differs from what was there.
    template <class V> static bool exchanged(std::atomic<V>& stored, V value) {
        return stored.exchange(value, std::memory_order_relaxed) != value;
    }

    std::atomic<float> inputRangeMin_{kDefaultInputRangeMin};
    std::atomic<float> inputRangeMax_{kDefaultInputRangeMax};
    std::atomic<float> inputRangeCenter_{kDefaultInputRangeCenter};
    std::atomic<int> outOfRangeBehavior_;
    std::atomic<bool> use14Bit_{false};
    std::atomic<int> midiControllerNumber_{-1};
    std::atomic<bool> bypassed_{false};
    std::atomic<int> activeNotes_{kAllNotes};
    std::atomic<std::uint64_t> changeCounter_{0};
    // The factory whose loadPreset runs on this thread, if any.
    static thread_local const SonatileMappingFactoryBase* presetBeingLoaded_;

    juce::CriticalSection nameLock_; // guards controlName_ and shortName_
    std::string controlName_;
    std::string shortName_;

    juce::CriticalSection configLock_;            // serialises converter and name changes
    mutable juce::CriticalSection converterLock_; // guards converter_ (swap vs. resetChannel)
    OscMidiConverter* converter_ = nullptr;
};
