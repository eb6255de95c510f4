#pragma once

#include "WaitUntil.h"

// A real keyboard hub with one polyphonic zone (number 0, all notes,
// polyphony 8) whose MIDI output goes to capturing port 0, for driving
// mappings through real keys: touch frames go into PianoKey under the
// key-data lock, as the sensor thread sends them, and MIDI notes into the
// zone, as the MIDI input controller hands them on. A recorder of internal
// messages and a few preset helpers go with it.

#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscHandler.h"

#include "midi/CapturingMidiPorts.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zone_rig {

constexpr int kGenerousTimeoutMs = 10000;

using test_support::waitUntil;

// A frame with the given vertical positions (one per touch, at most three),
// sizes (0.5 where not given) and horizontal position.
inline KeyTouchFrame frameOf(std::vector<float> positions, float horizontal = -1.0f,
                             std::vector<float> sizes = {}) {
    sizes.resize(positions.size(), 0.5f);
    return KeyTouchFrame(static_cast<int>(positions.size()), positions.data(), sizes.data(),
                         horizontal, true);
}

// One internal message as recorded by MessageRecorder: its int and float
// arguments in order, the clock time it arrived at, and what the recorder's
// probe returned while it was being sent.
struct Recorded {
    std::string path;
    std::vector<int> ints;
    std::vector<float> floats;
    double time = 0.0;
    int probedInt = 0;
    float probedFloat = 0.0f;

    // A mapping value ("if": note, value).
    int note() const { return ints.empty() ? -1 : ints[0]; }
    float value() const { return floats.empty() ? 0.0f : floats[0]; }
};

// Records the internal messages of the given paths, on whatever thread they
// are sent. An optional probe, called on the sender's thread while the
// message is being sent, adds two numbers of its own to each record.
class MessageRecorder : public OscHandler {
public:
    using Probe = std::function<std::pair<int, float>()>;

    MessageRecorder(PianoKeyboard& keyboard, std::initializer_list<const char*> paths)
        : keyboard_(keyboard) {
        setDispatcher(&keyboard);
        for (const char* path : paths)
            subscribe(path);
    }
    // The values of one path, a factory's control path for instance.
    MessageRecorder(PianoKeyboard& keyboard, const std::string& path, Probe probe = nullptr)
        : keyboard_(keyboard), probe_(std::move(probe)) {
        setDispatcher(&keyboard);
        subscribe(path.c_str());
    }
    ~MessageRecorder() override {
        unsubscribeAll();
        keyboard_.applyPendingChanges(); // waits for a delivery in progress
        setDispatcher(nullptr);
    }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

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
        message.time = keyboard_.currentTimestamp();
        if (probe_)
            std::tie(message.probedInt, message.probedFloat) = probe_();
        const std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
        return false;
    }

    std::vector<Recorded> messages() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Recorded> messages(const std::string& path) const {
        std::vector<Recorded> result;
        for (Recorded& message : messages())
            if (message.path == path)
                result.push_back(std::move(message));
        return result;
    }
    // The value of every message recorded, in order.
    std::vector<float> values() const {
        std::vector<float> result;
        for (const Recorded& message : messages())
            result.push_back(message.value());
        return result;
    }
    std::size_t count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    PianoKeyboard& keyboard_;
    Probe probe_;
    mutable std::mutex mutex_;
    std::vector<Recorded> messages_;
};

class ZoneRig {
public:
    ZoneRig() {
        keyboard.setMidiOutput(&router);
        zone = std::make_unique<MidiKeyboardSegment>(keyboard);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(0);
        zone->setPolyphony(8);
        zone->setModePolyphonic();
        router.enablePort(0, 0);
    }
    ~ZoneRig() {
        zone.reset();
        keyboard.setMidiOutput(nullptr);
        router.disableAllPorts();
    }
    ZoneRig(const ZoneRig&) = delete;
    ZoneRig& operator=(const ZoneRig&) = delete;

    // Makes a factory of the zone and hands it over; the zone names it after
    // its type.
    template <class Factory> Factory* addFactory() {
        auto* factory = new Factory(keyboard, *zone);
        zone->addMappingFactory(factory, true);
        return factory;
    }

