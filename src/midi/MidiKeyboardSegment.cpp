/*
 * Runs one keyboard zone: it keeps the zone's settings, switches its output mode and tracks the
 * notes it sounds. Incoming MIDI, note messages, presets and control commands go to short-lived
 * helpers built around the zone, while voices_ assigns output channels and notes_ remembers what
 * has to be ended. Mode changes hold keyDataLock, end an MPE zone first where one is being left,
 * store the new mode and only then rebuild the channels, because the rebuild reads the mode. An
 * MPE zone must also be granted a place by the arbiter, so entering that mode, widening it or
 * opening another output can be refused.
 */
#include "midi/MidiKeyboardSegment.h"

#include "core/LogSink.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingTypeRegistry.h"
#include "mappings/OscMidiConverter.h"
#include "midi/MidiOutputRouter.h"
#include "midi/MpeLayoutArbiter.h"
#include "midi/ZoneFactoryList.h"
#include "midi/ZoneMidiHandler.h"
#include "midi/ZoneOscCommands.h"
#include "midi/ZonePreset.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Registers the zone with the keyboard twice, as a message receiver through the dispatcher and as
// the owner of splitter_ through setMappingFactory. The destructor undoes both.
MidiKeyboardSegment::MidiKeyboardSegment(PianoKeyboard& keyboard)
    : keyboard_(keyboard), notes_(*this), voices_(*this, notes_), splitter_(keyboard) {
    for (auto& value : controllerValues_)
        value.store(0, std::memory_order_relaxed);
    // 8192 is the centre of the 14-bit wheel range 0-16383, so a zone that has received no wheel
    // message reads as unbent. Zero would mean full bend down.
    controllerValues_[kPitchWheel].store(8192, std::memory_order_relaxed);
    retransmissionModes_.fill(RetransmitNone);
    setDispatcher(&keyboard_);
    keyboard_.setMappingFactory(this, &splitter_);
}

MidiKeyboardSegment::~MidiKeyboardSegment() {
    // A zone that goes while its notes sound would leave them hanging at the
    // output: nothing would ever send their note-offs.
    releaseSoundingNotes();
    {
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        // Sends the closing MPE configuration while the router, port and layout are still known.
        leaveMpeMode();
    }
    removeAllMappingFactories();
    keyboard_.removeMappingFactory(this);

    unsubscribeAll();
    // Wait for a delivery in progress on another thread (the removals apply
    // at the start of the next delivery) before the handler goes.
    keyboard_.dispatchMessage("", "", 0, nullptr);
    setDispatcher(nullptr);
    // A standalone note that was on its way when the zone started to go.
    releaseSoundingNotes();

    converters_.clear();
}

// --- Note range and settings -------------------------------------------------

void MidiKeyboardSegment::setNoteRange(int lowest, int highest) {
    // A reversed pair is dropped as a whole: (60, 40) leaves both old limits in place. An ordered
    // pair is clamped limit by limit, so (-5, 200) becomes 0-127.
    if (highest < lowest)
        return;
    setNoteMin(lowest);
    setNoteMax(highest);
}

void MidiKeyboardSegment::setNoteMin(int note) {
    storeSetting(noteMin_, std::clamp(note, 0, 127));
}

void MidiKeyboardSegment::setNoteMax(int note) {
    storeSetting(noteMax_, std::clamp(note, 0, 127));
}

// The converters are told separately because each was given the router when it was acquired.
// Storing it in the zone alone would leave existing converters on the former one.
void MidiKeyboardSegment::setMidiOutputRouter(MidiOutputRouter* router) {
    router_.store(router);
    converters_.setMidiOutputRouter(router);
}

// Fills a plain array without locking. The mode setters call it with keyDataLock held, the same
// lock retransmissionMode reads under.
void MidiKeyboardSegment::setAllRetransmissionModes(int retransmitMode) {
    retransmissionModes_.fill(retransmitMode);
}

