#include "midi/MidiKeyboardSegment.h"

#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"
#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiOutputRouter.h"
#include "midi/OscMidiConverter.h"
#include "midi/PresetValues.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>

namespace {

struct MappingType {
    const char* displayName;
    const char* presetName;
};

constexpr MappingType kMappingTypes[MidiKeyboardSegment::kNumMappingTypes] = {
    {"Control", "Control"},
    {"Vibrato", "Vibrato"},
    {"Pitch Bend", "PitchBend"},
    {"Split Key", "KeyDivision"},
    {"Multi-Finger Trigger", "MultiFingerTrigger"},
    {"Onset Angle", "OnsetAngle"},
    {"Release Angle", "ReleaseAngle"},
};

// The keys of the "Properties" element, in the order they are written and
// read.
constexpr const char* kPresetKeys[] = {
    "outputPort",
    "mode",
    "channelMask",
    "noteMin",
    "noteMax",
    "outputChannelLowest",
    "outputTransposition",
    "damperPedalEnabled",
    "usesKeyboardChannelPressure",
    "usesKeyboardPitchWheel",
    "usesKeyboardModWheel",
    "usesKeyboardMidiControllers",
    "pitchWheelRange",
    "retransmitMaxPolyphony",
    "useVoiceStealing",
};

OscMessage* resultReply(int code) {
    return OscMessage::create("/result", "i", code);
}

bool hasTypes(const char* types, int numValues, const char* expected) {
    const int count = static_cast<int>(std::strlen(expected));
    return types != nullptr && numValues >= count && std::strncmp(types, expected, count) == 0;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Deletes a factory that is no longer listed anywhere. Its mappings stay
// subscribed to the keys' note messages until the hub's next delivery, and a
// delivery already in progress on a key thread may still call one of them; a
// release angle mapping then asks its factory to remove it. So the mappings
// are handed to the scheduler first and the pending unsubscriptions applied,
// which waits for such a delivery to end; only then does the factory go.
// Message or OSC thread.
void deleteFactory(PianoKeyboard& keyboard, MappingFactory* factory) {
    if (factory == nullptr)
        return;
    factory->removeAllMappings();
    keyboard.applyPendingChanges();
    delete factory;
}

const juce::XmlElement* findValue(const juce::XmlElement& properties, const char* name) {
    for (const auto* child : properties.getChildWithTagNameIterator("VALUE"))
        if (child->getStringAttribute("name") == name)
            return child;
    return nullptr;
}

} // namespace

MidiKeyboardSegment::MidiKeyboardSegment(PianoKeyboard& keyboard)
    : keyboard_(keyboard), splitter_(keyboard) {
    for (auto& value : controllerValues_)
        value.store(0, std::memory_order_relaxed);
    controllerValues_[kPitchWheel].store(8192, std::memory_order_relaxed);
    retransmissionModes_.fill(RetransmitNone);
    noteChannels_.fill(-1);
    noteOnTimes_.fill(0.0);
    awaitedChannel_.fill(-1);
    setDispatcher(&keyboard_);
    keyboard_.setMappingFactory(this, &splitter_);
}

MidiKeyboardSegment::~MidiKeyboardSegment() {
    // A zone that goes while its notes sound would leave them hanging at the
    // output: nothing would ever send their note-offs.
    releaseSoundingNotes();
    removeAllMappingFactories();
    keyboard_.removeMappingFactory(this);

    unsubscribeAll();
    // Wait for a delivery in progress on another thread (the removals apply
    // at the start of the next delivery) before the handler goes.
    keyboard_.dispatchMessage("", "", 0, nullptr);
    setDispatcher(nullptr);
    // A standalone note that was on its way when the zone started to go.
    releaseSoundingNotes();

    std::map<int, std::unique_ptr<OscMidiConverter>> leftovers;
    {
        const juce::ScopedLock sl(convertersLock_);
        leftovers.swap(converters_);
        converterReferences_.clear();
    }
}

// --- Note range and settings -------------------------------------------------

void MidiKeyboardSegment::setNoteRange(int lowest, int highest) {
    if (highest < lowest)
        return;
    noteMin_.store(std::clamp(lowest, 0, 127), std::memory_order_relaxed);
    noteMax_.store(std::clamp(highest, 0, 127), std::memory_order_relaxed);
}

void MidiKeyboardSegment::setMidiOutputRouter(MidiOutputRouter* router) {
    router_.store(router);
    const juce::ScopedLock sl(convertersLock_);
    for (auto& entry : converters_)
        entry.second->setMidiOutputRouter(router);
}

void MidiKeyboardSegment::setAllRetransmissionModes(int retransmitMode) {
    retransmissionModes_.fill(retransmitMode);
}

void MidiKeyboardSegment::setModeOff() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    unsubscribe("/midi/noteon");
    setAllRetransmissionModes(RetransmitNone);
    mode_.store(ModeOff);
}

void MidiKeyboardSegment::setModePassThrough() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    unsubscribe("/midi/noteon");
    setAllRetransmissionModes(RetransmitOwnChannel);
    mode_.store(ModePassThrough);
}

void MidiKeyboardSegment::setModeMonophonic() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    unsubscribe("/midi/noteon");
    setAllRetransmissionModes(RetransmitOwnChannel);
    mode_.store(ModeMonophonic);
}

void MidiKeyboardSegment::setModePolyphonic() {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    setAllRetransmissionModes(RetransmitAllChannels);
    subscribe("/midi/noteon");
    mode_.store(ModePolyphonic);
    if (maxPolyphony_.load() < 1)
        maxPolyphony_.store(1);
    rebuildChannelSet();
}

void MidiKeyboardSegment::setOutputChannelLowest(int channel) {
    outputChannelLowest_.store(std::clamp(channel, 0, 15), std::memory_order_relaxed);
}

void MidiKeyboardSegment::setOutputTransposition(int semitones) {
    outputTransposition_.store(std::clamp(semitones, -48, 48), std::memory_order_relaxed);
}

void MidiKeyboardSegment::setUsesKeyboardChannelPressure(bool use) {
    passChannelPressure_.store(use);
    if (!use)
        controllerValues_[kChannelPressure].store(0);
}

