#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

// The first three bytes of a MIDI message, with the bytes the message does
// not have read as 0. juce::MidiMessage's accessors read the data bytes
// whatever the message's length; short or malformed input from a port must
// not be read past its end, so the routing code looks at messages through
// this record. Any thread; copies three bytes and allocates nothing.
struct MidiBytes {
    int size = 0;
    std::uint8_t bytes[3] = {0, 0, 0};

    explicit MidiBytes(const juce::MidiMessage& message) {
        size = message.getRawDataSize();
        const std::uint8_t* data = message.getRawData();
        for (int i = 0; i < 3 && i < size; ++i)
            bytes[i] = data[i];
    }

    int status() const { return size > 0 ? bytes[0] : 0; }
    // Data bytes keep their low 7 bits.
    int data1() const { return bytes[1] & 0x7F; }
    int data2() const { return bytes[2] & 0x7F; }
    // 1-16 for channel messages (status 0x80-0xEF), 0 otherwise.
    int channel() const {
        const int s = status();
        return (s >= 0x80 && s < 0xF0) ? (s & 0x0F) + 1 : 0;
    }
    int kind() const { return status() & 0xF0; }

    bool isSysEx() const { return status() == 0xF0; }
    // Note-on with a non-zero velocity.
    bool isNoteOn() const { return kind() == 0x90 && data2() != 0; }
    // 0x8n, or 0x9n with velocity 0.
    bool isNoteOff() const { return kind() == 0x80 || (kind() == 0x90 && data2() == 0); }
    bool isPolyAftertouch() const { return kind() == 0xA0; }
    bool isController() const { return kind() == 0xB0; }
    bool isChannelPressure() const { return kind() == 0xD0; }
    bool isPitchWheel() const { return kind() == 0xE0; }
    // The 14-bit value of a pitch-wheel message.
    int pitchWheelValue() const { return data1() + 128 * data2(); }
};
