/*
 * Holds the part of a mapping factory that is the same for each mapping type: its names, bypass,
 * note mask, MIDI converter, settings table, commands and presets. One table of MappingSetting
 * entries drives the control messages, the preset writing and the preset reading, so they work
 * from the same keys and getters. The converter is shared through the zone: setMidiParameters
 * acquires it by controller number, setName and loadPreset keep the factory's control path
 * registered on it, and the destructor gives it back. configLock_ serialises those steps, while
 * nameLock_ and converterLock_ protect short reads from other threads.
 */
#include "mappings/SonatileMappingFactoryBase.h"

#include "core/PresetValues.h"
#include "mappings/FactoryChangeScope.h"
#include "mappings/MappingZone.h"
#include "mappings/OscMidiConverter.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include <cstring>
#include <memory>

// Points to the factory whose loadPreset is running on the current thread. Being per thread, a
// load here leaves the pointer untouched for a setting changed on another thread at the same
// moment.
thread_local const SonatileMappingFactoryBase* SonatileMappingFactoryBase::presetBeingLoaded_ =
    nullptr;

// No converter is acquired here; that waits for the first setMidiParameters call with a controller
// number of 0 or more.
SonatileMappingFactoryBase::SonatileMappingFactoryBase(PianoKeyboard& keyboard, MappingZone& zone)
    : keyboard_(keyboard), zone_(zone), outOfRangeBehavior_(OscMidiConverter::kOutOfRangeClip) {}

// The converter is detached first, so a noteWillBegin on the MIDI thread finds null. The control
// is then removed while the converter is still held, because after releaseConverter this factory
// no longer has a claim on the pointer.
SonatileMappingFactoryBase::~SonatileMappingFactoryBase() {
    const juce::ScopedLock config(configLock_);
    OscMidiConverter* const held = takeConverter();
    if (held != nullptr) {
        const std::string name = getControlName();
        if (!name.empty())
            held->removeControl(name);
        zone_.releaseConverter(midiControllerNumber());
    }
}

// Returns a copy made under the lock, since createMapping reads the path on a key event's thread
// while setName or loadPreset may be replacing it.
std::string SonatileMappingFactoryBase::getControlName() {
    const juce::ScopedLock sl(nameLock_);
    return controlName_;
}

// setName writes both names under one hold of the lock, but a caller that asks for the short and
// the control name in two calls can still get one from before a rename and one from after it.
std::string SonatileMappingFactoryBase::getShortName() {
    const juce::ScopedLock sl(nameLock_);
    return shortName_;
}

// Builds the control path from the zone's port and the short name: port 2 and "Foo" give
// "/sonatiles/mapping/segment2/Foo". An empty name is ignored. Mappings take the path when they
// are created, so those already sounding keep sending on the old one.
void SonatileMappingFactoryBase::setName(const std::string& shortName) {
    if (shortName.empty())
        return;
    const juce::ScopedLock config(configLock_);
    const std::string oldControlName = getControlName();
    const std::string newControlName =
        "/sonatiles/mapping/segment" + std::to_string(zone_.outputPort()) + "/" + shortName;
    // The old path is taken off the converter before the new one is added below; otherwise the
    // converter would keep both. Setting the same name again also removes and re-adds the control,
    // but does not count as a change.
    OscMidiConverter* const conv = converter();
    if (conv != nullptr && !oldControlName.empty())
        conv->removeControl(oldControlName);
    bool changed = false;
    {
        const juce::ScopedLock sl(nameLock_);
        changed = shortName_ != shortName || controlName_ != newControlName;
        shortName_ = shortName;
        controlName_ = newControlName;
    }
    // Reported after nameLock_ is released, as that lock is meant to be held only for the copy or
    // swap.
    if (changed)
        markChanged();
    if (conv != nullptr)
        conv->addControl(newControlName, inputRangeMin(), inputRangeMax(), inputRangeCenter(),
                         outOfRangeBehavior());
}

