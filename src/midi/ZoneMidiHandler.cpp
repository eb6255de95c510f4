/*
 * Plays one incoming message at a time for a zone: handle takes the key data lock and notes the
 * source, handleLocked updates note times and stored controller values, and what is left goes to
 * the handler of the current mode. Controllers, channel pressure and pitch wheel end in retransmit
 * and do not reach a mode handler, except controllers 120 and 123. In the polyphonic modes a new
 * note takes two steps: the handler asks for a voice, and the note starts when its "/midi/noteon"
 * comes back through handleNoteMessage.
 */
#include "midi/ZoneMidiHandler.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactorySplitter.h"
#include "mappings/OscMidiConverter.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ZoneOscCommands.h"
#include "osc/OscArgumentReaders.h"

#include <cstring>

void ZoneMidiHandler::handle(const void* source, const juce::MidiMessage& message) const {
    const MidiBytes bytes(message);
    if (bytes.size < 1)
        return;

    const PianoKeyboard::KeyDataScope sl(zone_.keyboard_);
    // A standalone note may arrive while a message is being handled.
    const void* const outerSource = zone_.currentSource_;
    // startNote is given this source with each note. Putting the outer one back afterwards lets
    // the rest of an interrupted message start its notes under its own source.
    zone_.currentSource_ = source;
    handleLocked(bytes, message);
    zone_.currentSource_ = outerSource;
}

void ZoneMidiHandler::handleLocked(const MidiBytes& bytes, const juce::MidiMessage& message) const {
    const Timestamp now = zone_.keyboard_.currentTimestamp();
    const int currentMode = zone_.mode();
    // Read before the new value is stored below, so a pedal message can be compared with the state
    // it changes: a stored 100 followed by a 0 is a release, a stored 0 followed by a 0 is not.
    const bool damperDown = zone_.controllerValue(64) >= 64;

    if (bytes.isNoteOn()) {
        zone_.voices_.setNoteOnTime(bytes.data1(), now);
    } else if (bytes.isNoteOff()) {
        // With channel allocation on and an enabled damper pedal down, the note keeps its start
        // time after the key is let go.
        if (!(zone_.allocatesChannels() && zone_.damperPedalEnabled() && damperDown))
            zone_.voices_.setNoteOnTime(bytes.data1(), 0.0);
    } else if (bytes.isController() && (bytes.data1() == 123 || bytes.data1() == 120)) {
        zone_.voices_.clearNoteOnTimes();
    }

    // Controllers 120 and 123 end notes rather than carry a value, so they skip this block and go
    // on to the mode handlers.
    if (bytes.isController() && bytes.data1() != 123 && bytes.data1() != 120) {
        const int controller = bytes.data1();
        const int value = bytes.data2();
        if (controller == 64 && value < 64 && damperDown && zone_.damperPedalEnabled())
            zone_.voices_.damperRelease();
        // Controller 1 obeys the mod wheel switch alone, the others the general controller switch.
        // A value that is switched off is neither stored nor sent.
        if ((controller == 1 && zone_.usesKeyboardModWheel()) ||
            (controller != 1 && zone_.usesKeyboardMidiControllers())) {
            zone_.controllerValues_[static_cast<std::size_t>(controller)].store(value);
            retransmit(controller, bytes, message);
        }
        // Returning here even when nothing was sent keeps passthrough mode from forwarding a
        // controller that is switched off, or one already retransmitted.
        return;
    }
    if (bytes.isChannelPressure()) {
        if (zone_.usesKeyboardChannelPressure()) {
            zone_.controllerValues_[MidiKeyboardSegment::kChannelPressure].store(bytes.data1());
            retransmit(MidiKeyboardSegment::kChannelPressure, bytes, message);
        }
        return;
    }
    if (bytes.isPitchWheel()) {
        if (zone_.usesKeyboardPitchWheel()) {
            zone_.controllerValues_[MidiKeyboardSegment::kPitchWheel].store(
                bytes.pitchWheelValue());
            retransmit(MidiKeyboardSegment::kPitchWheel, bytes, message);
        }
        return;
    }

    // Left by now are notes, poly aftertouch, controllers 120 and 123 and messages such as program
    // changes or a system reset.
    switch (currentMode) {
    case MidiKeyboardSegment::ModePassThrough:
        handlePassThrough(bytes, message);
        break;
    case MidiKeyboardSegment::ModeMonophonic:
        handleMonophonic(bytes);
        break;
    case MidiKeyboardSegment::ModePolyphonic:
    case MidiKeyboardSegment::ModeMpe:
        handlePolyphonic(bytes);
        break;
    default:
        // A key struck before the zone was turned off still ends, and with
        // it the mappings (and the notes they play) that its note keeps.
        if (bytes.isNoteOff() && zone_.holdsNote(bytes.data1(), bytes.channel() - 1))
            if (PianoKey* key = zone_.keyboard_.key(bytes.data1()))
                key->midiNoteOff(&zone_, zone_.keyboard_.currentTimestamp());
        break;
    }
    // Notes this key sounded before a change of mode, channels or polyphony
    // end with it too.
    if (bytes.isNoteOff())
        zone_.notes_.endNotesOfKey(zone_.router_.load(), bytes.data1(), bytes.channel() - 1);
}