    // As the sensor thread does, with the key-data lock held; at the clock's
    // time unless a timestamp is given (which may lie before the clock's
    // start).
    void touch(int note, KeyTouchFrame frame, Timestamp timestamp) {
        const PianoKeyboard::KeyDataScope scope(keyboard);
        keyboard.key(note)->touchInsertFrame(frame, timestamp);
    }
    void touch(int note, const KeyTouchFrame& frame) {
        touch(note, frame, keyboard.currentTimestamp());
    }
    // One touch per position, in the middle of the key across.
    void touch(int note, std::initializer_list<float> positions, Timestamp timestamp) {
        touch(note, frameOf(positions, 0.5f), timestamp);
    }
    // Inserts the frame with timestamp t once the clock has reached t, so the
    // frames of a gesture carry exact, evenly spaced times while the mapping
    // sees them arrive in real time.
    void touchAt(int note, const KeyTouchFrame& frame, Timestamp t) {
        while (keyboard.currentTimestamp() < t)
            juce::Thread::sleep(1);
        touch(note, frame, t);
    }
    void touchOff(int note, Timestamp timestamp) {
        const PianoKeyboard::KeyDataScope scope(keyboard);
        keyboard.key(note)->touchOff(timestamp);
    }
    void touchOff(int note) { touchOff(note, keyboard.currentTimestamp()); }

    // MIDI from the keyboard on input channel 1.
    void noteOn(int note, int velocity = 100) {
        zone->handleMidiMessage(
            nullptr, juce::MidiMessage::noteOn(1, note, static_cast<juce::uint8>(velocity)));
    }
    void noteOff(int note) {
        zone->handleMidiMessage(nullptr,
                                juce::MidiMessage::noteOff(1, note, static_cast<juce::uint8>(0)));
    }

    std::vector<CapturingMidiPorts::Bytes> sent() const { return ports.sent(0); }
    void clearSent() { ports.clearSent(); }

    // The values of the pitch-wheel messages sent on a channel, in order.
    std::vector<int> pitchWheelValues(int channel) const {
        std::vector<int> result;
        for (const auto& bytes : sent())
            if (bytes.size() == 3 && bytes[0] == 0xE0 + channel)
                result.push_back(bytes[1] | (bytes[2] << 7));
        return result;
    }
    // The control changes (controller, value) sent on a channel, in order.
    std::vector<std::pair<int, int>> controlChanges(int channel) const {
        std::vector<std::pair<int, int>> result;
        for (const auto& bytes : sent())
            if (bytes.size() == 3 && bytes[0] == 0xB0 + channel)
                result.emplace_back(bytes[1], bytes[2]);
        return result;
    }

    // Waits until the factory's mappings are all gone (the scheduler deletes
    // them on its own thread).
    bool waitForNoMappings(MappingFactory& factory) {
        return waitUntil([&] { return factory.activeMappingNotes().empty(); });
    }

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

// The element without the VALUE child of the given name.
inline std::unique_ptr<juce::XmlElement> withoutValue(const juce::XmlElement& preset,
                                                      const juce::String& name) {
    auto copy = std::make_unique<juce::XmlElement>(preset);
    for (auto* child : copy->getChildWithTagNameIterator("VALUE"))
        if (child->getStringAttribute("name") == name) {
            copy->removeChildElement(child, true);
            break;
        }
    return copy;
}

// The "name" attributes of the element's VALUE children, in order.
inline std::vector<std::string> presetKeys(const juce::XmlElement& preset) {
    std::vector<std::string> keys;
    for (const auto* child : preset.getChildWithTagNameIterator("VALUE"))
        keys.push_back(child->getStringAttribute("name").toStdString());
    return keys;
}

inline const std::vector<std::string>& commonPresetKeys() {
    static const std::vector<std::string> keys = {
        "controlName",        "inputRangeMin",        "inputRangeMax", "inputRangeCenter",
        "outOfRangeBehavior", "midiControllerNumber", "bypassed",      "activeNotes"};
    return keys;
}

} // namespace zone_rig
