#pragma once

// Where the zones' notes and controllers go, by zone number: the hub carries
// one for the mappings and the converters (the MIDI layer's output router).
// Sends, any thread. Channels are 0-15; only the low 4 bits of a channel and
// the low 7 bits of each data byte are used. A zone without output drops the
// message; sendNoteOn says whether the zone had an output to send it to.
class MidiSender {
public:
    virtual ~MidiSender() = default;

    virtual bool sendNoteOn(int zone, int channel, int note, int velocity) = 0;
    virtual void sendNoteOff(int zone, int channel, int note, int velocity) = 0;
    virtual void sendControlChange(int zone, int channel, int controller, int value) = 0;
    virtual void sendChannelPressure(int zone, int channel, int value) = 0;
    virtual void sendAftertouch(int zone, int channel, int note, int value) = 0;
    virtual void sendPitchWheel(int zone, int channel, int value) = 0;
};