void MidiKeyboardSegment::setUsesKeyboardPitchWheel(bool use) {
    passPitchWheel_.store(use);
    if (!use)
        controllerValues_[kPitchWheel].store(8192);
}

void MidiKeyboardSegment::setUsesKeyboardModWheel(bool use) {
    passModWheel_.store(use);
    if (!use)
        controllerValues_[1].store(0);
}

void MidiKeyboardSegment::setUsesKeyboardMidiControllers(bool use) {
    passMidiControllers_.store(use);
    if (!use)
        for (int controller = 0; controller < 128; ++controller)
            if (controller != 1)
                controllerValues_[static_cast<std::size_t>(controller)].store(0);
}

void MidiKeyboardSegment::setPitchWheelRange(float semitones) {
    if (!std::isfinite(semitones))
        return;
    pitchWheelRange_.store(std::clamp(semitones, 0.0f, 48.0f), std::memory_order_relaxed);
}

void MidiKeyboardSegment::sendPitchWheelRange() {
    MidiOutputRouter* const router = router_.load();
    if (router == nullptr)
        return;
    const float range = pitchWheelRange();
    const int semitones = static_cast<int>(std::floor(range));
    // A small allowance keeps ranges such as 2.3, which a float holds as
    // 2.2999999, from losing a hundredth.
    const int cents = std::clamp(static_cast<int>((range - semitones) * 100.0f + 0.001f), 0, 99);
    const int lowest = outputChannelLowest();
    const int count = mode() == ModePolyphonic ? outputChannelCount() : 1;
    const int port = outputPort();
    for (int channel = lowest; channel < lowest + count; ++channel) {
        router->sendControlChange(port, channel, 101, 0);
        router->sendControlChange(port, channel, 100, 0);
        router->sendControlChange(port, channel, 6, semitones);
        router->sendControlChange(port, channel, 38, cents);
        router->sendControlChange(port, channel, 101, 127);
        router->sendControlChange(port, channel, 100, 127);
    }
}

void MidiKeyboardSegment::setPolyphony(int voices) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    maxPolyphony_.store(std::clamp(voices, 1, 16));
    rebuildChannelSet();
}

void MidiKeyboardSegment::enableStandaloneMode() {
    if (standalone_.exchange(true))
        return;
    subscribe("/sonatiles/on");
    subscribe("/sonatiles/off");
}

void MidiKeyboardSegment::disableStandaloneMode() {
    unsubscribe("/sonatiles/on");
    unsubscribe("/sonatiles/off");
    standalone_.store(false);
    // The touches' releases no longer reach the zone.
    releaseMatching(true, 0, &kStandaloneSource);
}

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
    if (maxPolyphony_.load() > 16)
        maxPolyphony_.store(16);
    resetAllocation();
}

void MidiKeyboardSegment::resetAllocation() {
    const int lowest = outputChannelLowest();
    const int count = outputChannelCount();
    freeChannels_ = 0;
    for (int channel = lowest; channel < lowest + count; ++channel)
        freeChannels_ |= 1u << channel;
    noteChannels_.fill(-1);
    damperHeld_.fill(false);
    awaitedChannel_.fill(-1);
}

int MidiKeyboardSegment::channelForNote(int noteNumber) const {
    if (noteNumber < 0 || noteNumber > 127)
        return -1;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return noteChannels_[static_cast<std::size_t>(noteNumber)];
}

std::vector<int> MidiKeyboardSegment::freeChannels() const {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    std::vector<int> channels;
    for (int channel = 0; channel < 32; ++channel)
        if ((freeChannels_ & (1u << channel)) != 0)
            channels.push_back(channel);
    return channels;
}

std::vector<int> MidiKeyboardSegment::damperHeldNotes() const {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    std::vector<int> notes;
    for (int note = 0; note < 128; ++note)
        if (damperHeld_[static_cast<std::size_t>(note)])
            notes.push_back(note);
    return notes;
}

Timestamp MidiKeyboardSegment::noteOnTime(int noteNumber) const {
    if (noteNumber < 0 || noteNumber > 127)
        return 0.0;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return noteOnTimes_[static_cast<std::size_t>(noteNumber)];
}

// --- MIDI handling -------------------------------------------------------------

void MidiKeyboardSegment::handleMidiMessage(MidiInputPort* source,
                                            const juce::MidiMessage& message) {
    handleMessageFrom(source, message);
}

void MidiKeyboardSegment::handleMessageFrom(const void* source, const juce::MidiMessage& message) {
    const MidiBytes bytes(message);
    if (bytes.size < 1)
        return;

    const PianoKeyboard::KeyDataScope sl(keyboard_);
    // A standalone note may arrive while a message is being handled.
    const void* const outerSource = currentSource_;
    currentSource_ = source;
    handleLocked(bytes, message);
    currentSource_ = outerSource;
}