void MidiKeyboardSegment::setModeOff() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    // Has to come before the new mode is stored: leaveMpeMode acts only while mode_ is still
    // ModeMpe, and would otherwise skip ending the zone at the synthesizer.
    leaveMpeMode();
    unsubscribe("/midi/noteon");
    setAllRetransmissionModes(RetransmitNone);
    storeSetting(mode_, ModeOff);
}

void MidiKeyboardSegment::setModePassThrough() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    leaveMpeMode();
    unsubscribe("/midi/noteon");
    setAllRetransmissionModes(RetransmitOwnChannel);
    storeSetting(mode_, ModePassThrough);
}

void MidiKeyboardSegment::setModeMonophonic() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    leaveMpeMode();
    unsubscribe("/midi/noteon");
    setAllRetransmissionModes(RetransmitOwnChannel);
    storeSetting(mode_, ModeMonophonic);
}

void MidiKeyboardSegment::setModePolyphonic() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    leaveMpeMode();
    setAllRetransmissionModes(RetransmitAllChannels);
    subscribe("/midi/noteon");
    storeSetting(mode_, ModePolyphonic);
    // outputChannelCount lets 0 through, and a polyphonic zone with no channels could give a note
    // nowhere to go.
    if (maxPolyphony_.load() < 1)
        storeSetting(maxPolyphony_, 1);
    // Comes after mode_ is stored, since resetAllocation chooses between MPE member channels and
    // the plain channel block by reading mode().
    rebuildChannelSet();
}

// Only ModeMpe can be refused. A number that matches no case switches the zone off and still
// returns true.
bool MidiKeyboardSegment::setMode(int newMode) {
    switch (newMode) {
    case ModePassThrough:
        setModePassThrough();
        return true;
    case ModeMonophonic:
        setModeMonophonic();
        return true;
    case ModePolyphonic:
        setModePolyphonic();
        return true;
    case ModeMpe:
        return setModeMpe();
    default:
        setModeOff();
        return true;
    }
}

// Differs from setMode in that a successful change to MPE also adds the default MPE mappings.
// Callers that want the mappings left as they are use setMode.
bool MidiKeyboardSegment::selectMode(int newMode) {
    if (!setMode(newMode))
        return false;
    if (newMode == ModeMpe)
        addMpeDefaultMappings();
    return true;
}

// --- MPE -------------------------------------------------------------------------

ZoneMpeLayout MidiKeyboardSegment::mpeLayout() const {
    // Computed afresh on each call from the current side and polyphony. Code that must address the
    // old layout therefore has to ask for it before storing either value.
    return ZoneMpeLayout(mpeUpper_.load(), polyphony());
}

// The upper argument goes in as the preferred side and comes back as the granted one. Without an
// arbiter there are no neighbours to consult, so the zone gets the lower layout. Without a router
// the arbiter is asked about device -1.
bool MidiKeyboardSegment::placeMpe(int members, bool& upper) const {
    MidiOutputRouter* const router = router_.load();
    const int device = router != nullptr ? router->enabledPort(outputPort()) : -1;
    const MpeLayoutArbiter* const arbiter = arbiter_.load();
    if (arbiter == nullptr) {
        upper = false;
        return true;
    }
    return arbiter->placeMpeZone(*this, device, members, upper);
}

// A query only: the arbiter works on a local copy of the side, so nothing in the zone changes. A
// fit on the other side also counts, unlike in mpeMembersFit.
bool MidiKeyboardSegment::mpeZoneFits(int outputDevice, int members) const {
    const MpeLayoutArbiter* const arbiter = arbiter_.load();
    bool upper = mpeUpper_.load();
    return arbiter == nullptr || arbiter->placeMpeZone(*this, outputDevice, members, upper);
}