// Bypass stops keyBegan from making new mappings; those that already exist run on until their key
// ends.
void SonatileMappingFactoryBase::setBypassed(bool bypassed) {
    if (exchanged(bypassed_, bypassed))
        markChanged();
}

// Bit n stands for the notes whose number modulo 12 is n. Note 61 gives 61 % 12 = 1, so it gets a
// mapping only if the mask contains 1 << 1 = 2. The mask is stored as given; the limit in the
// settings table is not applied here.
void SonatileMappingFactoryBase::setActiveNotes(int mask) {
    if (exchanged(activeNotes_, mask))
        markChanged();
}

// The lock stays held across resetChannel so that the converter cannot be detached and released
// halfway through: takeConverter has to wait for it. configLock_ is not taken, since this runs on
// a key event.
void SonatileMappingFactoryBase::noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) {
    juce::ignoreUnused(noteNumber, midiVelocity);
    const juce::ScopedLock sl(converterLock_);
    if (converter_ != nullptr)
        converter_->resetChannel(midiChannel);
}

// Stores the input range and moves the factory to the converter of the given controller, or
// updates the one it holds if the number is the same. A negative number returns before anything is
// stored, the ranges included.
void SonatileMappingFactoryBase::setMidiParameters(int controllerNumber, float inputMin,
                                                   float inputMax, float inputCenter,
                                                   int outputDefault, int outputMin, int outputMax,
                                                   int outputCenter, bool use14Bit,
                                                   int outOfRangeBehavior) {
    if (controllerNumber < 0)
        return;
    const juce::ScopedLock config(configLock_);
    // Every store is made: no short-circuit between them.
    bool changed = exchanged(inputRangeMin_, inputMin);
    changed = exchanged(inputRangeMax_, inputMax) || changed;
    changed = exchanged(inputRangeCenter_, inputCenter) || changed;
    changed = exchanged(use14Bit_, use14Bit) || changed;
    changed = exchanged(outOfRangeBehavior_, outOfRangeBehavior) || changed;

    const std::string name = getControlName();
    // Read before the new number is stored below, because the zone releases a converter by the
    // number it was acquired under.
    const int previous = midiControllerNumber();
    OscMidiConverter* conv = converter();
    if (conv != nullptr && previous != controllerNumber) {
        // Detached before the release, so that the MIDI thread cannot reset a converter this
        // factory has given up.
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
        // Taken only for the pointer swap; the zone call above takes the zone's own locks and must
        // stay outside this one.
        const juce::ScopedLock sl(converterLock_);
        converter_ = conv;
    }
    changed = exchanged(midiControllerNumber_, controllerNumber) || changed;
    if (changed)
        markChanged();
    // Without a converter the new values are still kept and reported as a change; only the
    // converter's own set-up is skipped.
    if (conv == nullptr)
        return;
    conv->setOutputRange(outputDefault, outputMin, outputMax, outputCenter, use14Bit);
    // A factory without a name yet has no path to listen to. setName adds the control later, using
    // the ranges stored above.
    if (!name.empty())
        conv->addControl(name, inputMin, inputMax, inputCenter, outOfRangeBehavior);
}

// The lock covers only the copy of the pointer. Code that goes on to use the result must hold
// configLock_, as setName, setMidiParameters and loadPreset do, because the converter is released
// under that lock.
OscMidiConverter* SonatileMappingFactoryBase::converter() const {
    const juce::ScopedLock sl(converterLock_);
    return converter_;
}

const std::vector<MappingSetting>& SonatileMappingFactoryBase::settings() {
    static const std::vector<MappingSetting> table = commonSettings();
    return table;
}

// The scope object lives until the return, so it spans the whole write; handleControlMessage puts
// the same scope around its own.
MappingSetting::Outcome SonatileMappingFactoryBase::setSetting(int index, double value) {
    const FactoryChangeScope changes(*this);
    return MappingFactory::setSetting(index, value);
}