void MidiKeyboardSegment::handleLocked(const MidiBytes& bytes, const juce::MidiMessage& message) {
    const Timestamp now = keyboard_.currentTimestamp();
    const int currentMode = mode();
    const bool damperDown = controllerValue(64) >= 64;

    if (bytes.isNoteOn()) {
        noteOnTimes_[static_cast<std::size_t>(bytes.data1())] = now;
    } else if (bytes.isNoteOff()) {
        if (!(currentMode == ModePolyphonic && damperPedalEnabled() && damperDown))
            noteOnTimes_[static_cast<std::size_t>(bytes.data1())] = 0.0;
    } else if (bytes.isController() && (bytes.data1() == 123 || bytes.data1() == 120)) {
        noteOnTimes_.fill(0.0);
    }

    if (bytes.isController() && bytes.data1() != 123 && bytes.data1() != 120) {
        const int controller = bytes.data1();
        const int value = bytes.data2();
        if (controller == 64 && value < 64 && damperDown && damperPedalEnabled())
            damperRelease();
        if ((controller == 1 && usesKeyboardModWheel()) ||
            (controller != 1 && usesKeyboardMidiControllers())) {
            controllerValues_[static_cast<std::size_t>(controller)].store(value);
            retransmit(controller, bytes, message);
        }
        return;
    }
    if (bytes.isChannelPressure()) {
        if (usesKeyboardChannelPressure()) {
            controllerValues_[kChannelPressure].store(bytes.data1());
            retransmit(kChannelPressure, bytes, message);
        }
        return;
    }
    if (bytes.isPitchWheel()) {
        if (usesKeyboardPitchWheel()) {
            controllerValues_[kPitchWheel].store(bytes.pitchWheelValue());
            retransmit(kPitchWheel, bytes, message);
        }
        return;
    }

    switch (currentMode) {
    case ModePassThrough:
        handlePassThrough(bytes, message);
        break;
    case ModeMonophonic:
        handleMonophonic(bytes);
        break;
    case ModePolyphonic:
        handlePolyphonic(bytes);
        break;
    default:
        // A key struck before the zone was turned off still ends, and with
        // it the mappings (and the notes they play) that its note keeps.
        if (bytes.isNoteOff() && holdsNote(bytes.data1(), bytes.channel() - 1))
            if (PianoKey* key = keyboard_.key(bytes.data1()))
                key->midiNoteOff(this, keyboard_.currentTimestamp());
        break;
    }
    // Notes this key sounded before a change of mode, channels or polyphony
    // end with it too.
    if (bytes.isNoteOff())
        endNotesOfKey(router_.load(), bytes.data1(), bytes.channel() - 1);
}

void MidiKeyboardSegment::retransmit(int index, const MidiBytes& bytes,
                                     const juce::MidiMessage& message) {
    MidiOutputRouter* const router = router_.load();
    if (router == nullptr)
        return;
    const int retransmitMode = retransmissionModes_[static_cast<std::size_t>(index)];
    if (retransmitMode == RetransmitNone)
        return;

    const juce::ScopedLock sl(convertersLock_);
    const auto found = converters_.find(index);
    OscMidiConverter* const conv = found == converters_.end() ? nullptr : found->second.get();
    const int port = outputPort();

    if (retransmitMode == RetransmitOwnChannel) {
        if (conv != nullptr)
            conv->sendValue(bytes.channel() - 1, -1, true);
        else
            router->sendMessage(port, message);
    } else if (retransmitMode == RetransmitAllChannels) {
        const int lowest = outputChannelLowest();
        const int count = outputChannelCount();
        for (int channel = lowest; channel < lowest + count; ++channel) {
            if (conv != nullptr) {
                conv->sendValue(channel, -1, true);
            } else {
                juce::MidiMessage copy(message);
                if (bytes.channel() != 0)
                    copy.setChannel((channel & 0x0F) + 1);
                router->sendMessage(port, copy);
            }
        }
    }
}

void MidiKeyboardSegment::handlePassThrough(const MidiBytes& bytes,
                                            const juce::MidiMessage& message) {
    MidiOutputRouter* const router = router_.load();
    const int port = outputPort();
    const int channel = bytes.channel() - 1;
    const int note = bytes.data1();

    if (bytes.isNoteOn()) {
        if (PianoKey* key = keyboard_.key(note))
            key->midiNoteOn(this, bytes.data2(), channel, keyboard_.currentTimestamp());
        startNote(router, channel, note, bytes.data2(), channel);
    } else if (bytes.isNoteOff()) {
        if (PianoKey* key = keyboard_.key(note))
            key->midiNoteOff(this, keyboard_.currentTimestamp());
        endNote(router, channel, note, 0);
    } else if (bytes.isPolyAftertouch()) {
        if (router != nullptr)
            router->sendAftertouch(port, channel, sentNoteFor(channel, note), bytes.data2());
    } else if (router != nullptr) {
        router->sendMessage(port, message);
        // All notes off, all sound off and a system reset silence the output.
        if (bytes.isController() && (bytes.data1() == 123 || bytes.data1() == 120))
            forgetSoundingNotes(channel);
        else if (bytes.status() == 0xFF)
            forgetSoundingNotes(-1);
    }
}

void MidiKeyboardSegment::handleMonophonic(const MidiBytes& bytes) {
    MidiOutputRouter* const router = router_.load();
    const int channel = bytes.channel() - 1;
    const int note = bytes.data1();

    if (bytes.isNoteOn()) {
        splitter_.muteAllMappings();
        startNote(router, channel, note, bytes.data2(), channel);
        if (PianoKey* key = keyboard_.key(note))
            key->midiNoteOn(this, bytes.data2(), channel, keyboard_.currentTimestamp());
        splitter_.unmuteMapping(note, true);
    } else if (bytes.isNoteOff()) {
        if (PianoKey* key = keyboard_.key(note))
            key->midiNoteOff(this, keyboard_.currentTimestamp());
        int newest = -1;
        for (int n = 0; n < 128; ++n) {
            const Timestamp t = noteOnTimes_[static_cast<std::size_t>(n)];
            if (t != 0.0 && (newest < 0 || t > noteOnTimes_[static_cast<std::size_t>(newest)]))
                newest = n;
        }
        if (newest >= 0)
            splitter_.unmuteMapping(newest, true);
        endNote(router, channel, note, bytes.data2());
    }
}

void MidiKeyboardSegment::handlePolyphonic(const MidiBytes& bytes) {
    MidiOutputRouter* const router = router_.load();
    const int port = outputPort();
    const int note = bytes.data1();
    const auto noteIndex = static_cast<std::size_t>(note);

    if (bytes.status() == 0xFF) {
        resetAllocation();
        if (router != nullptr) {
            router->sendMessage(port, juce::MidiMessage(0xFF));
            forgetSoundingNotes(-1);
        }
    } else if (bytes.isNoteOn()) {
        const int channel = noteChannels_[noteIndex];
        if (channel >= 0 && !damperHeld_[noteIndex]) {
            startNote(router, channel, note, bytes.data2(), -1);
            return;
        }
        allocateNote(note, bytes.data2());
    } else if (bytes.isNoteOff()) {
        releaseNote(note, false);
    } else if (bytes.isController() && (bytes.data1() == 123 || bytes.data1() == 120)) {
        resetAllocation();
    } else if (bytes.isPolyAftertouch()) {
        const int channel = noteChannels_[noteIndex];
        if (channel >= 0 && router != nullptr)
            router->sendAftertouch(port, channel, sentNoteFor(channel, note), bytes.data2());
    }
}