bool MidiKeyboardSegment::setModeMpe() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    const bool wasMpe = mode() == ModeMpe;
    const int members = std::clamp(maxPolyphony_.load(), 1, ZoneMpeLayout::kMaxMembers);
    // A zone that is already MPE asks to stay on its side; one coming from another mode starts by
    // asking for the lower layout.
    bool upper = wasMpe && mpeUpper_.load();
    // Placement is settled before anything is stored or sent, so a refused zone carries on in its
    // former mode with its settings intact.
    if (!placeMpe(members, upper)) {
        LogSink::outf("Zone %d cannot be an MPE zone with %d member channels: it would overlap "
                      "another MPE zone on its MIDI output",
                      outputPort(), members);
        return false;
    }
    // A zone moved to the other layout ends the old one at the synthesizer.
    MidiOutputRouter* const router = router_.load();
    // mpeUpper_ still holds the old side here, so mpeLayout() addresses the layout being given up.
    // After the store further down, the zero-member configuration would go to the new one.
    if (wasMpe && upper != mpeUpper_.load() && router != nullptr)
        mpeLayout().sendConfiguration(*router, outputPort(), 0);
    // Only a range still at the ordinary default is raised to the MPE one, and only on entry from
    // another mode. The flag records that the zone did this itself, so that leaveMpeMode can undo
    // it.
    if (!wasMpe && pitchWheelRange() == kDefaultPitchWheelRange) {
        setPitchWheelRange(ZoneMpeLayout::kDefaultMemberPitchBendRange);
        mpeRangeDefaulted_ = true;
    }
    storeSetting(mpeUpper_, upper);
    setAllRetransmissionModes(RetransmitManagerChannel);
    subscribe("/midi/noteon");
    if (maxPolyphony_.load() < 1)
        storeSetting(maxPolyphony_, 1);
    storeSetting(mode_, ModeMpe);
    rebuildChannelSet();
    // Announced last, when the side, polyphony and pitch range it sends are final.
    announceMpe();
    return true;
}

// Ends the MPE zone at the output by configuring its layout with zero members. Does nothing in
// other modes, so every mode setter can call it unconditionally. Callers hold keyDataLock.
void MidiKeyboardSegment::leaveMpeMode() {
    if (mode() != ModeMpe)
        return;
    if (MidiOutputRouter* const router = router_.load())
        mpeLayout().sendConfiguration(*router, outputPort(), 0);
    // Both tests are needed: the flag shows that the zone raised the range itself, and the
    // comparison shows that it has not been changed since. A range set to, say, 12 during MPE mode
    // normally survives the change of mode.
    if (mpeRangeDefaulted_ && pitchWheelRange() == ZoneMpeLayout::kDefaultMemberPitchBendRange)
        setPitchWheelRange(kDefaultPitchWheelRange);
    mpeRangeDefaulted_ = false;
    // Until the new mode is set, nothing is sent as an MPE zone.
    storeSetting(mode_, ModeOff);
}

void MidiKeyboardSegment::announceMpe() {
    if (MidiOutputRouter* const router = router_.load())
        mpeLayout().announce(*router, outputPort(), pitchWheelRange());
}

// Another output may already carry MPE zones, so the place is negotiated again. Returns false when
// the zone found none and was switched off; zones in other modes have nothing to settle.
bool MidiKeyboardSegment::outputOpened() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    if (mode() != ModeMpe)
        return true;
    bool upper = mpeUpper_.load();
    if (!placeMpe(std::clamp(polyphony(), 1, ZoneMpeLayout::kMaxMembers), upper)) {
        LogSink::outf("Zone %d is no longer an MPE zone: it would overlap another MPE zone on its "
                      "new MIDI output",
                      outputPort());
        // Enters keyDataLock again while this method holds it, so that lock has to stay
        // re-entrant.
        setModeOff();
        return false;
    }
    // The other side has other member channels, so the voice allocation must be rebuilt. On an
    // unchanged side it is kept, but the announcement below is still sent, because the newly
    // opened output needs the configuration too.
    if (upper != mpeUpper_.load()) {
        storeSetting(mpeUpper_, upper);
        rebuildChannelSet();
    }
    announceMpe();
    return true;
}

// Ends the zone at the old output but keeps mode_ at ModeMpe, which is what lets outputOpened
// place and announce it again.
void MidiKeyboardSegment::outputClosing() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    if (mode() != ModeMpe)
        return;
    if (MidiOutputRouter* const router = router_.load())
        mpeLayout().sendConfiguration(*router, outputPort(), 0);
}

