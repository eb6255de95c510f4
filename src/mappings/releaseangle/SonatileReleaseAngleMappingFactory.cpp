/*
 * Keeps the release angle settings as atomics and copies them into each new mapping. Choosing a
 * built-in configuration overwrites them all and records its number, while a setter that changes a
 * stored value turns that number into the custom marker. The scalar settings and the configuration
 * number go through the settings table, which also drives preset loading. The four bursts bypass
 * the table: they are written as text and parsed back here. Loading a preset therefore ends either
 * in a built-in configuration, or in custom values followed by the bursts that are present.
 */
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"

#include <cmath>

namespace {

// One built-in burst pair. Index 0 and 1 of each array go to the burst slots of the same number,
// and a note shares its index with its velocity.
struct Configuration {
    int upNotes[2];
    int upVelocities[2];
    int downNotes[2];
    int downVelocities[2];
};

// Indexed by configuration number. With entry 0, a fast enough upward slide starts note 36 at
// velocity 64, then 31 at 96, and the mapping ends them in reverse order, 31 before 36.
constexpr Configuration kConfigurations[2] = {
    {{36, 31}, {64, 96}, {36, 33}, {64, 80}},
    {{48, 42}, {64, 96}, {48, 46}, {64, 96}},
};

} // namespace

SonatileReleaseAngleMappingFactory::SonatileReleaseAngleMappingFactory(PianoKeyboard& keyboard,
                                                                       MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    // The slot arrays have no initialisers in the class, unlike the other settings, so each slot
    // gets a value here before anything can read it.
    for (AtomicSlots* slots : {&upNotes_, &upVelocities_, &downNotes_, &downVelocities_})
        for (auto& slot : *slots)
            slot.store(0);
    setConfiguration(0);
}

SonatileReleaseAngleMappingFactory::~SonatileReleaseAngleMappingFactory() = default;

// Writes the atomics directly instead of calling the setters, since those would mark the settings
// custom on the first difference.
void SonatileReleaseAngleMappingFactory::setConfiguration(int configuration) {
    if (configuration != 0 && configuration != 1)
        return;
    const Configuration& c = kConfigurations[configuration];
    upEnabled_.store(true);
    downEnabled_.store(true);
    upMinimumAngle_.store(kDefaultUpMinimumAngle);
    downMinimumAngle_.store(kDefaultDownMinimumAngle);
    windowSizeMilliseconds_.store(kDefaultWindowSizeMilliseconds);
    // All 16 slots are written, not just the two in the table, so notes left over from custom
    // settings do not survive the switch.
    for (int slot = 0; slot < kNumBurstNotes; ++slot) {
        const auto i = static_cast<std::size_t>(slot);
        const bool filled = slot < 2;
        upNotes_[i].store(filled ? c.upNotes[slot] : 0);
        upVelocities_[i].store(filled ? c.upVelocities[slot] : 0);
        downNotes_[i].store(filled ? c.downNotes[slot] : 0);
        downVelocities_[i].store(filled ? c.downVelocities[slot] : 0);
    }
    currentConfiguration_.store(configuration);
}

void SonatileReleaseAngleMappingFactory::setSlot(AtomicSlots& slots, int slot, int value) {
    if (slot < 0 || slot >= kNumBurstNotes)
        return;
    std::atomic<int>& stored = slots[static_cast<std::size_t>(slot)];
    if (value < 0 || value > 127) {
        stored.store(0);
        return;
    }
    // The exchange stores and compares in one step. Under configuration 0, writing 36 to up slot 0
    // keeps the configuration, while writing 37 makes it custom.
    if (stored.exchange(value) != value)
        markCustom();
}

int SonatileReleaseAngleMappingFactory::slotValue(const AtomicSlots& slots, int slot) {
    if (slot < 0 || slot >= kNumBurstNotes)
        return 0;
    return slots[static_cast<std::size_t>(slot)].load();
}

