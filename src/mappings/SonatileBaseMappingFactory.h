#pragma once

// SonatileBaseMappingFactory<T>: the common factory of every mapping type.
//
// A mapping type Foo (a SonatileBaseMapping subclass) gets its factory by
// deriving from SonatileBaseMappingFactory<SonatileFooMapping>:
//
//   class SonatileFooMappingFactory
//       : public SonatileBaseMappingFactory<SonatileFooMapping> {
//   public:
//       SonatileFooMappingFactory(PianoKeyboard& keyboard, MappingZone& zone)
//           : SonatileBaseMappingFactory(keyboard, zone) { /* own defaults, setMidiParameters */ }
//
//       std::string getName() override { return "Foo"; }   // display name
//
//       // The settings, described once: the common ones, then the type's
//       // own in preset order. The base drives the OSC commands, the preset
//       // write and read, and the limits from the table; editors enumerate
//       // it. Each entry names the factory's getter and setter.
//       const std::vector<MappingSetting>& settings() override {
//           using S = MappingSetting;
//           static const std::vector<MappingSetting> table = withCommonSettings({
//               S::of<&SonatileFooMappingFactory::foo, &SonatileFooMappingFactory::setFoo>(
//                   S::Type::Float, "Foo", "foo", kDefaultFoo)
//                   .command("/set-foo")
//                   .limited(S::Limit::Clamp, 0.0, 1.0),
//           });
//           return table;
//       }
//
//       // Only commands of another shape (several arguments, side effects)
//       // are written by hand; they chain to the base for the table's.
//       OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
//                                        lo_arg** values, lo_message message) override;
//
//       // Only keys of another form are written by hand: getPreset appends
//       // them after the base's element; loadTypeSettings reads them (after
//       // calling the base's) or loadPreset re-applies what depends on
//       // several settings once the base has loaded.
//
//   protected:
//       const char* presetTypeName() const override { return "Foo"; }
//       // Copies the factory's settings into each new mapping, before it is
//       // activated. Called with the mappings lock held on the key event's
//       // thread (sensor or MIDI input): copy values, do not block.
//       void configureNewMapping(int noteNumber, SonatileFooMapping* mapping) override {
//           mapping->setFoo(foo());
//       }
//   };
//
// The type's own settings must be std::atomic (GUI and OSC threads write them
// while key events read them in configureNewMapping). Settings affect
// mappings created afterwards; a type that wants to update live mappings walks
// them under mappingsLock_ (see forEachMapping).
//
// T must be constructible as T(PianoKeyboard&, MappingFactory*, int note,
// Node<KeyTouchFrame>*, Node<float>*, KeyPositionTracker*).
//
// Threads and locks:
// - Key events (touchBegan ... noteWillBegin) arrive on the sensor thread
//   (touches) and the MIDI input thread (notes), normally with the hub's
//   keyDataLock held; they take mappingsLock_.
// - Settings, names, commands and presets come from the message and OSC
//   threads. Operations that change the converter or the names are serialised
//   by configLock_, which key events never take.
// - removeMapping also comes from the mapping scheduler thread, through a
//   mapping's completeRemoval().
// - Lock order (the engine's is at the top of keyboard/PianoKeyboard.h):
//   keyDataLock -> hub listener lock -> mappingsLock_ -> mapping scheduler
//   locks; configLock_ -> zone's converter table lock -> a converter's lock.
//   Nothing that may send a message runs under mappingsLock_: mappings are
//   deactivated after it is released.
//   nameLock_ and converterLock_ are leaves held only for a copy or a swap
//   (converterLock_ also across one resetChannel on the MIDI thread).

#include "core/PresetValues.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingSetting.h"
#include "mappings/MappingZone.h"
#include "mappings/OscMidiConverter.h"
#include "mappings/SonatileBaseMapping.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