// Brings an MPE note's channel to neutral: wheel centred at 8192, controller 74 at its middle
// value 64, pressure 0. Without this a reused channel would start the new note with the previous
// note's expression. A dimension that has a converter is left alone, so the two do not send
// competing values.
void MidiKeyboardSegment::prepareNoteChannel(int channel) {
    if (mode() != ModeMpe)
        return;
    MidiOutputRouter* const router = router_.load();
    if (router == nullptr)
        return;
    const int port = outputPort();
    converters_.withConverter(kPitchWheel, [&](const OscMidiConverter* conv) {
        if (conv == nullptr)
            router->sendPitchWheel(port, channel, 8192);
    });
    converters_.withConverter(74, [&](const OscMidiConverter* conv) {
        if (conv == nullptr)
            router->sendControlChange(port, channel, 74, 64);
    });
    converters_.withConverter(kChannelPressure, [&](const OscMidiConverter* conv) {
        if (conv == nullptr)
            router->sendChannelPressure(port, channel, 0);
    });
}

// Channels count from 0 here, so 0-15 stand for MIDI channels 1-16.
void MidiKeyboardSegment::setOutputChannelLowest(int channel) {
    storeSetting(outputChannelLowest_, std::clamp(channel, 0, 15));
}

bool MidiKeyboardSegment::setOutputChannels(int lowest, int voices) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    // An MPE zone that would overlap another keeps its channels; setPolyphony
    // refuses (and says why) before anything changes.
    if (!mpeMembersFit(voices))
        return setPolyphony(voices);
    const int lowestBefore = outputChannelLowest();
    // Stored first because setPolyphony rebuilds the channel set from it. If setPolyphony refuses,
    // the old value is put back below.
    setOutputChannelLowest(lowest);
    if (setPolyphony(voices))
        return true;
    setOutputChannelLowest(lowestBefore);
    return false;
}

void MidiKeyboardSegment::setOutputTransposition(int semitones) {
    storeSetting(outputTransposition_, std::clamp(semitones, -48, 48));
}

// Switching the source off also returns the stored value to neutral; otherwise the last pressure
// received would stay in force with nothing left to change it. The wheel and controller switches
// below do the same.
void MidiKeyboardSegment::setUsesKeyboardChannelPressure(bool use) {
    storeSetting(passChannelPressure_, use);
    if (!use)
        controllerValues_[kChannelPressure].store(0);
}

void MidiKeyboardSegment::setUsesKeyboardPitchWheel(bool use) {
    storeSetting(passPitchWheel_, use);
    if (!use)
        controllerValues_[kPitchWheel].store(8192);
}

void MidiKeyboardSegment::setUsesKeyboardModWheel(bool use) {
    storeSetting(passModWheel_, use);
    if (!use)
        controllerValues_[1].store(0);
}

void MidiKeyboardSegment::setUsesKeyboardMidiControllers(bool use) {
    storeSetting(passMidiControllers_, use);
    if (!use)
        for (int controller = 0; controller < 128; ++controller)
            if (controller != 1)
                controllerValues_[static_cast<std::size_t>(controller)].store(0);
}

void MidiKeyboardSegment::setPitchWheelRange(float semitones) {
    // std::clamp cannot catch NaN: both of its comparisons are false, so NaN would be stored as
    // the range. Infinities are ignored too, rather than becoming a limit.
    if (!std::isfinite(semitones))
        return;
    storeSetting(pitchWheelRange_, std::clamp(semitones, 0.0f, 48.0f));
}