void MidiKeyboardSegment::allocateNote(int note, int velocity) {
    const auto noteIndex = static_cast<std::size_t>(note);
    int channel = -1;

    if (damperHeld_[noteIndex]) {
        damperHeld_[noteIndex] = false;
        channel = noteChannels_[noteIndex];
        if (channel < 0)
            return;
    } else {
        if (freeChannels_ == 0 && damperPedalEnabled()) {
            // The damper-held note struck longest ago gives its channel back.
            int oldest = -1;
            for (int n = 0; n < 128; ++n)
                if (damperHeld_[static_cast<std::size_t>(n)] &&
                    (oldest < 0 || noteOnTimes_[static_cast<std::size_t>(n)] <
                                       noteOnTimes_[static_cast<std::size_t>(oldest)]))
                    oldest = n;
            if (oldest >= 0)
                releaseNote(oldest, true);
        }
        if (freeChannels_ == 0) {
            if (!voiceStealingEnabled())
                return;
            // Steal from the oldest sounding note. Only a note that holds a
            // channel can give one back.
            int oldest = -1;
            for (int n = 0; n < 128; ++n) {
                const auto i = static_cast<std::size_t>(n);
                if (noteChannels_[i] >= 0 && noteOnTimes_[i] != 0.0 &&
                    (oldest < 0 ||
                     noteOnTimes_[i] < noteOnTimes_[static_cast<std::size_t>(oldest)]))
                    oldest = n;
            }
            if (oldest < 0)
                return;
            releaseNote(oldest, true);
            if (freeChannels_ == 0)
                return;
        }
        for (channel = 0; channel < 32; ++channel)
            if ((freeChannels_ & (1u << channel)) != 0)
                break;
        freeChannels_ &= ~(1u << channel);
        noteChannels_[noteIndex] = channel;
    }

    // The note-on itself goes out when the key announces "/midi/noteon".
    if (PianoKey* key = keyboard_.key(note)) {
        awaitedChannel_[noteIndex] = channel;
        key->midiNoteOn(this, velocity, channel, keyboard_.currentTimestamp());
    }
}

void MidiKeyboardSegment::releaseNote(int note, bool force) {
    const auto noteIndex = static_cast<std::size_t>(note);
    bool heldByDamper = false;
    awaitedChannel_[noteIndex] = -1;
    const int channel = noteChannels_[noteIndex];
    if (channel >= 0) {
        if (PianoKey* key = keyboard_.key(note))
            key->midiNoteOff(this, keyboard_.currentTimestamp());
        endNote(router_.load(), channel, note, 64);
        if (damperPedalEnabled() && controllerValue(64) >= 64 && !force) {
            damperHeld_[noteIndex] = true;
            heldByDamper = true;
        } else {
            damperHeld_[noteIndex] = false;
            freeChannels_ |= 1u << channel;
            noteChannels_[noteIndex] = -1;
        }
    }
    if (!heldByDamper)
        noteOnTimes_[noteIndex] = 0.0;
}

void MidiKeyboardSegment::damperRelease() {
    for (std::size_t note = 0; note < 128; ++note) {
        if (!damperHeld_[note])
            continue;
        if (noteChannels_[note] >= 0)
            freeChannels_ |= 1u << noteChannels_[note];
        noteChannels_[note] = -1;
        noteOnTimes_[note] = 0.0;
        damperHeld_[note] = false;
    }
}

// --- Notes sounding at the output ---------------------------------------------

const char MidiKeyboardSegment::kStandaloneSource = 0;

namespace {

// The entry of a note: the router keeps the low 4 bits of the channel.
std::size_t soundingIndex(int channel, int note) {
    return static_cast<std::size_t>((channel & 0x0F) * 128 + (note & 0x7F));
}

} // namespace

int MidiKeyboardSegment::sentNoteFor(int channel, int note) const {
    const int sent = sounding_[soundingIndex(channel, note)].sent.load(std::memory_order_relaxed);
    return sent >= 0 ? sent : note + outputTransposition();
}

void MidiKeyboardSegment::startNote(MidiOutputRouter* router, int channel, int note, int velocity,
                                    int inputChannel) {
    if (router == nullptr)
        return;
    if ((velocity & 0x7F) == 0) {
        endNote(router, channel, note, 0);
        return;
    }
    SoundingNote& entry = sounding_[soundingIndex(channel, note)];
    const int port = outputPort();
    const int sent = (note + outputTransposition()) & 0x7F;
    const int previous = entry.sent.load(std::memory_order_relaxed);
    // A note struck again sounds again as it did; one that would now go out
    // as another note or elsewhere ends first, or it would never end.
    if (previous >= 0 && (previous != sent || entry.port != port))
        router->sendNoteOff(entry.port, channel, previous, 64);
    router->sendNoteOn(port, channel, sent, velocity);
    entry.port = port;
    entry.inputChannel = inputChannel;
    entry.source = currentSource_;
    entry.sent.store(sent, std::memory_order_relaxed);
}

void MidiKeyboardSegment::endNote(MidiOutputRouter* router, int channel, int note, int velocity) {
    SoundingNote& entry = sounding_[soundingIndex(channel, note)];
    const int sent = entry.sent.load(std::memory_order_relaxed);
    if (sent < 0)
        return;
    entry.sent.store(-1, std::memory_order_relaxed);
    if (router != nullptr)
        router->sendNoteOff(entry.port, channel, sent, velocity);
}

void MidiKeyboardSegment::endNotesOfKey(MidiOutputRouter* router, int note, int inputChannel) {
    for (int channel = 0; channel < 16; ++channel) {
        const SoundingNote& entry = sounding_[soundingIndex(channel, note)];
        if (entry.sent.load(std::memory_order_relaxed) >= 0 &&
            (entry.inputChannel < 0 || entry.inputChannel == inputChannel))
            endNote(router, channel, note, 64);
    }
}