template <class T> class SonatileBaseMappingFactory : public MappingFactory {
    static_assert(std::is_base_of<SonatileBaseMapping, T>::value,
                  "mapping types derive from SonatileBaseMapping");

public:
    static constexpr int kAllNotes = 0xFFF;
    static constexpr float kDefaultInputRangeMin = 0.0f;
    static constexpr float kDefaultInputRangeMax = 1.0f;
    static constexpr float kDefaultInputRangeCenter = 0.0f;

    // Message thread (the zone creates its factories).
    SonatileBaseMappingFactory(PianoKeyboard& keyboard, MappingZone& zone)
        : keyboard_(keyboard), zone_(zone) {}

    // Removes all mappings, withdraws the control path from the converter and
    // releases it. Message thread.
    ~SonatileBaseMappingFactory() override {
        removeAllMappings();
        const juce::ScopedLock config(configLock_);
        OscMidiConverter* const held = takeConverter();
        if (held != nullptr) {
            const std::string name = getControlName();
            if (!name.empty())
                held->removeControl(name);
            zone_.releaseConverter(midiControllerNumber());
        }
    }

    SonatileBaseMappingFactory(const SonatileBaseMappingFactory&) = delete;
    SonatileBaseMappingFactory& operator=(const SonatileBaseMappingFactory&) = delete;

    // --- Names (any thread) ---------------------------------------------------
    std::string getControlName() override {
        const juce::ScopedLock sl(nameLock_);
        return controlName_;
    }
    std::string getShortName() override {
        const juce::ScopedLock sl(nameLock_);
        return shortName_;
    }

    // Ignores an empty name. Otherwise stores it, builds the control path
    // "/sonatiles/mapping/segment<zone number>/<shortName>" and moves the
    // converter registration from the old path to the new one. Mappings
    // already made keep their old output path. Message or OSC thread.
    void setName(const std::string& shortName) override {
        if (shortName.empty())
            return;
        const juce::ScopedLock config(configLock_);
        const std::string oldControlName = getControlName();
        const std::string newControlName =
            "/sonatiles/mapping/segment" + std::to_string(zone_.outputPort()) + "/" + shortName;
        OscMidiConverter* const conv = converter();
        if (conv != nullptr && !oldControlName.empty())
            conv->removeControl(oldControlName);
        {
            const juce::ScopedLock sl(nameLock_);
            shortName_ = shortName;
            controlName_ = newControlName;
        }
        if (conv != nullptr)
            conv->addControl(newControlName, inputRangeMin(), inputRangeMax(), inputRangeCenter(),
                             outOfRangeBehavior());
    }

    // --- Mappings (any thread; the pointer is valid only while the caller
    // can be sure the key keeps its mapping, e.g. under mappingsLock_) -------
    Mapping* mappingForNote(int noteNumber) override {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        return found == mappings_.end() ? nullptr : found->second;
    }

    // Note numbers with a mapping, ascending.
    std::vector<int> activeMappingNotes() override {
        const juce::ScopedLock sl(mappingsLock_);
        std::vector<int> notes;
        notes.reserve(mappings_.size());
        for (const auto& entry : mappings_)
            notes.push_back(entry.first);
        return notes;
    }

    // Hands every mapping to the scheduler for deletion. The map is emptied
    // under mappingsLock_ and the mappings deactivated after it is released
    // (see the lock order in PianoKeyboard.h).
    void removeAllMappings() override {
        std::map<int, T*> removed;
        {
            const juce::ScopedLock sl(mappingsLock_);
            removed.swap(mappings_);
        }
        for (auto& entry : removed)
            entry.second->deactivate(true);
    }

    // Also the path of a mapping's completeRemoval() (scheduler thread, or a
    // hub delivery on a key thread).
    void removeMapping(int noteNumber) override {
        T* removed = nullptr;
        {
            const juce::ScopedLock sl(mappingsLock_);
            removed = takeMappingLocked(noteNumber);
        }
        retire(removed);
    }

    void muteMapping(int noteNumber) override {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        if (found != mappings_.end())
            found->second->mute();
    }
    void muteAllMappings() override {
        const juce::ScopedLock sl(mappingsLock_);
        for (auto& entry : mappings_)
            entry.second->mute();
    }
    // A resend goes out from the mapping scheduler thread at the mapping's
    // next run, queued at once: sending here would take the hub's listener
    // lock under mappingsLock_.
    void unmuteMapping(int noteNumber, bool resendCurrentValue) override {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        if (found != mappings_.end())
            unmuteLocked(found->second, resendCurrentValue);
    }
    void unmuteAllMappings(bool resendCurrentValue) override {
        const juce::ScopedLock sl(mappingsLock_);
        for (auto& entry : mappings_)
            unmuteLocked(entry.second, resendCurrentValue);
    }

    // --- Bypass and active notes (any thread) --------------------------------
    int bypassState() override { return isBypassed() ? Bypassed : NotBypassed; }
    // Existing mappings stay; no new ones are made while bypassed.
    void setBypassed(bool bypassed) override {
        bypassed_.store(bypassed, std::memory_order_relaxed);
    }
    bool isBypassed() const { return bypassed_.load(std::memory_order_relaxed); }

    // Bit n: notes with note % 12 == n get mappings. Existing mappings stay.
    virtual void setActiveNotes(int mask) { activeNotes_.store(mask, std::memory_order_relaxed); }
    int activeNotes() const { return activeNotes_.load(std::memory_order_relaxed); }

    // --- Key events -------------------------------------------------------------
    void touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(midiNoteIsOn, keyMotionActive);
        keyBegan(noteNumber, touchBuffer, positionBuffer, positionTracker);
    }
    void touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(keyMotionActive, touchBuffer, positionBuffer, positionTracker);
        keyEnded(noteNumber, midiNoteIsOn);
    }
    void midiNoteOn(int noteNumber, bool touchIsActive, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(touchIsActive, keyMotionActive);
        keyBegan(noteNumber, touchBuffer, positionBuffer, positionTracker);
    }
    void midiNoteOff(int noteNumber, bool touchIsActive, bool keyMotionActive,
                     Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                     KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(keyMotionActive, touchBuffer, positionBuffer, positionTracker);
        keyEnded(noteNumber, touchIsActive);
    }
    void keyMotionActive(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                         KeyPositionTracker*) override {}
    void keyMotionIdle(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                       KeyPositionTracker*) override {}

    // A newly allocated channel starts from the converter's default output.
    // MIDI input thread.
    void noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) override {
        juce::ignoreUnused(noteNumber, midiVelocity);
        const juce::ScopedLock sl(converterLock_);
        if (converter_ != nullptr)
            converter_->resetChannel(midiChannel);
    }

    // --- Converter and input range ----------------------------------------------
    // Ignored for a negative controller. Otherwise stores the input range,
    // acquires the zone's converter for the controller (once per controller:
    // a change releases the old one first, after taking this factory's path
    // off it), sets its output range (-1 asks for the controller's default)
    // and registers the control path with it. Message or OSC thread.
    virtual void setMidiParameters(int controllerNumber, float inputMin, float inputMax,
                                   float inputCenter, int outputDefault, int outputMin,
                                   int outputMax, int outputCenter, bool use14Bit,
                                   int outOfRangeBehavior) {
        if (controllerNumber < 0)
            return;
        const juce::ScopedLock config(configLock_);
        inputRangeMin_.store(inputMin, std::memory_order_relaxed);
        inputRangeMax_.store(inputMax, std::memory_order_relaxed);
        inputRangeCenter_.store(inputCenter, std::memory_order_relaxed);
        use14Bit_.store(use14Bit, std::memory_order_relaxed);
        outOfRangeBehavior_.store(outOfRangeBehavior, std::memory_order_relaxed);

        const std::string name = getControlName();
        const int previous = midiControllerNumber();
        OscMidiConverter* conv = converter();
        if (conv != nullptr && previous != controllerNumber) {
            takeConverter();
            // A converter shared with another factory would otherwise go on
            // summing this factory's output into the old controller.
            if (!name.empty())
                conv->removeControl(name);
            zone_.releaseConverter(previous);
            conv = nullptr;
        }
        if (conv == nullptr) {
            conv = zone_.acquireConverter(controllerNumber);
            const juce::ScopedLock sl(converterLock_);
            converter_ = conv;
        }
        midiControllerNumber_.store(controllerNumber, std::memory_order_relaxed);
        if (conv == nullptr)
            return;
        conv->setOutputRange(outputDefault, outputMin, outputMax, outputCenter, use14Bit);
        if (!name.empty())
            conv->addControl(name, inputMin, inputMax, inputCenter, outOfRangeBehavior);
    }

    // The converter in use, or null. Stays valid while the factory holds it.
    OscMidiConverter* converter() const {
        const juce::ScopedLock sl(converterLock_);
        return converter_;
    }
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
    const std::vector<MappingSetting>& settings() override {
        static const std::vector<MappingSetting> table = commonSettings();
        return table;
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
                                     lo_arg** values, lo_message message) override {
        juce::ignoreUnused(message);
        if (path == nullptr)
            return nullptr;
        for (const MappingSetting& setting : settings()) {
            if (setting.oscCommand == nullptr || std::strcmp(path, setting.oscCommand) != 0)
                continue;
            const char tag = setting.oscTypeTag();
            if (numValues < 1 || types == nullptr || types[0] != tag || values == nullptr ||
                values[0] == nullptr)
                continue;
            const double value = tag == 'f' ? static_cast<double>(oscArgFloat32(values[0]))
                                            : static_cast<double>(oscArgInt32(values[0]));
            const MappingSetting::Outcome outcome = setting.write(*this, value);
            return OscMessage::create("/result", "i",
                                      outcome == MappingSetting::Outcome::Refused ? 1 : 0);
        }
        return nullptr;
    }

    // --- Presets (message thread) ------------------------------------------------
    // "MappingFactory" with type presetTypeName(), "controlName" and a VALUE
    // child for every setting of settings() that has a key, in table order.
    // The caller owns the element; types with keys of other forms append
    // them.
    juce::XmlElement* getPreset() override {
        auto* preset = new juce::XmlElement("MappingFactory");
        preset->setAttribute("type", presetTypeName());
        addPresetString(*preset, "controlName", getControlName());
        for (const MappingSetting& setting : settings())
            addPresetSetting(*preset, setting);
        return preset;
    }

    // False for a null element or when "controlName" or any common key is
    // missing (nothing is changed then). Otherwise applies the common keys,
    // including setMidiParameters with default output values, then
    // loadTypeSettings. Every value goes through its setting's limits: a
    // clamped one loads clamped, a dropped one leaves the factory's value. The
    // short name is not stored.
    bool loadPreset(const juce::XmlElement* preset) override {
        if (preset == nullptr)
            return false;
        const std::vector<MappingSetting>& table = settings();
        std::string controlName;
        double common[kNumCommonSettings] = {};
        // A type's table begins with the common settings (withCommonSettings).
        jassert(table.size() >= static_cast<std::size_t>(kNumCommonSettings));
        if (table.size() < static_cast<std::size_t>(kNumCommonSettings) ||
            !readPresetString(*preset, "controlName", controlName))
            return false;
        for (int i = 0; i < kNumCommonSettings; ++i) {
            const MappingSetting& setting = table[static_cast<std::size_t>(i)];
            // An input range value that is not a number keeps the factory's
            // value: each type sets up its own range in its constructor.
            const PresetRead read =
                readPresetSetting(*preset, setting, common[i], setting.read(*this));
            if (read == PresetRead::Missing)
                return false;
            if (read == PresetRead::Dropped)
                common[i] = setting.read(*this);
        }

        {
            const juce::ScopedLock config(configLock_);
            const std::string oldControlName = getControlName();
            // A held converter would otherwise keep listening to a path that
            // no mapping of this factory sends on any more.
            if (OscMidiConverter* conv = converter();
                conv != nullptr && !oldControlName.empty() && oldControlName != controlName)
                conv->removeControl(oldControlName);
            const juce::ScopedLock sl(nameLock_);
            controlName_ = controlName;
        }
        const auto rangeMin = static_cast<float>(common[kInputRangeMinSetting]);
        const auto rangeMax = static_cast<float>(common[kInputRangeMaxSetting]);
        const auto rangeCenter = static_cast<float>(common[kInputRangeCenterSetting]);
        const auto outOfRange = static_cast<int>(common[kOutOfRangeBehaviorSetting]);
        inputRangeMin_.store(rangeMin, std::memory_order_relaxed);
        inputRangeMax_.store(rangeMax, std::memory_order_relaxed);
        inputRangeCenter_.store(rangeCenter, std::memory_order_relaxed);
        outOfRangeBehavior_.store(outOfRange, std::memory_order_relaxed);
        setBypassed(common[kBypassedSetting] != 0.0);
        setActiveNotes(static_cast<int>(common[kActiveNotesSetting]));
        setMidiParameters(static_cast<int>(common[kMidiControllerSetting]), rangeMin, rangeMax,
                          rangeCenter, -1, -1, -1, -1, false, outOfRange);
        return loadTypeSettings(*preset);
    }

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
    static std::vector<MappingSetting> commonSettings() {
        using Base = SonatileBaseMappingFactory;
        using S = MappingSetting;
        static constexpr const char* kOutOfRangeNames[] = {"Ignore", "Clip", "Extrapolate"};
        return {
            S::of<&Base::inputRangeMin>(S::Type::Float, "Input range minimum", "inputRangeMin",
                                        kDefaultInputRangeMin),
            S::of<&Base::inputRangeMax>(S::Type::Float, "Input range maximum", "inputRangeMax",
                                        kDefaultInputRangeMax),
            S::of<&Base::inputRangeCenter>(S::Type::Float, "Input range centre", "inputRangeCenter",
                                           kDefaultInputRangeCenter),
            S::of<&Base::outOfRangeBehavior>(S::Type::Choice, "Out of range", "outOfRangeBehavior",
                                             OscMidiConverter::kOutOfRangeClip)
                .limited(S::Limit::None, 1, 3)
                .choices(kOutOfRangeNames),
            // 0-127 controllers, 128 pitch wheel, 129 channel pressure, 130
            // polyphonic aftertouch, -1 none.
            S::of<&Base::midiControllerNumber>(S::Type::Int, "MIDI controller",
                                               "midiControllerNumber", -1)
                .limited(S::Limit::Ignore, -1, OscMidiConverter::kPolyAftertouch),
            S::of<&Base::isBypassed, &Base::setBypassed>(S::Type::Bool, "Bypass", "bypassed", 0)
                .command("/set-bypass"),
            S::of<&Base::activeNotes, &Base::setActiveNotes>(S::Type::Int, "Active notes",
                                                             "activeNotes", kAllNotes)
                .command("/set-active-notes")
                .limited(S::Limit::Mask, 0, kAllNotes),
        };
    }

    // Common setting `index` (kInputRangeMinSetting ...), for a type to
    // give it a setter or a command of its own in withCommonSettings.
    static MappingSetting commonSetting(int index) {
        return commonSettings()[static_cast<std::size_t>(index)];
    }

    // A type's table: the common settings, with those of `replaced` put in
    // place of the common ones of the same key, then `own`.
    static std::vector<MappingSetting>
    withCommonSettings(std::initializer_list<MappingSetting> own,
                       std::initializer_list<MappingSetting> replaced = {}) {
        std::vector<MappingSetting> table = commonSettings();
        for (const MappingSetting& replacement : replaced)
            for (MappingSetting& setting : table)
                if (std::strcmp(setting.key, replacement.key) == 0)
                    setting = replacement;
        table.insert(table.end(), own.begin(), own.end());
        return table;
    }

    // Restores the type's own settings after the common ones. The default
    // reads every setting after the common ones: a required key that is
    // missing fails the load with none of them changed; then each value read
    // goes through its setter, in table order. Types whose keys depend on
    // each other override it.
    virtual bool loadTypeSettings(const juce::XmlElement& preset) {
        return loadPresetSettings(preset, kNumCommonSettings, static_cast<int>(settings().size()));
    }

    // loadTypeSettings' default, over the settings first ... end - 1.
    bool loadPresetSettings(const juce::XmlElement& preset, int first, int end) {
        const std::vector<MappingSetting>& table = settings();
        std::vector<double> values(table.size(), 0.0);
        std::vector<bool> read(table.size(), false);
        for (int i = first; i < end; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const PresetRead result = readPresetSetting(preset, table[at], values[at]);
            if (result == PresetRead::Missing && table[at].requiredInPreset)
                return false;
            read[at] = result == PresetRead::Read;
        }
        for (int i = first; i < end; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (read[at] && table[at].set != nullptr)
                table[at].set(*this, values[at]);
        }
        return true;
    }

    enum class PresetRead {
        Read,    // the value, limited
        Missing, // no such key
        Dropped, // the limits drop the value
    };
    // A setting's value from its VALUE child, through its limits. A float or
    // double that is not a finite number reads as `nonFinite`, the setting's
    // default unless given.
    static PresetRead readPresetSetting(const juce::XmlElement& preset,
                                        const MappingSetting& setting, double& value) {
        return readPresetSetting(preset, setting, value, setting.defaultValue);
    }
    static PresetRead readPresetSetting(const juce::XmlElement& preset,
                                        const MappingSetting& setting, double& value,
                                        double nonFinite) {
        if (setting.key == nullptr)
            return PresetRead::Missing;
        double raw = 0.0;
        bool found = false;
        switch (setting.type) {
        case MappingSetting::Type::Float: {
            float number = 0.0f;
            found = readPresetFloat(preset, setting.key, static_cast<float>(nonFinite), number);
            raw = static_cast<double>(number);
            break;
        }
        case MappingSetting::Type::Double:
            found = readPresetDouble(preset, setting.key, nonFinite, raw);
            break;
        case MappingSetting::Type::Bool: {
            bool flag = false;
            found = readPresetBool(preset, setting.key, flag);
            raw = flag ? 1.0 : 0.0;
            break;
        }
        case MappingSetting::Type::Int:
        case MappingSetting::Type::Choice: {
            int number = 0;
            found = readPresetInt(preset, setting.key, number);
            raw = static_cast<double>(number);
            break;
        }
        }
        if (!found)
            return PresetRead::Missing;
        return setting.limitValue(raw, value) ? PresetRead::Read : PresetRead::Dropped;
    }

    // A setting's VALUE child, if it has a key.
    void addPresetSetting(juce::XmlElement& preset, const MappingSetting& setting) {
        if (setting.key == nullptr)
            return;
        const double value = setting.read(*this);
        switch (setting.type) {
        case MappingSetting::Type::Float:
            addPresetFloat(preset, setting.key, static_cast<float>(value),
                           static_cast<float>(setting.defaultValue));
            break;
        case MappingSetting::Type::Double:
            addPresetDouble(preset, setting.key, value, setting.defaultValue);
            break;
        case MappingSetting::Type::Bool:
            addPresetBool(preset, setting.key, value != 0.0);
            break;
        case MappingSetting::Type::Int:
        case MappingSetting::Type::Choice:
            addPresetInt(preset, setting.key, static_cast<int>(value));
            break;
        }
    }

    // The preset "type" attribute of the mapping type.
    virtual const char* presetTypeName() const { return "Unknown"; }

    // Copies the type's settings into a new mapping before it is activated.
    // mappingsLock_ held; sensor or MIDI input thread.
    virtual void configureNewMapping(int noteNumber, T* mapping) {
        juce::ignoreUnused(noteNumber, mapping);
    }

    // "/result" with int 0. The caller owns it.
    static OscMessage* resultOk() { return OscMessage::create("/result", "i", 0); }

    // Calls fn(note, T*) for every mapping, ascending, under mappingsLock_.
    template <class Fn> void forEachMapping(Fn&& fn) {
        const juce::ScopedLock sl(mappingsLock_);
        for (auto& entry : mappings_)
            fn(entry.first, entry.second);
    }

    // --- Preset VALUE children: <VALUE name="key" val="text"/> ---------------
    // PresetValues' rules: a reader returns false (leaving `value` alone)
    // when the key is absent; a float or double that is not finite reads, and
    // is written, as the key's default.
    static void addPresetString(juce::XmlElement& preset, const char* name,
                                const std::string& value) {
        PresetValues::addString(preset, name, juce::String(value));
    }
    static void addPresetFloat(juce::XmlElement& preset, const char* name, float value,
                               float defaultValue) {
        PresetValues::addFloat(preset, name, value, defaultValue);
    }
    static void addPresetDouble(juce::XmlElement& preset, const char* name, double value,
                                double defaultValue) {
        PresetValues::addDouble(preset, name, value, defaultValue);
    }
    static void addPresetInt(juce::XmlElement& preset, const char* name, int value) {
        PresetValues::addInt(preset, name, value);
    }
    static void addPresetBool(juce::XmlElement& preset, const char* name, bool value) {
        PresetValues::addBool(preset, name, value);
    }
    static bool readPresetString(const juce::XmlElement& preset, const char* name,
                                 std::string& value) {
        return PresetValues::readString(preset, name, value);
    }
    static bool readPresetFloat(const juce::XmlElement& preset, const char* name,
                                float defaultValue, float& value) {
        return PresetValues::readFloat(preset, name, defaultValue, value);
    }
    static bool readPresetDouble(const juce::XmlElement& preset, const char* name,
                                 double defaultValue, double& value) {
        return PresetValues::readDouble(preset, name, defaultValue, value);
    }
    static bool readPresetInt(const juce::XmlElement& preset, const char* name, int& value) {
        return PresetValues::readInt(preset, name, value);
    }
    static bool readPresetBool(const juce::XmlElement& preset, const char* name, bool& value) {
        return PresetValues::readBool(preset, name, value);
    }

    PianoKeyboard& keyboard_;
    MappingZone& zone_;

    // Guards mappings_; taken by every operation that walks or changes it.
    juce::CriticalSection mappingsLock_;
    std::map<int, T*> mappings_; // owned until handed to the scheduler