// An MPE zone leaves the choice of channels to its layout. A polyphonic zone sends to its whole
// block, for example channels 2, 3, 4 and 5 for lowest 2 and four voices; other modes send to the
// lowest channel only.
void MidiKeyboardSegment::sendPitchWheelRange() {
    MidiOutputRouter* const router = router_.load();
    if (router == nullptr)
        return;
    const int port = outputPort();
    if (mode() == ModeMpe) {
        mpeLayout().sendPitchBendRanges(*router, port, pitchWheelRange());
        return;
    }
    const int lowest = outputChannelLowest();
    const int count = mode() == ModePolyphonic ? outputChannelCount() : 1;
    for (int channel = lowest; channel < lowest + count; ++channel)
        ZoneMpeLayout::sendPitchBendSensitivity(*router, port, channel, pitchWheelRange());
}

// Stricter than mpeZoneFits: the zone must fit on the side it already has, since a change of
// polyphony does not move it to the other layout. Zones outside MPE mode always pass.
bool MidiKeyboardSegment::mpeMembersFit(int voices) const {
    if (mode() != ModeMpe)
        return true;
    const int members = std::clamp(voices, 1, ZoneMpeLayout::kMaxMembers);
    bool upper = mpeUpper_.load();
    return placeMpe(members, upper) && upper == mpeUpper_.load();
}

bool MidiKeyboardSegment::setPolyphony(int voices) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    const int count = std::clamp(voices, 1, 16);
    if (mode() == ModeMpe) {
        const int members = std::min(count, ZoneMpeLayout::kMaxMembers);
        if (!mpeMembersFit(voices)) {
            LogSink::outf("Zone %d cannot have %d MPE member channels: it would overlap another "
                          "MPE zone on its MIDI output",
                          outputPort(), members);
            return false;
        }
        // Compared before maxPolyphony_ is stored, because mpeLayout() follows the polyphony and
        // would then already show the new count.
        const bool changed = members != mpeLayout().members();
        // Stores the requested count, not the smaller member limit, so a request for 16 voices is
        // remembered in full when the zone later becomes polyphonic.
        storeSetting(maxPolyphony_, count);
        rebuildChannelSet();
        if (changed)
            announceMpe();
        return true;
    }
    storeSetting(maxPolyphony_, count);
    rebuildChannelSet();
    return true;
}

void MidiKeyboardSegment::enableStandaloneMode() {
    // Testing and setting in one atomic step means that a second call, even from another thread,
    // does not subscribe again.
    if (standalone_.exchange(true))
        return;
    changeCounter_.fetch_add(1);
    subscribe("/sonatiles/on");
    subscribe("/sonatiles/off");
}

// Ends only notes tagged with the address of kStandaloneSource; notes that came from MIDI input
// ports keep sounding.
void MidiKeyboardSegment::disableStandaloneMode() {
    unsubscribe("/sonatiles/on");
    unsubscribe("/sonatiles/off");
    storeSetting(standalone_, false);
    // The touches' releases no longer reach the zone.
    releaseMatching(true, 0, &kStandaloneSource);
}