bool MidiKeyboardSegment::holdsNote(int note, int inputChannel) const {
    if (note < 0 || note > 127)
        return false;
    const auto noteIndex = static_cast<std::size_t>(note);
    if (mode() == ModePolyphonic && noteChannels_[noteIndex] >= 0 && !damperHeld_[noteIndex])
        return true;
    for (int channel = 0; channel < 16; ++channel) {
        const SoundingNote& entry = sounding_[soundingIndex(channel, note)];
        if (entry.sent.load(std::memory_order_relaxed) >= 0 &&
            (entry.inputChannel < 0 || entry.inputChannel == inputChannel))
            return true;
    }
    return false;
}

int MidiKeyboardSegment::soundingNoteCount() const {
    int count = 0;
    for (const SoundingNote& entry : sounding_)
        if (entry.sent.load(std::memory_order_relaxed) >= 0)
            ++count;
    for (const MappingNote& entry : mappingNotes_)
        if (entry.count.load(std::memory_order_relaxed) > 0)
            ++count;
    return count;
}

void MidiKeyboardSegment::forgetSoundingNotes(int channel) {
    const int port = outputPort();
    for (std::size_t i = 0; i < kSoundingEntries; ++i) {
        SoundingNote& entry = sounding_[i];
        if ((channel < 0 || static_cast<int>(i / 128) == (channel & 0x0F)) && entry.port == port)
            entry.sent.store(-1, std::memory_order_relaxed);
    }
    forgetMappingNotes(channel);
}

void MidiKeyboardSegment::releaseMatching(bool anyPort, int port, const void* source) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    MidiOutputRouter* const router = router_.load();
    for (std::size_t i = 0; i < kSoundingEntries; ++i) {
        const SoundingNote& entry = sounding_[i];
        if (entry.sent.load(std::memory_order_relaxed) < 0 || (!anyPort && entry.port != port) ||
            (source != nullptr && entry.source != source))
            continue;
        endNote(router, static_cast<int>(i / 128), static_cast<int>(i % 128), 64);
    }
    releaseMappingNotes(router, anyPort, port);
}

void MidiKeyboardSegment::startMappingNote(int channel, int note, int velocity) {
    MidiOutputRouter* const router = router_.load();
    if (router == nullptr || note < 0 || note > 127)
        return;
    if ((velocity & 0x7F) == 0) {
        endMappingNote(channel, note, true);
        return;
    }
    const juce::ScopedLock sl(mappingNotesLock_);
    MappingNote& entry = mappingNotes_[soundingIndex(channel, note)];
    const int port = outputPort();
    // A note struck again sounds again; sounding under another zone number,
    // it would never end there, so it ends first.
    if (entry.count.load(std::memory_order_relaxed) > 0 && entry.port != port)
        router->sendNoteOff(entry.port, channel, note, 64);
    router->sendNoteOn(port, channel, note, velocity);
    entry.port = port;
    entry.count.store(1, std::memory_order_relaxed);
}

void MidiKeyboardSegment::endMappingNote(int channel, int note, bool asNoteOn) {
    if (note < 0 || note > 127)
        return;
    const juce::ScopedLock sl(mappingNotesLock_);
    MappingNote& entry = mappingNotes_[soundingIndex(channel, note)];
    if (entry.count.load(std::memory_order_relaxed) <= 0)
        return;
    entry.count.store(0, std::memory_order_relaxed);
    MidiOutputRouter* const router = router_.load();
    if (router == nullptr)
        return;
    if (asNoteOn)
        router->sendNoteOn(entry.port, channel, note, 0);
    else
        router->sendNoteOff(entry.port, channel, note, 64);
}

void MidiKeyboardSegment::restrikeKeyNote(int channel, int note, int velocity) {
    if (channel < 0 || channel > 15 || note < 0 || note > 127)
        return;
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    MidiOutputRouter* const router = router_.load();
    SoundingNote& entry = sounding_[soundingIndex(channel, note)];
    const int sent = entry.sent.load(std::memory_order_relaxed);
    if (router == nullptr || sent < 0)
        return;
    // Velocity 0 ends the note here, so the key's note-off sends nothing more.
    if ((velocity & 0x7F) == 0)
        entry.sent.store(-1, std::memory_order_relaxed);
    router->sendNoteOn(entry.port, channel, sent, velocity & 0x7F);
}

void MidiKeyboardSegment::releaseMappingNotes(MidiOutputRouter* router, bool anyPort, int port) {
    const juce::ScopedLock sl(mappingNotesLock_);
    for (std::size_t i = 0; i < kSoundingEntries; ++i) {
        MappingNote& entry = mappingNotes_[i];
        if (entry.count.load(std::memory_order_relaxed) <= 0 || (!anyPort && entry.port != port))
            continue;
        entry.count.store(0, std::memory_order_relaxed);
        if (router != nullptr)
            router->sendNoteOff(entry.port, static_cast<int>(i / 128), static_cast<int>(i % 128),
                                64);
    }
}

void MidiKeyboardSegment::forgetMappingNotes(int channel) {
    const juce::ScopedLock sl(mappingNotesLock_);
    const int port = outputPort();
    for (std::size_t i = 0; i < kSoundingEntries; ++i) {
        MappingNote& entry = mappingNotes_[i];
        if ((channel < 0 || static_cast<int>(i / 128) == (channel & 0x0F)) && entry.port == port)
            entry.count.store(0, std::memory_order_relaxed);
    }
}

void MidiKeyboardSegment::releaseSoundingNotes() {
    releaseMatching(true, 0, nullptr);
}

void MidiKeyboardSegment::releaseNotesOnPort(int port) {
    releaseMatching(false, port, nullptr);
}

void MidiKeyboardSegment::releaseNotesFrom(const MidiInputPort* source) {
    releaseMatching(true, 0, source);
}