void SonatileReleaseAngleMappingFactory::setUpNote(int slot, int note) {
    setSlot(upNotes_, slot, note);
}
void SonatileReleaseAngleMappingFactory::setUpVelocity(int slot, int velocity) {
    setSlot(upVelocities_, slot, velocity);
}
void SonatileReleaseAngleMappingFactory::setDownNote(int slot, int note) {
    setSlot(downNotes_, slot, note);
}
void SonatileReleaseAngleMappingFactory::setDownVelocity(int slot, int velocity) {
    setSlot(downVelocities_, slot, velocity);
}
int SonatileReleaseAngleMappingFactory::upNote(int slot) const {
    return slotValue(upNotes_, slot);
}
int SonatileReleaseAngleMappingFactory::upVelocity(int slot) const {
    return slotValue(upVelocities_, slot);
}
int SonatileReleaseAngleMappingFactory::downNote(int slot) const {
    return slotValue(downNotes_, slot);
}
int SonatileReleaseAngleMappingFactory::downVelocity(int slot) const {
    return slotValue(downVelocities_, slot);
}

void SonatileReleaseAngleMappingFactory::setUpEnabled(bool enabled) {
    if (upEnabled_.exchange(enabled) != enabled)
        markCustom();
}

void SonatileReleaseAngleMappingFactory::setDownEnabled(bool enabled) {
    if (downEnabled_.exchange(enabled) != enabled)
        markCustom();
}

void SonatileReleaseAngleMappingFactory::setUpMinimumAngle(float angle) {
    // The mapping compares magnitudes and takes the direction from the velocity's sign, so -1.5
    // and 1.5 mean the same minimum and switching between them is no change.
    const float magnitude = std::abs(angle);
    if (upMinimumAngle_.exchange(magnitude) != magnitude)
        markCustom();
}

void SonatileReleaseAngleMappingFactory::setDownMinimumAngle(float angle) {
    const float magnitude = std::abs(angle);
    if (downMinimumAngle_.exchange(magnitude) != magnitude)
        markCustom();
}

void SonatileReleaseAngleMappingFactory::setWindowSizeMilliseconds(float milliseconds) {
    if (windowSizeMilliseconds_.exchange(milliseconds) != milliseconds)
        markCustom();
}

// Atomics cannot be copied as an array, so each slot is loaded on its own into the plain array the
// mapping takes.
SonatileReleaseAngleMapping::NoteArray
SonatileReleaseAngleMappingFactory::copySlots(const AtomicSlots& slots) {
    SonatileReleaseAngleMapping::NoteArray values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = slots[i].load();
    return values;
}

void SonatileReleaseAngleMappingFactory::configureNewMapping(int noteNumber,
                                                             SonatileReleaseAngleMapping* mapping) {
    juce::ignoreUnused(noteNumber);
    mapping->setZone(&zone_);
    // Stored in milliseconds but used in seconds: the default 100 becomes 0.1.
    mapping->setWindow(windowSizeMilliseconds() / 1000.0);
    mapping->setUpEnabled(upEnabled());
    mapping->setDownEnabled(downEnabled());
    mapping->setUpMinimumAngle(upMinimumAngle());
    mapping->setDownMinimumAngle(downMinimumAngle());
    // The mapping replaces values outside 0-127 by 0.
    mapping->setUpNotes(copySlots(upNotes_), copySlots(upVelocities_));
    mapping->setDownNotes(copySlots(downNotes_), copySlots(downVelocities_));
}

// Built once, on the first call, and shared by all factories of this type, as its entries name
// member functions and not an object. The order matters: kConfigurationSetting and
// kFirstCustomSetting are positions in this table, so the configuration has to stay directly after
// the common settings with the five custom values behind it.
const std::vector<MappingSetting>& SonatileReleaseAngleMappingFactory::settings() {
    using F = SonatileReleaseAngleMappingFactory;
    using S = MappingSetting;
    // In the order of kConfigurations, so that a choice's position is its configuration number.
    static constexpr const char* kConfigurationNames[] = {"Sample Modeling Trombone",
                                                          "Sample Modeling Trumpet"};
    // The four bursts are saved as one text of 16 numbers each, a form the
    // table does not express: getPreset and loadCustomSettings write and read
    // them by hand.
    static const std::vector<MappingSetting> table = withCommonSettings({
        S::of<&F::currentConfiguration, &F::setConfiguration>(S::Type::Choice, "Preset",
                                                              "currentConfiguration", 0)
            .limited(S::Limit::Ignore, 0, 1)
            .choices(kConfigurationNames)
            .optionalInPreset(),
        S::of<&F::upEnabled, &F::setUpEnabled>(S::Type::Bool, "Up enabled", "upEnabled", 1),
        S::of<&F::downEnabled, &F::setDownEnabled>(S::Type::Bool, "Down enabled", "downEnabled", 1),
        S::of<&F::upMinimumAngle, &F::setUpMinimumAngle>(S::Type::Float, "Up minimum release speed",
                                                         "upMinimumAngle", kDefaultUpMinimumAngle),
        S::of<&F::downMinimumAngle, &F::setDownMinimumAngle>(
            S::Type::Float, "Down minimum release speed", "downMinimumAngle",
            kDefaultDownMinimumAngle),
        S::of<&F::windowSizeMilliseconds, &F::setWindowSizeMilliseconds>(
            S::Type::Float, "Window length", "windowSizeMilliseconds",
            kDefaultWindowSizeMilliseconds),
    });
    return table;
}