// Finds the table entry whose command equals the path and writes the first argument to it. Null
// means that no entry took the message, which lets an override that chains here tell an unhandled
// command from a refused value.
OscMessage* SonatileMappingFactoryBase::handleControlMessage(const char* path, const char* types,
                                                             int numValues, lo_arg** values,
                                                             lo_message message) {
    juce::ignoreUnused(message);
    if (path == nullptr)
        return nullptr;
    for (const MappingSetting& setting : settings()) {
        if (setting.oscCommand == nullptr || std::strcmp(path, setting.oscCommand) != 0)
            continue;
        const char tag = setting.oscTypeTag();
        // A missing argument or a wrong type is not answered with an error: the search goes on
        // and, if no other entry fits, ends in null.
        if (numValues < 1 || types == nullptr || types[0] != tag || values == nullptr ||
            values[0] == nullptr)
            continue;
        // Tags other than 'f' are read as a 32-bit integer, which a double holds exactly.
        const double value = tag == 'f' ? static_cast<double>(oscArgFloat32(values[0]))
                                        : static_cast<double>(oscArgInt32(values[0]));
        const FactoryChangeScope changes(*this);
        const MappingSetting::Outcome outcome = setting.write(*this, value);
        // Only a refused value answers 1; the other outcomes answer 0.
        return OscMessage::create("/result", "i",
                                  outcome == MappingSetting::Outcome::Refused ? 1 : 0);
    }
    return nullptr;
}

// The caller owns the returned element; loadPreset wraps it in a unique_ptr. The control name is
// written on its own because table entries carry their values as doubles.
juce::XmlElement* SonatileMappingFactoryBase::getPreset() {
    auto* preset = new juce::XmlElement("MappingFactory");
    preset->setAttribute("type", presetTypeName());
    addPresetString(*preset, "controlName", getControlName());
    for (const MappingSetting& setting : settings())
        addPresetSetting(*preset, setting);
    return preset;
}

// Reads the control name and all common settings into locals before it changes anything, so a
// preset lacking one of them returns false and leaves the factory as it was. The type's own
// settings are read only after the common ones have been applied, so a false from that step comes
// with the common part already changed.
bool SonatileMappingFactoryBase::loadPreset(const juce::XmlElement* preset) {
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
        const PresetRead read = readPresetSetting(*preset, setting, common[i], setting.read(*this));
        if (read == PresetRead::Missing)
            return false;
        // Putting the current value in the slot makes the stores below leave this setting
        // unchanged.
        if (read == PresetRead::Dropped)
            common[i] = setting.read(*this);
    }

    // What the factory would save: a load that leaves it as it was is no
    // change, whichever of the type's keys it touched.
    const std::unique_ptr<juce::XmlElement> before(getPreset());
    // A type's setters may pass through other values on the way (the
    // converter set-up before the type's own settings): only the end counts.
    presetBeingLoaded_ = this;
    {
        const juce::ScopedLock config(configLock_);
        const std::string oldControlName = getControlName();
        // A held converter would otherwise keep listening to a path that
        // no mapping of this factory sends on any more.
        if (OscMidiConverter* conv = converter();
            conv != nullptr && !oldControlName.empty() && oldControlName != controlName)
            conv->removeControl(oldControlName);
        const juce::ScopedLock sl(nameLock_);
        // Must precede the setMidiParameters call below, which reads the name to register the
        // control on the converter.
        controlName_ = controlName;
    }
    const auto rangeMin = static_cast<float>(common[kInputRangeMinSetting]);
    const auto rangeMax = static_cast<float>(common[kInputRangeMaxSetting]);
    const auto rangeCenter = static_cast<float>(common[kInputRangeCenterSetting]);
    const auto outOfRange = static_cast<int>(common[kOutOfRangeBehaviorSetting]);
    // Stored here as well as in setMidiParameters, which returns at once for a negative controller
    // number. A preset with controller -1 would otherwise lose its input range.
    inputRangeMin_.store(rangeMin, std::memory_order_relaxed);
    inputRangeMax_.store(rangeMax, std::memory_order_relaxed);
    inputRangeCenter_.store(rangeCenter, std::memory_order_relaxed);
    outOfRangeBehavior_.store(outOfRange, std::memory_order_relaxed);
    setBypassed(common[kBypassedSetting] != 0.0);
    setActiveNotes(static_cast<int>(common[kActiveNotesSetting]));
    setMidiParameters(static_cast<int>(common[kMidiControllerSetting]), rangeMin, rangeMax,
                      rangeCenter, -1, -1, -1, -1, false, outOfRange);
    // Runs last, so the type's setters find the common settings and the converter already in
    // place.
    const bool loaded = loadTypeSettings(*preset);
    // Cleared before the comparison, so the markChanged below is made outside the load.
    presetBeingLoaded_ = nullptr;
    const std::unique_ptr<juce::XmlElement> after(getPreset());
    if (!after->isEquivalentTo(before.get(), false))
        markChanged();
    return loaded;
}