bool MidiKeyboardSegment::handleMessage(const char* path, const char* types, int numValues,
                                        lo_arg** values, void* userData) {
    juce::ignoreUnused(userData);
    if (path == nullptr)
        return false;

    if (std::strcmp(path, "/midi/noteon") == 0) {
        if (mode() != ModePolyphonic || !hasTypes(types, numValues, "iii"))
            return false;
        const int note = oscArgInt32(values[0]);
        if (note < 0 || note > 127 || !respondsToNote(note))
            return false;
        // Only the note this zone allocated: another zone over the same keys
        // announces its own notes through the same key.
        const int channel = oscArgInt32(values[1]);
        int& awaited = awaitedChannel_[static_cast<std::size_t>(note)];
        if (awaited < 0 || awaited != channel)
            return false;
        awaited = -1;
        startNote(router_.load(), channel, note, oscArgInt32(values[2]), -1);
        return true;
    }

    const bool on = std::strcmp(path, "/sonatiles/on") == 0;
    const bool off = std::strcmp(path, "/sonatiles/off") == 0;
    if ((on || off) && isStandalone() && hasTypes(types, numValues, "i")) {
        const int note = oscArgInt32(values[0]);
        if (note < 0 || note > 127 || !respondsToNote(note))
            return false;
        if (on)
            handleMessageFrom(&kStandaloneSource,
                              juce::MidiMessage::noteOn(1, note, juce::uint8(64)));
        else
            handleMessageFrom(&kStandaloneSource,
                              juce::MidiMessage::noteOff(1, note, juce::uint8(0)));
        return true;
    }
    return false;
}

// --- Converters ----------------------------------------------------------------

OscMidiConverter* MidiKeyboardSegment::acquireConverter(int controller) {
    const juce::ScopedLock sl(convertersLock_);
    const auto found = converters_.find(controller);
    if (found != converters_.end()) {
        const auto count = converterReferences_.find(controller);
        if (count == converterReferences_.end()) {
            std::cerr << "BUG: found a converter with missing reference counter\n";
        } else if (count->second <= 0) {
            std::cerr << "BUG: found a converter with no references\n";
            count->second = 1;
        } else {
            ++count->second;
        }
        return found->second.get();
    }
    auto conv = std::make_unique<OscMidiConverter>(keyboard_, *this, controller);
    conv->setMidiOutputRouter(router_.load());
    OscMidiConverter* const result = conv.get();
    converters_[controller] = std::move(conv);
    converterReferences_[controller] = 1;
    return result;
}

void MidiKeyboardSegment::releaseConverter(int controller) {
    std::unique_ptr<OscMidiConverter> released;
    {
        const juce::ScopedLock sl(convertersLock_);
        const auto found = converters_.find(controller);
        const auto count = converterReferences_.find(controller);
        if (found == converters_.end() || count == converterReferences_.end()) {
            std::cerr << "BUG: releasing a missing OSC-MIDI converter\n";
            return;
        }
        if (--count->second > 0)
            return;
        released = std::move(found->second);
        converters_.erase(found);
        converterReferences_.erase(count);
    }
    // Deleted outside the lock: the converter waits for deliveries in
    // progress on the hub, which must not wait for this zone.
}

OscMidiConverter* MidiKeyboardSegment::converter(int controller) const {
    const juce::ScopedLock sl(convertersLock_);
    const auto found = converters_.find(controller);
    return found == converters_.end() ? nullptr : found->second.get();
}

// --- Mapping factories -------------------------------------------------------

std::string MidiKeyboardSegment::mappingTypeName(int typeIndex) {
    if (typeIndex < 0 || typeIndex >= kNumMappingTypes)
        return std::string();
    return kMappingTypes[typeIndex].displayName;
}

std::string MidiKeyboardSegment::mappingTypePresetName(int typeIndex) {
    if (typeIndex < 0 || typeIndex >= kNumMappingTypes)
        return std::string();
    return kMappingTypes[typeIndex].presetName;
}

int MidiKeyboardSegment::mappingTypeIndex(const std::string& presetName) {
    for (int i = 0; i < kNumMappingTypes; ++i)
        if (presetName == kMappingTypes[i].presetName)
            return i;
    return -1;
}

MappingFactory* MidiKeyboardSegment::makeMappingFactory(int typeIndex) {
    // Indices follow kMappingTypes.
    switch (typeIndex) {
    case 0:
        return new SonatileControlMappingFactory(keyboard_, *this);
    case 1:
        return new SonatileVibratoMappingFactory(keyboard_, *this);
    case 2:
        return new SonatilePitchBendMappingFactory(keyboard_, *this);
    case 3:
        return new SonatileKeyDivisionMappingFactory(keyboard_, *this);
    case 4:
        return new SonatileMultiFingerTriggerMappingFactory(keyboard_, *this);
    case 5:
        return new SonatileOnsetAngleMappingFactory(keyboard_, *this);
    case 6:
        return new SonatileReleaseAngleMappingFactory(keyboard_, *this);
    default:
        return nullptr;
    }
}

MappingFactory* MidiKeyboardSegment::createMappingFactory(int typeIndex) {
    if (typeIndex < 0 || typeIndex >= kNumMappingTypes)
        return nullptr;
    return makeMappingFactory(typeIndex);
}

std::string MidiKeyboardSegment::autoName(MappingFactory* factory) const {
    std::string base;
    for (const char c : factory->getName())
        if (std::isalnum(static_cast<unsigned char>(c)))
            base += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const auto inUse = [this](const std::string& candidate) {
        for (MappingFactory* listed : factories_) {
            const std::string controlName = listed->getControlName();
            const auto slash = controlName.rfind('/');
            const std::string tail =
                slash == std::string::npos ? controlName : controlName.substr(slash + 1);
            if (tail == candidate)
                return true;
        }
        return false;
    };
    std::string candidate = base;
    for (int suffix = 2; inUse(candidate); ++suffix)
        candidate = base + std::to_string(suffix);
    return candidate;
}

void MidiKeyboardSegment::addMappingFactory(MappingFactory* factory, bool autoNaming) {
    if (factory == nullptr)
        return;
    const juce::ScopedLock sl(factoriesLock_);
    if (std::find(factories_.begin(), factories_.end(), factory) != factories_.end())
        return;
    if (autoNaming)
        factory->setName(autoName(factory));
    factories_.push_back(factory);
    if (splitter_.bypassState() == MappingFactory::Bypassed)
        factory->setBypassed(true);
    splitter_.addFactory(factory);
    ++factoriesChangeCounter_;
}

