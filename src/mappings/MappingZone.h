#pragma once

#include "keyboard/KeyZone.h"

class OscMidiConverter;

// What a zone offers the mapping factories it owns, their mappings and the
// OSC-to-MIDI converters it shares among them: its number and note range,
// the values it stores from the keyboard, its converters and a way to play
// notes that end with the zone's own. MidiKeyboardSegment implements it. The
// keyboard hub knows zones only by its KeyZone part (the note range): it keys
// each zone's factory by the zone and asks it which notes it covers.
//
// It lives here, with the mappings and the converter, below the zone:
// mappings see their zone only through it, so neither the mapping types nor
// the converter depend on the zone's class, and the zone can build mapping
// types (through the mapping-type registry) without an include circle.
//
// Each method says which threads call it; none of them waits for the message
// thread.
class MappingZone : public KeyZone {
public:
    ~MappingZone() override = default;

    // Controller indices past the 128 MIDI controllers.
    static constexpr int kPitchWheel = 128;
    static constexpr int kChannelPressure = 129;
    static constexpr int kPolyAftertouch = 130;
    static constexpr int kNumControllers = 131;

    // The zone number: the router's key for the zone's output. Any thread.
    virtual int outputPort() const = 0;
    // The inclusive note range and respondsToNote(): see KeyZone.
    // Semitones added to every note number the zone sends. Any thread.
    virtual int outputTransposition() const = 0;
    // The pitch wheel's range in semitones. Any thread.
    virtual float pitchWheelRange() const = 0;
    // The stored keyboard value of a controller 0-130 (0 outside). Any thread.
    virtual int controllerValue(int index) const = 0;
    // Whether the stored keyboard values are added to the controllers each
    // note's channel gets (false where the zone sends them once, on a channel
    // of their own). Any thread.
    virtual bool addsKeyboardValuesToNotes() const = 0;

    // The zone's converter for a controller, created on first use and shared
    // by reference count; each acquire is matched by one release. Message,
    // OSC or key thread (the factory's).
    virtual OscMidiConverter* acquireConverter(int controller) = 0;
    virtual void releaseConverter(int controller) = 0;

    // A mapping's own notes (channel 0-15 and note as sent), ended by the
    // changes that end the zone's notes, and each exactly once; see
    // MidiKeyboardSegment. Any thread.
    virtual void startMappingNote(int channel, int note, int velocity) = 0;
    virtual void endMappingNote(int channel, int note, bool asNoteOn) = 0;
    // Strikes the key's own sounding note again where it went (velocity 0
    // ends it). Sensor, MIDI or mapping scheduler thread.
    virtual void restrikeKeyNote(int channel, int note, int velocity) = 0;
};