juce::XmlElement* SonatileReleaseAngleMappingFactory::getPreset() {
    juce::XmlElement* preset = SonatileBaseMappingFactory::getPreset();
    // The bursts, after the keys above: older presets lack them.
    addPresetString(*preset, kUpNotesKey, slotsText(upNotes_));
    addPresetString(*preset, kUpVelocitiesKey, slotsText(upVelocities_));
    addPresetString(*preset, kDownNotesKey, slotsText(downNotes_));
    addPresetString(*preset, kDownVelocitiesKey, slotsText(downVelocities_));
    return preset;
}

// Writes every slot, empty ones as 0, so a note's position in the text is its slot number. The
// separator goes before each number but the first.
std::string SonatileReleaseAngleMappingFactory::slotsText(const AtomicSlots& slots) {
    std::string text;
    for (const auto& slot : slots)
        text += (text.empty() ? "" : " ") + std::to_string(slot.load());
    return text;
}

void SonatileReleaseAngleMappingFactory::loadSlots(const juce::XmlElement& preset, const char* key,
                                                   AtomicSlots& slots) {
    std::string text;
    if (!readPresetString(preset, key, text))
        return;
    juce::StringArray tokens;
    // Empty tokens are dropped so that repeated spaces do not shift the later numbers to other
    // slots.
    tokens.addTokens(juce::String(text), " ", "");
    tokens.removeEmptyStrings();
    // Missing slots are empty; a value outside 0-127, or text that is no
    // number, empties its slot, as the setters do.
    for (int slot = 0; slot < kNumBurstNotes; ++slot) {
        int value = 0;
        // A minus sign or a letter fails the digit test and leaves 0. The length limit keeps long
        // digit strings away from the integer conversion; "300" passes it, but is turned into 0 by
        // the range check below.
        if (slot < tokens.size() && tokens[slot].containsOnly("0123456789"))
            value = tokens[slot].length() <= 3 ? tokens[slot].getIntValue() : 0;
        slots[static_cast<std::size_t>(slot)].store(value <= 127 ? value : 0);
    }
}

bool SonatileReleaseAngleMappingFactory::loadCustomSettings(const juce::XmlElement& preset) {
    // Done first, so that a failure returns before any burst slot is touched.
    if (!loadPresetSettings(preset, kFirstCustomSetting, static_cast<int>(settings().size())))
        return false;
    loadSlots(preset, kUpNotesKey, upNotes_);
    loadSlots(preset, kUpVelocitiesKey, upVelocities_);
    loadSlots(preset, kDownNotesKey, downNotes_);
    loadSlots(preset, kDownVelocitiesKey, downVelocities_);
    // Needed even after the setters have run: they mark only a changed value, and loadSlots stores
    // without marking.
    markCustom();
    return true;
}

bool SonatileReleaseAngleMappingFactory::loadTypeSettings(const juce::XmlElement& preset) {
    double configuration = 0.0;
    const PresetRead read =
        readPresetSetting(preset, settings()[kConfigurationSetting], configuration);
    // With no configuration number to go by, the five custom values are the only description of
    // the settings, so their absence fails the load.
    if (read == PresetRead::Missing)
        return loadCustomSettings(preset);
    // A built-in number takes its bursts from kConfigurations; burst texts in the preset are not
    // read on this path.
    if (read == PresetRead::Read) {
        setConfiguration(static_cast<int>(configuration));
        return true;
    }
    // Custom settings are saved with their five values; restoring them keeps
    // a saved preset equal to what was saved. Without them nothing changes.
    loadCustomSettings(preset);
    return true;
}