void MidiKeyboardSegment::removeMappingFactory(MappingFactory* factory) {
    MappingFactory* removed = nullptr;
    {
        const juce::ScopedLock sl(factoriesLock_);
        const auto found = std::find(factories_.begin(), factories_.end(), factory);
        if (found != factories_.end()) {
            // Off the splitter first: its write lock waits until no key
            // thread is inside the factory.
            splitter_.removeFactory(factory);
            removed = factory;
            factories_.erase(found);
        }
        ++factoriesChangeCounter_;
    }
    deleteFactory(keyboard_, removed);
}

void MidiKeyboardSegment::removeAllMappingFactories() {
    std::vector<MappingFactory*> removed;
    {
        const juce::ScopedLock sl(factoriesLock_);
        splitter_.removeAllFactories();
        removed.swap(factories_);
        ++factoriesChangeCounter_;
    }
    for (MappingFactory* factory : removed)
        deleteFactory(keyboard_, factory);
}

int MidiKeyboardSegment::indexOfMappingFactory(MappingFactory* factory) const {
    const juce::ScopedLock sl(factoriesLock_);
    const auto found = std::find(factories_.begin(), factories_.end(), factory);
    return found == factories_.end() ? -1 : static_cast<int>(found - factories_.begin());
}

std::vector<MappingFactory*> MidiKeyboardSegment::mappingFactories() const {
    const juce::ScopedLock sl(factoriesLock_);
    return factories_;
}

// --- Presets -------------------------------------------------------------------

std::unique_ptr<juce::XmlElement> MidiKeyboardSegment::getPreset() {
    auto segment = std::make_unique<juce::XmlElement>("Segment");
    juce::XmlElement* properties = segment->createNewChildElement("Properties");
    const auto add = [properties](const char* name, const juce::String& value) {
        juce::XmlElement* entry = properties->createNewChildElement("VALUE");
        entry->setAttribute("name", name);
        entry->setAttribute("val", value);
    };
    const auto flag = [](bool b) { return juce::String(b ? 1 : 0); };

    add("outputPort", juce::String(outputPort()));
    add("mode", juce::String(mode()));
    add("channelMask", juce::String(channelMask()));
    add("noteMin", juce::String(noteMin()));
    add("noteMax", juce::String(noteMax()));
    add("outputChannelLowest", juce::String(outputChannelLowest()));
    add("outputTransposition", juce::String(outputTransposition()));
    add("damperPedalEnabled", flag(damperPedalEnabled()));
    add("usesKeyboardChannelPressure", flag(usesKeyboardChannelPressure()));
    add("usesKeyboardPitchWheel", flag(usesKeyboardPitchWheel()));
    add("usesKeyboardModWheel", flag(usesKeyboardModWheel()));
    add("usesKeyboardMidiControllers", flag(usesKeyboardMidiControllers()));
    PresetValues::addFloat(*properties, "pitchWheelRange", pitchWheelRange(),
                           kDefaultPitchWheelRange);
    add("retransmitMaxPolyphony", juce::String(polyphony()));
    add("useVoiceStealing", flag(voiceStealingEnabled()));

    const juce::ScopedLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        if (juce::XmlElement* element = factory->getPreset())
            segment->addChildElement(element);
    return segment;
}

bool MidiKeyboardSegment::loadPreset(const juce::XmlElement& element) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    removeAllMappingFactories();

    const juce::XmlElement* properties = element.getChildByName("Properties");
    if (properties == nullptr)
        return false;

    for (const char* key : kPresetKeys) {
        const juce::XmlElement* entry = findValue(*properties, key);
        if (entry == nullptr)
            return false;
        const juce::String text = entry->getStringAttribute("val");
        const int value = text.getIntValue();
        const std::string name(key);
        if (name == "outputPort") {
            setOutputPort(value);
        } else if (name == "mode") {
            if (value == ModePassThrough)
                setModePassThrough();
            else if (value == ModeMonophonic)
                setModeMonophonic();
            else if (value == ModePolyphonic)
                setModePolyphonic();
            else
                setModeOff();
        } else if (name == "channelMask") {
            setChannelMask(value);
        } else if (name == "noteMin") {
            noteMin_.store(std::clamp(value, 0, 127));
        } else if (name == "noteMax") {
            noteMax_.store(std::clamp(value, 0, 127));
        } else if (name == "outputChannelLowest") {
            setOutputChannelLowest(value);
        } else if (name == "outputTransposition") {
            setOutputTransposition(value);
        } else if (name == "damperPedalEnabled") {
            setDamperPedalEnabled(value != 0);
        } else if (name == "usesKeyboardChannelPressure") {
            setUsesKeyboardChannelPressure(value != 0);
        } else if (name == "usesKeyboardPitchWheel") {
            setUsesKeyboardPitchWheel(value != 0);
        } else if (name == "usesKeyboardModWheel") {
            setUsesKeyboardModWheel(value != 0);
        } else if (name == "usesKeyboardMidiControllers") {
            setUsesKeyboardMidiControllers(value != 0);
        } else if (name == "pitchWheelRange") {
            setPitchWheelRange(PresetValues::finiteFloat(text, kDefaultPitchWheelRange));
        } else if (name == "retransmitMaxPolyphony") {
            maxPolyphony_.store(std::clamp(value, 0, 16));
        } else if (name == "useVoiceStealing") {
            setVoiceStealingEnabled(value != 0);
        }
    }

    for (const auto* child : element.getChildWithTagNameIterator("MappingFactory")) {
        if (!child->hasAttribute("type"))
            return false;
        const int typeIndex = mappingTypeIndex(child->getStringAttribute("type").toStdString());
        if (typeIndex < 0)
            continue;
        MappingFactory* factory = createMappingFactory(typeIndex);
        if (factory == nullptr)
            continue;
        if (!factory->loadPreset(child)) {
            delete factory;
            return false;
        }
        addMappingFactory(factory, false);
    }

    if (mode() == ModePolyphonic)
        setPolyphony(polyphony());
    return true;
}

