/*
 * Carries out the zone commands by looking up the engine's zone afresh on each call, letting it or
 * the ports service do the work, and turning the outcome into a Result, a bool, a position or an
 * optional. A zone's number is its output port, so the same number finds the zone in the input
 * controller's list and its output in the ports service. For reading, a table that pairs preset
 * keys with struct fields fills the snapshots. Change counters taken along with the values tell a
 * caller later whether its copy is out of date.
 */
#include "app/ZoneService.h"

#include "app/MidiPortsService.h"
#include "core/MessageThreadCheck.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingTypeRegistry.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"

#include <algorithm>
#include <cmath>

namespace {

using Snapshot = ZoneService::ZoneSnapshot;
using StoreField = void (*)(Snapshot&, double);

// One function is made for each member, so the table below can hold plain function pointers of one
// type. Settings arrive as double and are rounded to the nearest integer, halves away from zero:
// 2.5 is stored as 3, where a bare cast would give 2.
template <int Snapshot::*Field> void storeInt(Snapshot& s, double v) {
    s.*Field = static_cast<int>(std::lround(v));
}
template <bool Snapshot::*Field> void storeBool(Snapshot& s, double v) {
    s.*Field = v != 0.0;
}
template <float Snapshot::*Field> void storeFloat(Snapshot& s, double v) {
    s.*Field = static_cast<float>(v);
}

// Where each setting of the zone's table goes in a snapshot, by preset key.
struct SnapshotField {
    const char* key;
    StoreField store;
};
// The order here is free, because entries are matched by key. A new setting shows in snapshots
// only once it has a row here, and the row's store function must fit the type of its member.
constexpr SnapshotField kSnapshotFields[] = {
    {"outputPort", &storeInt<&Snapshot::number>},
    {"mode", &storeInt<&Snapshot::mode>},
    {"channelMask", &storeInt<&Snapshot::channelMask>},
    {"noteMin", &storeInt<&Snapshot::noteMin>},
    {"noteMax", &storeInt<&Snapshot::noteMax>},
    {"outputChannelLowest", &storeInt<&Snapshot::outputChannelLowest>},
    {"outputTransposition", &storeInt<&Snapshot::outputTransposition>},
    {"damperPedalEnabled", &storeBool<&Snapshot::damperPedal>},
    {"usesKeyboardChannelPressure", &storeBool<&Snapshot::usesKeyboardChannelPressure>},
    {"usesKeyboardPitchWheel", &storeBool<&Snapshot::usesKeyboardPitchWheel>},
    {"usesKeyboardModWheel", &storeBool<&Snapshot::usesKeyboardModWheel>},
    {"usesKeyboardMidiControllers", &storeBool<&Snapshot::usesKeyboardMidiControllers>},
    {"pitchWheelRange", &storeFloat<&Snapshot::pitchWheelRange>},
    {"retransmitMaxPolyphony", &storeInt<&Snapshot::polyphony>},
    {"useVoiceStealing", &storeBool<&Snapshot::voiceStealing>},
};

// The snapshot field of each setting of the table, in the table's order
// (null: a setting the snapshot does not show).
const std::vector<StoreField>& snapshotFieldsByIndex() {
    // Built on the first call and kept for the life of the program, so later snapshots do no
    // lookups by key. This relies on the settings table keeping its order and size.
    static const std::vector<StoreField> fields = [] {
        std::vector<StoreField> byIndex(MidiKeyboardSegment::settings().size(), nullptr);
        for (const SnapshotField& field : kSnapshotFields) {
            const int index = MidiKeyboardSegment::settingIndex(field.key);
            // A key the settings table does not know is passed over, and its snapshot field is
            // then not written at all.
            if (index >= 0)
                byIndex[static_cast<std::size_t>(index)] = field.store;
        }
        return byIndex;
    }();
    return fields;
}

} // namespace

// The header repeats the number so that it need not include the registry; a type added there stops
// the build here until both agree.
static_assert(ZoneService::kMappingTypes == MappingTypeRegistry::kNumTypes);

std::string ZoneService::mappingTypeName(int typeIndex) {
    return MappingTypeRegistry::typeName(typeIndex);
}