// The order is fixed: loadPreset picks values out by position through the setting index constants,
// so an entry moved here must move there too. Entries built from a getter alone have no setter;
// loadPreset applies them together instead.
std::vector<MappingSetting> SonatileMappingFactoryBase::commonSettings() {
    using Base = SonatileMappingFactoryBase;
    using S = MappingSetting;
    // Static storage keeps the names alive after the return, for the entries that refer to them.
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
        S::of<&Base::midiControllerNumber>(S::Type::Int, "MIDI controller", "midiControllerNumber",
                                           -1)
            .limited(S::Limit::Ignore, -1, OscMidiConverter::kPolyAftertouch),
        S::of<&Base::isBypassed, &Base::setBypassed>(S::Type::Bool, "Bypass", "bypassed", 0)
            .command("/set-bypass"),
        S::of<&Base::activeNotes, &Base::setActiveNotes>(S::Type::Int, "Active notes",
                                                         "activeNotes", kAllNotes)
            .command("/set-active-notes")
            .limited(S::Limit::Mask, 0, kAllNotes),
    };
}

// Builds a fresh table and returns a copy of one entry, so changing the result affects no other
// table. The index is not checked and must be that of a common setting.
MappingSetting SonatileMappingFactoryBase::commonSetting(int index) {
    return commonSettings()[static_cast<std::size_t>(index)];
}