// Reads an atomic, so it needs no lock. An index out of range gives 0, which for the pitch wheel
// is not the resting value.
int MidiKeyboardSegment::controllerValue(int index) const {
    if (index < 0 || index >= kNumControllers)
        return 0;
    return controllerValues_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

int MidiKeyboardSegment::retransmissionMode(int index) const {
    if (index < 0 || index >= kNumControllers)
        return RetransmitNone;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return retransmissionModes_[static_cast<std::size_t>(index)];
}

// --- Polyphonic allocation ---------------------------------------------------

int MidiKeyboardSegment::outputChannelCount() const {
    return std::clamp(maxPolyphony_.load(), 0, 16);
}

void MidiKeyboardSegment::rebuildChannelSet() {
    // Brings the stored setting down to 16 as well, so that it agrees with the channel count,
    // which outputChannelCount caps anyway.
    if (maxPolyphony_.load() > 16)
        storeSetting(maxPolyphony_, 16);
    resetAllocation();
}

// In MPE mode the channels come from the layout and outputChannelLowest_ is ignored. In the other
// modes they form a block starting at that channel.
void MidiKeyboardSegment::resetAllocation() {
    if (mode() == ModeMpe) {
        const ZoneMpeLayout layout = mpeLayout();
        voices_.resetInReleaseOrder(layout.lowestMember(), layout.members(), layout.upper());
        return;
    }
    voices_.reset(outputChannelLowest(), outputChannelCount());
}

bool MidiKeyboardSegment::allocatesChannels() const {
    const int current = mode();
    return current == ModePolyphonic || current == ModeMpe;
}

// A number outside 0-127 gives -1 without reaching the voice table; the lookup itself runs under
// keyDataLock.
int MidiKeyboardSegment::channelForNote(int noteNumber) const {
    if (noteNumber < 0 || noteNumber > 127)
        return -1;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return voices_.channelForNote(noteNumber);
}

std::vector<int> MidiKeyboardSegment::freeChannels() const {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return voices_.freeChannels();
}

std::vector<int> MidiKeyboardSegment::damperHeldNotes() const {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return voices_.damperHeldNotes();
}

Timestamp MidiKeyboardSegment::noteOnTime(int noteNumber) const {
    if (noteNumber < 0 || noteNumber > 127)
        return 0.0;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return voices_.noteOnTime(noteNumber);
}

// --- MIDI handling -------------------------------------------------------------

void MidiKeyboardSegment::handleMidiMessage(MidiInputPort* source,
                                            const juce::MidiMessage& message) {
    // The handler is a temporary for this one message. Whatever must last until the next message
    // has to be kept outside it.
    ZoneMidiHandler(*this).handle(source, message);
}

// --- Notes sounding at the output ---------------------------------------------

const char MidiKeyboardSegment::kStandaloneSource = 0;

bool MidiKeyboardSegment::holdsNote(int note, int inputChannel) const {
    if (note < 0 || note > 127)
        return false;
    // Where notes have channels of their own, holding a channel is enough and the input channel is
    // not compared. Otherwise the note must be sounding for that key and input channel.
    if (allocatesChannels() && voices_.holdsChannel(note))
        return true;
    return notes_.soundsForKey(note, inputChannel);
}

int MidiKeyboardSegment::soundingNoteCount() const {
    return notes_.count();
}

// The one path by which the zone ends notes in bulk. anyPort makes port irrelevant, and a null
// source matches every source: (true, 0, nullptr) ends everything, (false, 3, nullptr) only the
// notes on output port 3.
void MidiKeyboardSegment::releaseMatching(bool anyPort, int port, const void* source) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    notes_.releaseMatching(router_.load(), anyPort, port, source);
}

void MidiKeyboardSegment::startMappingNote(int channel, int note, int velocity) {
    notes_.startMappingNote(channel, note, velocity);
}

void MidiKeyboardSegment::endMappingNote(int channel, int note, bool asNoteOn) {
    notes_.endMappingNote(channel, note, asNoteOn);
}

void MidiKeyboardSegment::restrikeKeyNote(int channel, int note, int velocity) {
    if (channel < 0 || channel > 15 || note < 0 || note > 127)
        return;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    notes_.restrikeKeyNote(channel, note, velocity);
}

void MidiKeyboardSegment::releaseSoundingNotes() {
    releaseMatching(true, 0, nullptr);
}

void MidiKeyboardSegment::releaseNotesOnPort(int port) {
    releaseMatching(false, port, nullptr);
}

// The source must not be null, because releaseMatching would take that as every source and end all
// notes of the zone.
void MidiKeyboardSegment::releaseNotesFrom(const MidiInputPort* source) {
    releaseMatching(true, 0, source);
}

// Receives the messages the zone subscribed to, such as /midi/noteon and the two standalone touch
// paths, and passes the handler's result back to the dispatcher.
bool MidiKeyboardSegment::handleMessage(const char* path, const char* types, int numValues,
                                        lo_arg** values, void* userData) {
    juce::ignoreUnused(userData);
    return ZoneMidiHandler(*this).handleNoteMessage(path, types, numValues, values);
}

// --- Converters ----------------------------------------------------------------

OscMidiConverter* MidiKeyboardSegment::acquireConverter(int controller) {
    return converters_.acquire(controller, router_.load());
}