ZoneService::ZoneService(PianoKeyboard& keyboard, MidiInputController& input,
                         MidiPortsService& ports)
    : keyboard_(keyboard), input_(input), ports_(ports) {}

// Counts upwards from nextNumber_ and so does not go back to a lower number freed by a removal.
// With nextNumber_ at 2 and zones 2 and 3 in use, the result is 4. The counter itself is left
// alone; add moves it.
int ZoneService::freeNumber() const {
    // A loaded preset brings its own zone numbers; skip the ones in use so
    // that no two zones share an output and a preference key.
    int number = nextNumber_.load();
    while (input_.segmentWithNumber(number) != nullptr)
        ++number;
    return number;
}

ZoneService::Result ZoneService::add(int* number) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // Lives until the method returns, so the count, the choice of number, the insertion and the
    // default settings all fall within one scope.
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    if (input_.segmentCount() >= kMaxZones)
        return Result::LimitReached;

    const int free = freeNumber();
    MidiKeyboardSegment* z = input_.addSegment(free);
    if (z == nullptr)
        return Result::Refused;
    z->setModePassThrough();
    z->setPolyphony(8);
    z->setOutputTransposition(0);
    z->setVoiceStealingEnabled(false);
    // One bit for each of the 16 MIDI channels, all set.
    z->setChannelMask(0xFFFF);
    z->setUsesKeyboardPitchWheel(true);

    ports_.restoreZoneOutput(free);
    if (ports_.standaloneMode())
        z->enableStandaloneMode();
    // Moves on from the number actually used, which may lie beyond the old counter: a counter at 2
    // that led to zone 4 becomes 5. A refused or limited add returns earlier and uses up no
    // number.
    nextNumber_ = free + 1;
    if (number != nullptr)
        *number = free;
    return Result::Done;
}

void ZoneService::clear() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    input_.removeAllSegments();
    // Reset only after the zones are gone; with zone 0 still in the list, freeNumber would skip it
    // and the new zone would get another number.
    nextNumber_ = 0;
    add();
}

// Both public ways to delete end here. They pass on whatever their lookup gave, so a null zone is
// an ordinary case and not an error of the caller.
ZoneService::Result ZoneService::remove(MidiKeyboardSegment* zone) {
    if (zone == nullptr)
        return Result::NoSuchZone;
    // Taken before the removal, since the zone can no longer be asked afterwards and the ports
    // service needs the number.
    const int number = zone->outputPort();
    // The zone ends its notes on its output as it goes; a virtual output,
    // which no other zone can reach again, is closed after that.
    if (!input_.removeSegment(zone))
        return Result::NoSuchZone;
    ports_.closeVirtualOutput(number);
    return Result::Done;
}

ZoneService::Result ZoneService::remove(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return remove(zoneWithNumber(zoneNumber));
}

ZoneService::Result ZoneService::removeAt(int index) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return remove(at(index));
}

ZoneService::Result ZoneService::setMode(int zoneNumber, int mode) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return Result::NoSuchZone;
    // MPE is refused (with its reason on standard output) where the zone's
    // channels would overlap another MPE zone on the same output.
    return z->selectMode(mode) ? Result::Done : Result::Refused;
}

ZoneService::Result ZoneService::setOutputChannels(int zoneNumber, int lowest, int voices) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return Result::NoSuchZone;
    return z->setOutputChannels(lowest, voices) ? Result::Done : Result::Refused;
}

// Done says only that the zone was found and given the range; nothing is reported about what it
// made of the two notes.
ZoneService::Result ZoneService::setNoteRange(int zoneNumber, int lowest, int highest) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return Result::NoSuchZone;
    z->setNoteRange(lowest, highest);
    return Result::Done;
}

ZoneService::Result ZoneService::setSetting(int zoneNumber, const std::string& key, double value,
                                            bool nearestInRange) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    const int index = MidiKeyboardSegment::settingIndex(key);
    if (z == nullptr || index < 0)
        return Result::NoSuchZone;
    const ZoneSetting& setting = MidiKeyboardSegment::settings()[static_cast<std::size_t>(index)];
    using Limit = SettingRule::Limit;
    // With a range of 0 to 127, a typed 200 becomes 127 here, while without nearestInRange the
    // zone's own limits decide about 200. Infinity and NaN are left as they are: clamping would
    // turn infinity into a plausible end value and let NaN through. Settings with another kind of
    // limit are not clamped.
    if (nearestInRange && std::isfinite(value) &&
        (setting.limit == Limit::Clamp || setting.limit == Limit::Refuse ||
         setting.limit == Limit::Ignore))
        value = std::clamp(value, setting.minimum, setting.maximum);
    return z->setSetting(index, value) == SettingRule::Outcome::Stored ? Result::Done
                                                                       : Result::Refused;
}