// A replacement takes the slot of the common entry with the same key, so the positions loadPreset
// relies on do not shift: one with key "bypassed" stays at index 5. A replacement whose key
// matches nothing is dropped. The type's own entries follow, in the order given.
std::vector<MappingSetting>
SonatileMappingFactoryBase::withCommonSettings(std::initializer_list<MappingSetting> own,
                                               std::initializer_list<MappingSetting> replaced) {
    std::vector<MappingSetting> table = commonSettings();
    for (const MappingSetting& replacement : replaced)
        for (MappingSetting& setting : table)
            if (std::strcmp(setting.key, replacement.key) == 0)
                setting = replacement;
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

// Starts just past the common settings, which loadPreset has already applied. For a table with no
// entries of its own the range is empty and the result is true.
bool SonatileMappingFactoryBase::loadTypeSettings(const juce::XmlElement& preset) {
    return loadPresetSettings(preset, kNumCommonSettings, static_cast<int>(settings().size()));
}

// Handles the entries from first up to but not including end, which must not exceed the table's
// size. All values are read before one is set, so a missing required key leaves this whole range
// as it was.
bool SonatileMappingFactoryBase::loadPresetSettings(const juce::XmlElement& preset, int first,
                                                    int end) {
    const std::vector<MappingSetting>& table = settings();
    std::vector<double> values(table.size(), 0.0);
    std::vector<bool> read(table.size(), false);
    for (int i = first; i < end; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const PresetRead result = readPresetSetting(preset, table[at], values[at]);
        if (result == PresetRead::Missing && table[at].requiredInPreset)
            return false;
        // An optional key that is missing, or a value that was dropped, is not set below: the
        // factory keeps what it has rather than going back to the default.
        read[at] = result == PresetRead::Read;
    }
    for (int i = first; i < end; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (read[at] && table[at].set != nullptr)
            table[at].set(*this, values[at]);
    }
    return true;
}

// Falls back to the setting's default for a value that is not a number, where loadPreset passes
// the factory's current value for the common settings.
SonatileMappingFactoryBase::PresetRead
SonatileMappingFactoryBase::readPresetSetting(const juce::XmlElement& preset,
                                              const MappingSetting& setting, double& value) {
    return readPresetSetting(preset, setting, value, setting.defaultValue);
}

SonatileMappingFactoryBase::PresetRead
SonatileMappingFactoryBase::readPresetSetting(const juce::XmlElement& preset,
                                              const MappingSetting& setting, double& value,
                                              double nonFinite) {
    // The fallback goes before the output here, the reverse of this method's own parameters. Both
    // are doubles, so the compiler may not catch a swap.
    return PresetValues::readSetting(preset, setting, nonFinite, value);
}

void SonatileMappingFactoryBase::addPresetSetting(juce::XmlElement& preset,
                                                  const MappingSetting& setting) {
    PresetValues::addSetting(preset, setting, setting.read(*this));
}

// The same reply handleControlMessage gives for an accepted value, for commands that a type
// handles by hand.
OscMessage* SonatileMappingFactoryBase::resultOk() {
    return OscMessage::create("/result", "i", 0);
}

// JUCE takes the std::string as UTF-8 in this conversion.
void SonatileMappingFactoryBase::addPresetString(juce::XmlElement& preset, const char* name,
                                                 const std::string& value) {
    PresetValues::addString(preset, name, juce::String(value));
}
void SonatileMappingFactoryBase::addPresetFloat(juce::XmlElement& preset, const char* name,
                                                float value, float defaultValue) {
    PresetValues::addFloat(preset, name, value, defaultValue);
}
void SonatileMappingFactoryBase::addPresetDouble(juce::XmlElement& preset, const char* name,
                                                 double value, double defaultValue) {
    PresetValues::addDouble(preset, name, value, defaultValue);
}
void SonatileMappingFactoryBase::addPresetInt(juce::XmlElement& preset, const char* name,
                                              int value) {
    PresetValues::addInt(preset, name, value);
}
void SonatileMappingFactoryBase::addPresetBool(juce::XmlElement& preset, const char* name,
                                               bool value) {
    PresetValues::addBool(preset, name, value);
}
bool SonatileMappingFactoryBase::readPresetString(const juce::XmlElement& preset, const char* name,
                                                  std::string& value) {
    return PresetValues::readString(preset, name, value);
}
bool SonatileMappingFactoryBase::readPresetFloat(const juce::XmlElement& preset, const char* name,
                                                 float defaultValue, float& value) {
    return PresetValues::readFloat(preset, name, defaultValue, value);
}
bool SonatileMappingFactoryBase::readPresetDouble(const juce::XmlElement& preset, const char* name,
                                                  double defaultValue, double& value) {
    return PresetValues::readDouble(preset, name, defaultValue, value);
}
bool SonatileMappingFactoryBase::readPresetInt(const juce::XmlElement& preset, const char* name,
                                               int& value) {
    return PresetValues::readInt(preset, name, value);
}
bool SonatileMappingFactoryBase::readPresetBool(const juce::XmlElement& preset, const char* name,
                                                bool& value) {
    return PresetValues::readBool(preset, name, value);
}

// Fetches and clears the pointer in one step under the lock, so noteWillBegin has either finished
// with the converter or finds null. It does not release anything: the caller, holding configLock_,
// still has to remove its control and release the converter to the zone.
OscMidiConverter* SonatileMappingFactoryBase::takeConverter() {
    const juce::ScopedLock sl(converterLock_);
    OscMidiConverter* const held = converter_;
    converter_ = nullptr;
    return held;
}