void MidiKeyboardSegment::releaseConverter(int controller) {
    converters_.release(controller);
}

OscMidiConverter* MidiKeyboardSegment::converter(int controller) const {
    return converters_.find(controller);
}

// --- Mapping factories -------------------------------------------------------

std::string MidiKeyboardSegment::mappingTypeName(int typeIndex) {
    return MappingTypeRegistry::typeName(typeIndex);
}

std::string MidiKeyboardSegment::mappingTypePresetName(int typeIndex) {
    return MappingTypeRegistry::presetName(typeIndex);
}

int MidiKeyboardSegment::mappingTypeIndex(const std::string& presetName) {
    return MappingTypeRegistry::typeIndex(presetName);
}

MappingFactory* MidiKeyboardSegment::makeMappingFactory(int typeIndex) {
    return MappingTypeRegistry::createFactory(typeIndex, keyboard_, *this);
}

MappingFactory* MidiKeyboardSegment::createMappingFactory(int typeIndex) {
    // makeMappingFactory does not check the index itself, so this is where a number from outside
    // the type list is turned into null.
    if (typeIndex < 0 || typeIndex >= kNumMappingTypes)
        return nullptr;
    return makeMappingFactory(typeIndex);
}

void MidiKeyboardSegment::addMappingFactory(MappingFactory* factory, bool autoNaming) {
    ZoneFactoryList(*this).add(factory, autoNaming);
}

void MidiKeyboardSegment::removeMappingFactory(MappingFactory* factory) {
    ZoneFactoryList(*this).remove(factory);
}

void MidiKeyboardSegment::removeAllMappingFactories() {
    ZoneFactoryList(*this).removeAll();
}

void MidiKeyboardSegment::addMpeDefaultMappings() {
    ZoneFactoryList(*this).addMpeDefaults();
}

// Takes a fresh number from a sequence shared by all zones instead of counting up its own. If zone
// A changes, then B, then A again, they get 1, 2 and 3, so a remembered number cannot match
// another zone's list by chance.
void MidiKeyboardSegment::factoriesChanged() {
    factoriesChangeCounter_ = nextFactoriesChange();
    changeCounter_.fetch_add(1);
}

int MidiKeyboardSegment::nextFactoriesChange() {
    static std::atomic<int> sequence{0};
    return ++sequence;
}

// Counts from 1 and does not reuse numbers, whereas the address of a deleted zone may be given to
// a new one.
std::uint64_t MidiKeyboardSegment::nextIdentity() {
    static std::atomic<std::uint64_t> sequence{0};
    return ++sequence;
}

// The list has its own lock, separate from keyDataLock. The position is valid only until the list
// next changes; -1 means the factory is not in it.
int MidiKeyboardSegment::indexOfMappingFactory(MappingFactory* factory) const {
    const juce::ScopedLock sl(factoriesLock_);
    const auto found = std::find(factories_.begin(), factories_.end(), factory);
    return found == factories_.end() ? -1 : static_cast<int>(found - factories_.begin());
}

// Returns a copy, so the caller can walk it without holding factoriesLock_. The copy does not keep
// the factories alive: one removed meanwhile may leave a dangling pointer in it.
std::vector<MappingFactory*> MidiKeyboardSegment::mappingFactories() const {
    const juce::ScopedLock sl(factoriesLock_);
    return factories_;
}

// --- Presets and commands ----------------------------------------------------

std::unique_ptr<juce::XmlElement> MidiKeyboardSegment::getPreset() {
    return ZonePreset(*this).write();
}

bool MidiKeyboardSegment::loadPreset(const juce::XmlElement& element) {
    return ZonePreset(*this).read(element);
}

// The caller owns the returned reply, which is null when the zone has no answer.
OscMessage* MidiKeyboardSegment::handleControlMessage(const char* path, const char* types,
                                                      int numValues, lo_arg** values,
                                                      lo_message message) {
    return ZoneOscCommands(*this).handle(path, types, numValues, values, message);
}