ZoneService::Result ZoneService::sendPitchWheelRange(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return Result::NoSuchZone;
    z->sendPitchWheelRange();
    return Result::Done;
}

void ZoneService::addVibratoPitchBendMappings() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // With no zones at all the call does nothing. Each factory is built for the zone it is then
    // handed to, the vibrato ahead of the pitch bend.
    if (MidiKeyboardSegment* first = at(0)) {
        first->addMappingFactory(new SonatileVibratoMappingFactory(keyboard_, *first), true);
        first->addMappingFactory(new SonatilePitchBendMappingFactory(keyboard_, *first), true);
    }
}

// Has no message-thread check, unlike at and zoneWithNumber, because other threads may ask for the
// count.
int ZoneService::count() const {
    return input_.segmentCount();
}

MidiKeyboardSegment* ZoneService::at(int index) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return input_.segment(index);
}

// Most calls that take a zone number come through here, so this check also enforces the message
// thread for those that have none of their own.
MidiKeyboardSegment* ZoneService::zoneWithNumber(int zoneNumber) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // numberAt gives -1 for a missing zone; that value can be passed straight on and finds
    // nothing.
    if (zoneNumber < 0)
        return nullptr;
    for (int i = 0;; ++i) {
        MidiKeyboardSegment* z = input_.segment(i);
        // One return serves both ends of the walk: the null past the last zone, or the first zone
        // with the number.
        if (z == nullptr || z->outputPort() == zoneNumber)
            return z;
    }
}

// Position and number differ once zones have been deleted or loaded: with zones 0 and 3 in the
// list, position 1 gives 3 and position 2 gives -1.
int ZoneService::numberAt(int index) const {
    const MidiKeyboardSegment* z = at(index);
    return z != nullptr ? z->outputPort() : -1;
}

std::vector<int> ZoneService::numbers() const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    std::vector<int> numbers;
    for (int i = 0; const MidiKeyboardSegment* z = input_.segment(i); ++i)
        numbers.push_back(z->outputPort());
    return numbers;
}

bool ZoneService::snapshot(int zoneNumber, ZoneSnapshot& snapshot) const {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    // Counted only after the zone was found, so a failed lookup does not look like a build.
    ++snapshotBuilds_;
    // Read before the values: a change made meanwhile moves the counter past
    // the one the snapshot keeps, and the next look takes it.
    snapshot.changeCounter = z->changeCounter();
    const std::vector<StoreField>& fields = snapshotFieldsByIndex();
    // The position in this vector is also the setting's index in the zone, which is why settings
    // without a snapshot field keep a null entry and are not left out.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] != nullptr)
            fields[i](snapshot, z->settingValue(static_cast<int>(i)));
    // The device belongs to the ports service, not to the settings table, and is looked up there
    // under the same zone number.
    snapshot.outputDevice = ports_.zoneOutputId(zoneNumber);
    snapshot.standalone = z->isStandalone();
    snapshot.mpeUpperZone = z->mpeUpperZone();
    snapshot.factoryCount = static_cast<int>(z->mappingFactories().size());
    snapshot.factoriesChangeCounter = z->factoriesChangeCounter();
    return true;
}

std::vector<ZoneService::MappingFactorySnapshot>
ZoneService::mappingFactorySnapshots(int zoneNumber) const {
    std::vector<MappingFactorySnapshot> snapshots;
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return snapshots;
    ++snapshotBuilds_;
    const std::vector<MappingFactory*> factories = z->mappingFactories();
    for (std::size_t i = 0; i < factories.size(); ++i) {
        // Read before the name and the bypass state. Written inside the braces below it would be
        // read last, and a change made in between could leave old values under a new counter,
        // which no later comparison would notice.
        const std::uint64_t counter = factories[i]->changeCounter();
        snapshots.push_back({static_cast<int>(i), factories[i]->getName(),
                             factories[i]->getShortName(), factories[i]->bypassState(), counter});
    }
    return snapshots;
}