// Sends a stored keyboard value on as the zone's retransmission mode for that index says. The
// index is a controller number or one of the kChannelPressure and kPitchWheel slots. Where a
// converter exists for it, the own-channel and all-channels modes send through the converter
// instead of forwarding the message.
void ZoneMidiHandler::retransmit(int index, const MidiBytes& bytes,
                                 const juce::MidiMessage& message) const {
    MidiOutputRouter* const router = zone_.router_.load();
    if (router == nullptr)
        return;
    const int retransmitMode = zone_.retransmissionModes_[static_cast<std::size_t>(index)];
    if (retransmitMode == MidiKeyboardSegment::RetransmitNone)
        return;

    const int port = zone_.outputPort();
    // The converter stays while the value goes out through it.
    zone_.converters_.withConverter(index, [&](OscMidiConverter* conv) {
        if (retransmitMode == MidiKeyboardSegment::RetransmitOwnChannel) {
            if (conv != nullptr)
                conv->sendValue(bytes.channel() - 1, -1, true);
            else
                router->sendMessage(port, message);
        } else if (retransmitMode == MidiKeyboardSegment::RetransmitManagerChannel) {
            // Zone-wide: once, on the MPE zone's manager channel.
            juce::MidiMessage copy(message);
            // A message without a channel has channel 0 and goes out as it is. The layout counts
            // channels from 0 and JUCE from 1, so an upper zone's manager 15 is set as 16.
            if (bytes.channel() != 0)
                copy.setChannel(zone_.mpeLayout().managerChannel() + 1);
            router->sendMessage(port, copy);
        } else if (retransmitMode == MidiKeyboardSegment::RetransmitAllChannels) {
            const int lowest = zone_.outputChannelLowest();
            const int count = zone_.outputChannelCount();
            // With lowest 1 and count 3 this covers channels 1, 2 and 3, which are 2, 3 and 4 in
            // JUCE's numbering.
            for (int channel = lowest; channel < lowest + count; ++channel) {
                if (conv != nullptr) {
                    conv->sendValue(channel, -1, true);
                } else {
                    // A fresh copy for each channel, since setChannel changes the message and the
                    // original is const.
                    juce::MidiMessage copy(message);
                    if (bytes.channel() != 0)
                        copy.setChannel((channel & 0x0F) + 1);
                    router->sendMessage(port, copy);
                }
            }
        }
    });
}

// Keeps the incoming channel for the output. Notes go through notes_, so that their end and their
// aftertouch can be matched to what was sent at their start; other messages are forwarded
// unchanged.
void ZoneMidiHandler::handlePassThrough(const MidiBytes& bytes,
                                        const juce::MidiMessage& message) const {
    MidiOutputRouter* const router = zone_.router_.load();
    const int port = zone_.outputPort();
    const int channel = bytes.channel() - 1;
    const int note = bytes.data1();

    if (bytes.isNoteOn()) {
        if (PianoKey* key = zone_.keyboard_.key(note))
            key->midiNoteOn(&zone_, bytes.data2(), channel, zone_.keyboard_.currentTimestamp());
        zone_.notes_.startNote(router, channel, note, bytes.data2(), channel, zone_.currentSource_);
    } else if (bytes.isNoteOff()) {
        if (PianoKey* key = zone_.keyboard_.key(note))
            key->midiNoteOff(&zone_, zone_.keyboard_.currentTimestamp());
        zone_.notes_.endNote(router, channel, note, 0);
    } else if (bytes.isPolyAftertouch()) {
        // Aftertouch has to name the note that was sent, which is looked up because it can differ
        // from the key's number.
        if (router != nullptr)
            router->sendAftertouch(port, channel, zone_.notes_.sentNoteFor(channel, note),
                                   bytes.data2());
    } else if (router != nullptr) {
        router->sendMessage(port, message);
        // All notes off, all sound off and a system reset silence the output.
        if (bytes.isController() && (bytes.data1() == 123 || bytes.data1() == 120))
            zone_.notes_.forget(channel);
        else if (bytes.status() == 0xFF)
            zone_.notes_.forget(-1);
    }
}

