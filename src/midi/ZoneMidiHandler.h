#pragma once

#include "midi/MidiBytes.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <lo/lo.h>

class MidiKeyboardSegment;

// A zone's handling of the messages it plays: the keyboard's MIDI messages
// the input controller routes to it, turned into MIDI for its output in the
// zone's mode (passthrough, monophonic, polyphonic or MPE) with its stored
// keyboard controllers retransmitted; and the notes that arrive as OSC (a
// polyphonic zone's "/midi/noteon" from its keys, the touches' "/sonatiles/on"
// and "/sonatiles/off" in standalone mode). Works on the zone it is made for,
// under keyDataLock; allocates nothing.
class ZoneMidiHandler {
public:
    explicit ZoneMidiHandler(MidiKeyboardSegment& zone) : zone_(zone) {}

    // A message from a MIDI input (or the touches' source), under
    // keyDataLock, which it takes. MIDI input thread, or the sensor thread
    // in standalone mode.
    void handle(const void* source, const juce::MidiMessage& message) const;
    // The zone's OSC note messages (see MidiKeyboardSegment::handleMessage);
    // false for any other. Sender's thread.
    bool handleNoteMessage(const char* path, const char* types, int numValues,
                           lo_arg** values) const;

private:
    // keyDataLock held.
    void handleLocked(const MidiBytes& bytes, const juce::MidiMessage& message) const;
    void retransmit(int index, const MidiBytes& bytes, const juce::MidiMessage& message) const;
    void handlePassThrough(const MidiBytes& bytes, const juce::MidiMessage& message) const;
    void handleMonophonic(const MidiBytes& bytes) const;
    void handlePolyphonic(const MidiBytes& bytes) const;

    MidiKeyboardSegment& zone_;
};