// --- Control commands -----------------------------------------------------------

OscMessage* MidiKeyboardSegment::handleMappingCommand(const std::string& rest, const char* types,
                                                      int numValues, lo_arg** values,
                                                      lo_message message) {
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == rest.size() - 1)
        return nullptr;
    const std::string shortName = rest.substr(0, slash);
    const std::string command = rest.substr(slash);

    const auto findTarget = [this, &shortName]() -> MappingFactory* {
        for (MappingFactory* factory : factories_)
            if (factory->getShortName() == shortName)
                return factory;
        return nullptr;
    };

    if (command == "/delete") {
        MappingFactory* target;
        {
            const juce::ScopedLock sl(factoriesLock_);
            target = findTarget();
        }
        if (target == nullptr)
            return nullptr;
        removeMappingFactory(target);
        return resultReply(0);
    }

    // The lock stays held while the factory handles the command, so it
    // cannot be deleted meanwhile.
    const juce::ScopedLock sl(factoriesLock_);
    MappingFactory* const target = findTarget();
    if (target == nullptr)
        return nullptr;
    OscMessage* reply =
        target->handleControlMessage(command.c_str(), types, numValues, values, message);
    if (reply != nullptr && reply->path() != "/result")
        reply->setPath("/mapping/" + shortName + reply->path());
    return reply;
}

OscMessage* MidiKeyboardSegment::handleControlMessage(const char* path, const char* types,
                                                      int numValues, lo_arg** values,
                                                      lo_message message) {
    if (path == nullptr)
        return nullptr;
    if (types == nullptr)
        types = "";
    const std::string command(path);
    // A setting of the zone or of one of its factories given a number that is
    // not finite fails and changes nothing.
    if (!oscArgsAreFinite(types, numValues, values))
        return resultReply(1);

    if (command == "/add-mapping") {
        if (!hasTypes(types, numValues, "i"))
            return nullptr;
        MappingFactory* factory = createMappingFactory(oscArgInt32(values[0]));
        if (factory == nullptr)
            return resultReply(1);
        if (hasTypes(types, numValues, "is")) {
            factory->setName(oscArgString(values[1]));
            addMappingFactory(factory, false);
        } else {
            addMappingFactory(factory, true);
        }
        return resultReply(0);
    }

    if (command == "/list-mappings") {
        lo_message reply = lo_message_new();
        if (reply == nullptr)
            return nullptr;
        const std::vector<MappingFactory*> factories = mappingFactories();
        lo_message_add_int32(reply, static_cast<std::int32_t>(factories.size()));
        for (MappingFactory* factory : factories)
            lo_message_add_string(reply, factory->getShortName().c_str());
        return new OscMessage("/list-mappings/result", reply);
    }

    if (startsWith(command, "/mapping/"))
        return handleMappingCommand(command.substr(std::strlen("/mapping/")), types, numValues,
                                    values, message);

    if (command == "/set-range") {
        if (!hasTypes(types, numValues, "ii"))
            return nullptr;
        const int a = oscArgInt32(values[0]);
        const int b = oscArgInt32(values[1]);
        if (a < 0 || a > 127 || b < 0 || b > 127)
            return resultReply(1);
        setNoteRange(std::min(a, b), std::max(a, b));
        return resultReply(0);
    }

    if (command == "/set-transpose") {
        if (!hasTypes(types, numValues, "i"))
            return nullptr;
        const int semitones = oscArgInt32(values[0]);
        if (semitones < -48 || semitones > 48)
            return resultReply(1);
        setOutputTransposition(semitones);
        return resultReply(0);
    }

    if (command == "/set-transpose-octave-up") {
        setOutputTransposition(std::min(outputTransposition() + 12, 48));
        return resultReply(0);
    }

    if (command == "/set-transpose-octave-down") {
        setOutputTransposition(std::max(outputTransposition() - 12, -48));
        return resultReply(0);
    }

    if (command == "/set-controller-pass") {
        if (!hasTypes(types, numValues, "iiii"))
            return nullptr;
        setUsesKeyboardChannelPressure(oscArgInt32(values[0]) != 0);
        setUsesKeyboardPitchWheel(oscArgInt32(values[1]) != 0);
        setUsesKeyboardModWheel(oscArgInt32(values[2]) != 0);
        setUsesKeyboardMidiControllers(oscArgInt32(values[3]) != 0);
        return resultReply(0);
    }

    if (command == "/set-pitchwheel-range") {
        if (hasTypes(types, numValues, "i"))
            setPitchWheelRange(static_cast<float>(oscArgInt32(values[0])));
        else if (hasTypes(types, numValues, "f"))
            setPitchWheelRange(oscArgFloat32(values[0]));
        else
            return nullptr;
        return resultReply(0);
    }

    if (command == "/send-pitchwheel-range") {
        sendPitchWheelRange();
        return resultReply(0);
    }

    if (command == "/set-midi-mode") {
        if (!hasTypes(types, numValues, "s"))
            return nullptr;
        const std::string modeName(oscArgString(values[0]));
        if (modeName == "off")
            setModeOff();
        else if (startsWith(modeName, "pass"))
            setModePassThrough();
        else if (startsWith(modeName, "mono"))
            setModeMonophonic();
        else if (startsWith(modeName, "poly"))
            setModePolyphonic();
        else
            return resultReply(1);
        return resultReply(0);
    }

    if (command == "/set-midi-stealing") {
        if (!hasTypes(types, numValues, "i"))
            return nullptr;
        setVoiceStealingEnabled(oscArgInt32(values[0]) != 0);
        return resultReply(0);
    }

    if (command == "/set-midi-channels") {
        if (!hasTypes(types, numValues, "ii"))
            return nullptr;
        const int a = oscArgInt32(values[0]);
        const int b = oscArgInt32(values[1]);
        if (a < 1 || a > 16 || b < 1 || b > 16)
            return resultReply(1);
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        setOutputChannelLowest(std::min(a, b) - 1);
        setPolyphony(std::max(a, b) - std::min(a, b) + 1);
        return resultReply(0);
    }

    return nullptr;
}