// A missing zone gives nullopt and not 0, so a caller cannot mistake it for a zone whose counter
// happens to be 0.
std::optional<int> ZoneService::changeCounter(int zoneNumber) const {
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    return z != nullptr ? std::optional<int>(z->changeCounter()) : std::nullopt;
}

std::optional<int> ZoneService::factoriesChangeCounter(int zoneNumber) const {
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    return z != nullptr ? std::optional<int>(z->factoriesChangeCounter()) : std::nullopt;
}

// A missing zone and a position outside its list both come back as nullopt, since factoryAt
// returns null for either.
std::optional<std::uint64_t> ZoneService::factoryChangeCounter(int zoneNumber,
                                                               int factoryIndex) const {
    const MappingFactory* factory = factoryAt(zoneNumber, factoryIndex);
    return factory != nullptr ? std::optional<std::uint64_t>(factory->changeCounter())
                              : std::nullopt;
}

int ZoneService::factoryCount(int zoneNumber) const {
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    return z != nullptr ? static_cast<int>(z->mappingFactories().size()) : 0;
}

int ZoneService::zonesChangeCounter() const {
    return input_.segmentsChangeCounter();
}

std::uint64_t ZoneService::generation(int zoneNumber) const {
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    return z != nullptr ? z->identity() : 0;
}

// fn must hold a function, as calling an empty one throws. The result tells only whether the zone
// was found and fn ran, not what fn achieved.
bool ZoneService::withZone(int zoneNumber, const std::function<void(MidiKeyboardSegment&)>& fn) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    fn(*z);
    return true;
}

MappingFactory* ZoneService::factoryAt(int zoneNumber, int factoryIndex) const {
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr || factoryIndex < 0)
        return nullptr;
    // Fetched once, so the size check and the access see the same list. With three factories,
    // positions 0 to 2 are valid and 3 gives null.
    const std::vector<MappingFactory*> factories = z->mappingFactories();
    if (static_cast<std::size_t>(factoryIndex) >= factories.size())
        return nullptr;
    return factories[static_cast<std::size_t>(factoryIndex)];
}

bool ZoneService::withMappingFactory(int zoneNumber, int factoryIndex,
                                     const std::function<void(MappingFactory&)>& fn) {
    MappingFactory* factory = factoryAt(zoneNumber, factoryIndex);
    if (factory == nullptr)
        return false;
    fn(*factory);
    return true;
}

bool ZoneService::withMappingFactory(int zoneNumber, const std::string& shortName,
                                     const std::function<void(MappingFactory&)>& fn) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    for (MappingFactory* factory : z->mappingFactories())
        if (factory->getShortName() == shortName) {
            // Stops at the first match, so of two factories with the same short name only the one
            // earlier in the list is reached.
            fn(*factory);
            return true;
        }
    return false;
}

int ZoneService::addMappingFactory(int zoneNumber, int typeIndex) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return -1;
    // Building and adding are separate steps: a type that cannot be built returns here, before the
    // zone's list is touched.
    MappingFactory* factory = z->createMappingFactory(typeIndex);
    if (factory == nullptr)
        return -1;
    z->addMappingFactory(factory, true);
    // The zone is asked for the position after the insertion, so the result can be used at once as
    // a factoryIndex.
    return z->indexOfMappingFactory(factory);
}

bool ZoneService::removeMappingFactory(int zoneNumber, int factoryIndex) {
    MappingFactory* factory = factoryAt(zoneNumber, factoryIndex);
    if (factory == nullptr)
        return false;
    // The second lookup needs no null check: factoryAt has just found a factory in this zone, and
    // nothing on this thread has run since that could delete it.
    zoneWithNumber(zoneNumber)->removeMappingFactory(factory);
    return true;
}

// Goes by list position, not by zone number, and passes the index on as it came; the input
// controller finds the zone.
OscMessage* ZoneService::controlMessage(int index, const char* path, const char* types,
                                        int numValues, lo_arg** values) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return input_.segmentControlMessage(index, path, types, numValues, values, nullptr);
}
