#include "app/ZoneService.h"

#include "app/MidiPortsService.h"
#include "core/MessageThreadCheck.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"

ZoneService::ZoneService(PianoKeyboard& keyboard, MidiInputController& input,
                         MidiPortsService& ports)
    : keyboard_(keyboard), input_(input), ports_(ports) {}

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
    z->setChannelMask(0xFFFF);
    z->setUsesKeyboardPitchWheel(true);

    ports_.restoreZoneOutput(free);
    if (ports_.standaloneMode())
        z->enableStandaloneMode();
    nextNumber_ = free + 1;
    if (number != nullptr)
        *number = free;
    return Result::Done;
}

void ZoneService::clear() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    input_.removeAllSegments();
    nextNumber_ = 0;
    add();
}

ZoneService::Result ZoneService::remove(MidiKeyboardSegment* zone) {
    if (zone == nullptr)
        return Result::NoSuchZone;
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
    switch (mode) {
    case MidiKeyboardSegment::ModePassThrough:
        z->setModePassThrough();
        break;
    case MidiKeyboardSegment::ModeMonophonic:
        z->setModeMonophonic();
        break;
    case MidiKeyboardSegment::ModePolyphonic:
        z->setModePolyphonic();
        break;
    case MidiKeyboardSegment::ModeMpe:
        // Refused (with its reason on standard output) where the zone's
        // channels would overlap another MPE zone on the same output.
        if (!z->setModeMpe())
            return Result::Refused;
        z->addMpeDefaultMappings();
        break;
    default:
        z->setModeOff();
        break;
    }
    return Result::Done;
}

void ZoneService::addVibratoPitchBendMappings() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (MidiKeyboardSegment* first = at(0)) {
        first->addMappingFactory(new SonatileVibratoMappingFactory(keyboard_, *first), true);
        first->addMappingFactory(new SonatilePitchBendMappingFactory(keyboard_, *first), true);
    }
}

int ZoneService::count() const {
    return input_.segmentCount();
}

MidiKeyboardSegment* ZoneService::at(int index) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return input_.segment(index);
}

MidiKeyboardSegment* ZoneService::zoneWithNumber(int zoneNumber) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (zoneNumber < 0)
        return nullptr;
    for (int i = 0;; ++i) {
        MidiKeyboardSegment* z = input_.segment(i);
        if (z == nullptr || z->outputPort() == zoneNumber)
            return z;
    }
}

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
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    snapshot.number = z->outputPort();
    snapshot.mode = z->mode();
    snapshot.noteMin = z->noteMin();
    snapshot.noteMax = z->noteMax();
    snapshot.channelMask = z->channelMask();
    snapshot.outputChannelLowest = z->outputChannelLowest();
    snapshot.polyphony = z->polyphony();
    snapshot.outputTransposition = z->outputTransposition();
    snapshot.pitchWheelRange = z->pitchWheelRange();
    snapshot.outputDevice = ports_.zoneOutputId(zoneNumber);
    snapshot.voiceStealing = z->voiceStealingEnabled();
    snapshot.usesKeyboardPitchWheel = z->usesKeyboardPitchWheel();
    snapshot.usesKeyboardChannelPressure = z->usesKeyboardChannelPressure();
    snapshot.usesKeyboardModWheel = z->usesKeyboardModWheel();
    snapshot.usesKeyboardMidiControllers = z->usesKeyboardMidiControllers();
    snapshot.damperPedal = z->damperPedalEnabled();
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
    const std::vector<MappingFactory*> factories = z->mappingFactories();
    for (std::size_t i = 0; i < factories.size(); ++i)
        snapshots.push_back({static_cast<int>(i), factories[i]->getName(),
                             factories[i]->getShortName(), factories[i]->bypassState()});
    return snapshots;
}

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
            fn(*factory);
            return true;
        }
    return false;
}

int ZoneService::addMappingFactory(int zoneNumber, int typeIndex) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return -1;
    MappingFactory* factory = z->createMappingFactory(typeIndex);
    if (factory == nullptr)
        return -1;
    z->addMappingFactory(factory, true);
    return z->indexOfMappingFactory(factory);
}

bool ZoneService::removeMappingFactory(int zoneNumber, int factoryIndex) {
    MappingFactory* factory = factoryAt(zoneNumber, factoryIndex);
    if (factory == nullptr)
        return false;
    zoneWithNumber(zoneNumber)->removeMappingFactory(factory);
    return true;
}

OscMessage* ZoneService::controlMessage(int index, const char* path, const char* types,
                                        int numValues, lo_arg** values) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return input_.segmentControlMessage(index, path, types, numValues, values, nullptr);
}
