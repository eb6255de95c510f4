#pragma once

#include "WaitUntil.h"

// A real keyboard hub with one polyphonic zone whose MIDI output (zone
// number 0) is captured, for driving mappings through real keys: touch frames
// go into PianoKey under the key-data lock, MIDI notes into the zone.

#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscHandler.h"

#include "midi/CapturingMidiPorts.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace key_zone_test {

using test_support::waitUntil;

// One internal message as recorded by MessageRecorder.
struct Recorded {
    std::string path;
    std::vector<int> ints;
    std::vector<float> floats;
};

// Records the internal messages of the given paths, on whatever thread they
// are sent.
class MessageRecorder : public OscHandler {
public:
    MessageRecorder(PianoKeyboard& keyboard, std::initializer_list<const char*> paths)
        : keyboard_(keyboard) {
        setDispatcher(&keyboard);
        for (const char* path : paths)
            subscribe(path);
    }
    ~MessageRecorder() override {
        unsubscribeAll();
        keyboard_.applyPendingChanges(); // waits for a delivery in progress
    }

    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void*) override {
        Recorded message;
        message.path = path;
        for (int i = 0; i < numValues && types[i] != '\0'; ++i) {
            if (types[i] == 'i')
                message.ints.push_back(oscArgInt32(values[i]));
            else if (types[i] == 'f')
                message.floats.push_back(oscArgFloat32(values[i]));
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        return false;
    }

    std::vector<Recorded> messages(const std::string& path) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Recorded> result;
        for (const Recorded& message : messages_)
            if (message.path == path)
                result.push_back(message);
        return result;
    }

private:
    PianoKeyboard& keyboard_;
    mutable std::mutex mutex_;
    std::vector<Recorded> messages_;
};

class KeyZoneRig {
public:
    KeyZoneRig() {
        keyboard.setMidiOutput(&router);
        zone = std::make_unique<MidiKeyboardSegment>(keyboard);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(0);
        zone->setPolyphony(4);
        zone->setModePolyphonic();
        router.enablePort(0, 0);
    }
    ~KeyZoneRig() {
        zone.reset();
        keyboard.setMidiOutput(nullptr);
    }
    KeyZoneRig(const KeyZoneRig&) = delete;
    KeyZoneRig& operator=(const KeyZoneRig&) = delete;

    // Hands the factory to the zone, which names it after its type.
    template <class F> F* add(F* factory) {
        zone->addMappingFactory(factory, true);
        return factory;
    }

    // A frame with one touch per position (at most three).
    void touch(int note, std::initializer_list<float> positions, Timestamp timestamp) {
        std::vector<float> locs(positions);
        std::vector<float> sizes(locs.size(), 0.5f);
        KeyTouchFrame frame(static_cast<int>(locs.size()), locs.data(), sizes.data(), 0.5f, true);
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(note)->touchInsertFrame(frame, timestamp);
    }
    void touchOff(int note, Timestamp timestamp) {
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(note)->touchOff(timestamp);
    }

    // MIDI from the keyboard on input channel 1.
    void noteOn(int note, int velocity) {
        zone->handleMidiMessage(
            nullptr, juce::MidiMessage::noteOn(1, note, static_cast<juce::uint8>(velocity)));
    }
    void noteOff(int note) {
        zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOff(1, note));
    }

    std::vector<CapturingMidiPorts::Bytes> sent() const { return ports.sent(0); }
    void clearSent() { ports.clearSent(); }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    std::unique_ptr<MidiKeyboardSegment> zone;
};

// Byte lists for expectations.
using ByteList = std::vector<CapturingMidiPorts::Bytes>;
inline CapturingMidiPorts::Bytes noteOnBytes(int channel, int note, int velocity) {
    return midiBytes({0x90 | channel, note, velocity});
}
inline CapturingMidiPorts::Bytes noteOffBytes(int channel, int note, int velocity) {
    return midiBytes({0x80 | channel, note, velocity});
}

// The preset element as text, for comparing two presets in a failure message.
inline std::string presetText(const juce::XmlElement& element) {
    return element.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader())
        .toStdString();
}

} // namespace key_zone_test
