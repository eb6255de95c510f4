#pragma once

#include "WaitUntil.h"

// A keyboard, a polyphonic zone with its MIDI output captured, and helpers
// that play touches and notes into it the way the sensor and MIDI threads do.
// Used by the tests of the mapping types that send values through the zone's
// converters (control, vibrato, pitch bend).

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

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace continuous_mapping_test {

constexpr int kGenerousTimeoutMs = 10000;

using test_support::waitUntil;

// A frame with the given vertical positions (one per touch), sizes and
// horizontal position.
inline KeyTouchFrame frameOf(std::vector<float> positions, float horizontal = -1.0f,
                             std::vector<float> sizes = {}) {
    sizes.resize(positions.size(), 0.5f);
    return KeyTouchFrame(static_cast<int>(positions.size()), positions.data(), sizes.data(),
                         horizontal, true);
}

// Records every value sent on one path ("if": note, value) with the clock
// time of its arrival. An optional probe, called on the sender's thread while
// the value is being sent, adds two numbers of its own to each record.
class ValueRecorder : public OscHandler {
public:
    struct Record {
        int note;
        float value;
        double time;
        int probedInt;
        float probedFloat;
    };
    using Probe = std::function<std::pair<int, float>()>;

    ValueRecorder(PianoKeyboard& keyboard, const std::string& path, Probe probe = nullptr)
        : keyboard_(keyboard), probe_(std::move(probe)) {
        setDispatcher(&keyboard);
        subscribe(path);
    }
    ~ValueRecorder() override {
        unsubscribeAll();
        keyboard_.dispatchMessage("", "", 0, nullptr); // let a delivery in progress end
        setDispatcher(nullptr);
    }

    bool handleMessage(const char*, const char* types, int numValues, lo_arg** values,
                       void*) override {
        if (numValues < 2 || std::strncmp(types, "if", 2) != 0)
            return false;
        const std::pair<int, float> probed = probe_ ? probe_() : std::pair<int, float>(0, 0.0f);
        const Record record{oscArgInt32(values[0]), oscArgFloat32(values[1]),
                            keyboard_.currentTimestamp(), probed.first, probed.second};
        const std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(record);
        return false;
    }

    std::vector<Record> records() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return records_;
    }
    std::vector<float> values() const {
        std::vector<float> result;
        for (const Record& record : records())
            result.push_back(record.value);
        return result;
    }
    std::size_t count() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return records_.size();
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(mutex_);
        records_.clear();
    }

private:
    PianoKeyboard& keyboard_;
    Probe probe_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// One polyphonic zone (number 0, all notes, pitch-wheel range 2) whose output
// goes to capturing port 0.
class ZoneHarness {
public:
    ZoneHarness() {
        router_.enablePort(0, 0);
        zone_ = std::make_unique<MidiKeyboardSegment>(keyboard_);
        zone_->setOutputPort(0);
        zone_->setMidiOutputRouter(&router_);
        zone_->setModePolyphonic();
        zone_->setPolyphony(8);
    }
    ~ZoneHarness() {
        zone_.reset();
        router_.disableAllPorts();
    }

    PianoKeyboard& keyboard() { return keyboard_; }
    MidiKeyboardSegment& zone() { return *zone_; }
    CapturingMidiPorts& ports() { return ports_; }

    // Takes ownership; the zone names the factory after its type.
    template <class Factory> Factory* addFactory() {
        auto* factory = new Factory(keyboard_, *zone_);
        zone_->addMappingFactory(factory, true);
        return factory;
    }

    // As the sensor thread does, with the key-data lock held.
    void touch(int note, KeyTouchFrame frame, double timestamp = -1.0) {
        if (timestamp < 0.0)
            timestamp = keyboard_.currentTimestamp();
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        keyboard_.key(note)->touchInsertFrame(frame, timestamp);
    }
    // Inserts the frame with timestamp t once the clock has reached t, so the
    // frames of a gesture carry exact, evenly spaced times while the mapping
    // sees them arrive in real time.
    void touchAt(int note, KeyTouchFrame frame, double t) {
        while (keyboard_.currentTimestamp() < t)
            juce::Thread::sleep(1);
        touch(note, frame, t);
    }
    void touchOff(int note) {
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        keyboard_.key(note)->touchOff(keyboard_.currentTimestamp());
    }

    // As the MIDI input controller does.
    void noteOn(int note, int velocity = 100) {
        zone_->handleMidiMessage(nullptr,
                                 juce::MidiMessage::noteOn(1, note, juce::uint8(velocity)));
    }
    void noteOff(int note) {
        zone_->handleMidiMessage(nullptr, juce::MidiMessage::noteOff(1, note, juce::uint8(0)));
    }

    std::vector<CapturingMidiPorts::Bytes> sent() const { return ports_.sent(0); }
    void clearSent() { ports_.clearSent(); }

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

private:
    PianoKeyboard keyboard_;
    CapturingMidiPorts ports_;
    MidiOutputRouter router_{ports_};
    std::unique_ptr<MidiKeyboardSegment> zone_;
};

} // namespace continuous_mapping_test

namespace continuous_mapping_test {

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

} // namespace continuous_mapping_test