private:
    // Touch or note began: make a mapping unless the key has one, its pitch
    // class is inactive or the factory is bypassed.
    void keyBegan(int noteNumber, Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                  KeyPositionTracker* positionTracker) {
        if (noteNumber < 0 || noteNumber > 127)
            return;
        T* replaced = nullptr;
        {
            const juce::ScopedLock sl(mappingsLock_);
            if (mappings_.count(noteNumber) != 0)
                return;
            if ((activeNotes() & (1 << (noteNumber % 12))) == 0 || isBypassed())
                return;
            replaced = createMapping(noteNumber, touchBuffer, positionBuffer, positionTracker);
        }
        retire(replaced);
    }

    // Touch or note ended: when the other of the two is off too, ask the
    // mapping whether it may go and remove it if so.
    void keyEnded(int noteNumber, bool otherIsOn) {
        if (otherIsOn)
            return;
        T* removed = nullptr;
        {
            const juce::ScopedLock sl(mappingsLock_);
            const auto found = mappings_.find(noteNumber);
            if (found == mappings_.end())
                return;
            if (found->second->requestRemoval())
                removed = takeMappingLocked(noteNumber);
        }
        retire(removed);
    }

    // mappingsLock_ held. Returns the mapping the new one replaces, if any,
    // for the caller to retire() once it has released the lock.
    T* createMapping(int noteNumber, Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                     KeyPositionTracker* positionTracker) {
        T* const replaced = takeMappingLocked(noteNumber);
        T* mapping =
            new T(keyboard_, this, noteNumber, touchBuffer, positionBuffer, positionTracker);
        mapping->setOutputPath(getControlName());
        configureNewMapping(noteNumber, mapping);
        mappings_[noteNumber] = mapping;
        mapping->activate();
        return replaced;
    }

    // mappingsLock_ held. Takes the note's mapping out of the map and returns
    // it (null if there is none); the caller then owns it alone and hands it
    // to retire() after releasing the lock.
    T* takeMappingLocked(int noteNumber) {
        const auto found = mappings_.find(noteNumber);
        if (found == mappings_.end())
            return nullptr;
        T* const mapping = found->second;
        mappings_.erase(found);
        return mapping;
    }

    // mappingsLock_ held.
    static void unmuteLocked(T* mapping, bool resendCurrentValue) {
        if (resendCurrentValue)
            mapping->requestResend();
        mapping->unmute(false);
    }

    // Deactivates a mapping taken out of the map; the scheduler destroys it
    // later. mappingsLock_ must not be held: deactivation may send a last
    // value through the hub, whose listener lock comes first.
    static void retire(T* mapping) {
        if (mapping != nullptr)
            mapping->deactivate(true);
    }

    // Clears the held converter (waiting out a resetChannel in progress on
    // the MIDI thread) and returns it. configLock_ held.
    OscMidiConverter* takeConverter() {
        const juce::ScopedLock sl(converterLock_);
        OscMidiConverter* const held = converter_;
        converter_ = nullptr;
        return held;
    }

    std::atomic<float> inputRangeMin_{kDefaultInputRangeMin};
    std::atomic<float> inputRangeMax_{kDefaultInputRangeMax};
    std::atomic<float> inputRangeCenter_{kDefaultInputRangeCenter};
    std::atomic<int> outOfRangeBehavior_{OscMidiConverter::kOutOfRangeClip};
    std::atomic<bool> use14Bit_{false};
    std::atomic<int> midiControllerNumber_{-1};
    std::atomic<bool> bypassed_{false};
    std::atomic<int> activeNotes_{kAllNotes};

    juce::CriticalSection nameLock_; // guards controlName_ and shortName_
    std::string controlName_;
    std::string shortName_;

    juce::CriticalSection configLock_;            // serialises converter and name changes
    mutable juce::CriticalSection converterLock_; // guards converter_ (swap vs. resetChannel)
    OscMidiConverter* converter_ = nullptr;
};