// Lets one key's mappings act at a time. A note-on mutes all mappings before it unmutes its own,
// so the order matters: muting last would silence the new note's mapping too.
void ZoneMidiHandler::handleMonophonic(const MidiBytes& bytes) const {
    MidiOutputRouter* const router = zone_.router_.load();
    const int channel = bytes.channel() - 1;
    const int note = bytes.data1();

    if (bytes.isNoteOn()) {
        zone_.splitter_.muteAllMappings();
        zone_.notes_.startNote(router, channel, note, bytes.data2(), channel, zone_.currentSource_);
        if (PianoKey* key = zone_.keyboard_.key(note))
            key->midiNoteOn(&zone_, bytes.data2(), channel, zone_.keyboard_.currentTimestamp());
        zone_.splitter_.unmuteMapping(note, true);
    } else if (bytes.isNoteOff()) {
        if (PianoKey* key = zone_.keyboard_.key(note))
            key->midiNoteOff(&zone_, zone_.keyboard_.currentTimestamp());
        // handleLocked has already updated the note times for this release. If a key is still
        // held, its mapping is unmuted again; a negative result means there is none, and nothing
        // is unmuted.
        const int newest = zone_.voices_.newestHeldNote();
        if (newest >= 0)
            zone_.splitter_.unmuteMapping(newest, true);
        zone_.notes_.endNote(router, channel, note, bytes.data2());
    }
}

// Output channels come from the voices, not from the incoming message: a key that arrives on
// channel 1 may sound on another channel, and its aftertouch has to follow it there.
void ZoneMidiHandler::handlePolyphonic(const MidiBytes& bytes) const {
    MidiOutputRouter* const router = zone_.router_.load();
    const int port = zone_.outputPort();
    const int note = bytes.data1();

    if (bytes.status() == 0xFF) {
        zone_.resetAllocation();
        if (router != nullptr) {
            router->sendMessage(port, juce::MidiMessage(0xFF));
            zone_.notes_.forget(-1);
        }
    } else if (bytes.isNoteOn()) {
        // A second note-on for a note that still has its channel starts again on that channel at
        // once, without asking for another voice.
        if (zone_.voices_.holdsChannel(note)) {
            zone_.notes_.startNote(router, zone_.voices_.channelForNote(note), note, bytes.data2(),
                                   -1, zone_.currentSource_);
            return;
        }
        // Nothing is sent to the output by this handler yet. The note starts in handleNoteMessage,
        // once the "/midi/noteon" this zone is waiting for arrives with the channel.
        zone_.voices_.allocateNote(note, bytes.data2());
    } else if (bytes.isNoteOff()) {
        zone_.voices_.releaseNote(note, false);
    } else if (bytes.isController() && (bytes.data1() == 123 || bytes.data1() == 120)) {
        zone_.resetAllocation();
    } else if (bytes.isPolyAftertouch()) {
        // A negative channel means the note has no voice, and its aftertouch is dropped.
        const int channel = zone_.voices_.channelForNote(note);
        if (channel >= 0 && router != nullptr)
            router->sendAftertouch(port, channel, zone_.notes_.sentNoteFor(channel, note),
                                   bytes.data2());
    }
}

// Returns true only when the message led to a note being started or ended here. A wrong type
// string, a note outside 0-127 or a zone in an unsuitable mode gives false and changes nothing.
bool ZoneMidiHandler::handleNoteMessage(const char* path, const char* types, int numValues,
                                        lo_arg** values) const {
    if (path == nullptr)
        return false;

    if (std::strcmp(path, "/midi/noteon") == 0) {
        if (!zone_.allocatesChannels() || !ZoneOscCommands::hasTypes(types, numValues, "iii"))
            return false;
        // The arguments are note, channel and velocity, in that order; the channel counts from 0.
        const int note = oscArgInt32(values[0]);
        if (note < 0 || note > 127 || !zone_.respondsToNote(note))
            return false;
        // Only the note this zone allocated: another zone over the same keys
        // announces its own notes through the same key.
        const int channel = oscArgInt32(values[1]);
        if (!zone_.voices_.takeAwaitedNoteOn(note, channel))
            return false;
        zone_.notes_.startNote(zone_.router_.load(), channel, note, oscArgInt32(values[2]), -1,
                               zone_.currentSource_);
        return true;
    }

    const bool on = std::strcmp(path, "/sonatiles/on") == 0;
    const bool off = std::strcmp(path, "/sonatiles/off") == 0;
    if ((on || off) && zone_.isStandalone() && ZoneOscCommands::hasTypes(types, numValues, "i")) {
        const int note = oscArgInt32(values[0]);
        if (note < 0 || note > 127)
            return false;
        // A touch's release still ends what its touch started after the
        // zone's range has moved away from the key, as a keyboard's note-off
        // does (touches play on channel 1).
        const PianoKeyboard::KeyDataScope sl(zone_.keyboard_);
        // The key data lock is held from this test through the call to handle, which takes it
        // again, so the range and the held notes cannot change in between. Channel 0 here is the
        // channel 1 of the messages below.
        if (!zone_.respondsToNote(note) && !(off && zone_.holdsNote(note, 0)))
            return false;
        // A touch carries no velocity, so notes start at a fixed 64. The uint8 casts choose JUCE's
        // 0-127 overloads; a float would be read as 0 to 1.
        if (on)
            handle(&MidiKeyboardSegment::kStandaloneSource,
                   juce::MidiMessage::noteOn(1, note, juce::uint8(64)));
        else
            handle(&MidiKeyboardSegment::kStandaloneSource,
                   juce::MidiMessage::noteOff(1, note, juce::uint8(0)));
        return true;
    }
    return false;
}
