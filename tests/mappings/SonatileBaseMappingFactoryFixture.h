#pragma once

// The fixture of the common factory's tests: probe mappings that record
// where they run and die, a probe factory in the documented form, and a zone
// on a real keyboard hub whose keys reach it.

#include "mappings/SonatileBaseMappingFactory.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/OscMidiConverter.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscMessage.h"

#include "mappings/MappingTestSupport.h"
#include "midi/CapturingMidiPorts.h"
#include "midi/ZoneTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base_factory_test {

using mapping_test::waitUntil;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zone_test::Command;
using zone_test::resultCode;

// What the probe mappings of one test did. Outlives the mappings (the keyboard
// may delete pending ones when it is destroyed).
struct Probe {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    std::mutex mutex;
    std::set<std::thread::id> processThreads;
    std::vector<std::thread::id> destructionThreads;

    std::set<std::thread::id> processThreadsCopy() {
        const std::lock_guard<std::mutex> guard(mutex);
        return processThreads;
    }
    std::vector<std::thread::id> destructionThreadsCopy() {
        const std::lock_guard<std::mutex> guard(mutex);
        return destructionThreads;
    }
};

inline Probe* gProbe = nullptr; // set by the fixture; the mapping constructor is fixed

// A mapping that records where it runs and dies. With RemoveOnRequest false
// it delays its removal like the release angle type does, until the test asks
// it to finish.
template <bool RemoveOnRequest> class ProbeMapping : public SonatileBaseMapping {
public:
    ProbeMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                 Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                 KeyPositionTracker* positionTracker)
        : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                              positionTracker, RemoveOnRequest) {
        ++gProbe->constructed;
    }
    ~ProbeMapping() override {
        {
            const std::lock_guard<std::mutex> guard(gProbe->mutex);
            gProbe->destructionThreads.push_back(std::this_thread::get_id());
        }
        ++gProbe->destroyed;
    }

    void onTrigger(TriggerSource*, Timestamp) override {
        keyboard_.mappingScheduler().scheduleNow(this);
    }
    Timestamp process() override {
        {
            const std::lock_guard<std::mutex> guard(gProbe->mutex);
            gProbe->processThreads.insert(std::this_thread::get_id());
        }
        if (finishRequested.load()) {
            if (holdInProcess.load()) {
                inProcess = true;
                waitUntil([this] { return !holdInProcess.load(); });
            }
            setReadyForRemoval(true);
            completeRemoval();
        }
        return 0.0;
    }

    // Asks the mapping to end its delayed work on its next run.
    void finish() {
        finishRequested = true;
        keyboard_.mappingScheduler().scheduleNow(this);
    }

    std::atomic<bool> finishRequested{false};
    std::atomic<bool> holdInProcess{false}; // finishing run waits while set
    std::atomic<bool> inProcess{false};
    int configuredNote = -1;
    bool engagedWhenConfigured = true;
};

using PlainMapping = ProbeMapping<true>;
using DelayedMapping = ProbeMapping<false>;

// A type's factory in the documented form: its own preset key and the hook
// that configures new mappings.
template <class T> class ProbeFactory : public SonatileBaseMappingFactory<T> {
public:
    using Base = SonatileBaseMappingFactory<T>;
    ProbeFactory(PianoKeyboard& keyboard, MidiKeyboardSegment& zone) : Base(keyboard, zone) {}

    std::string getName() override { return "Probe"; }

    juce::XmlElement* getPreset() override {
        juce::XmlElement* preset = Base::getPreset();
        Base::addPresetFloat(*preset, "depth", depth.load(), kDefaultDepth);
        return preset;
    }
    bool loadPreset(const juce::XmlElement* preset) override {
        if (!Base::loadPreset(preset))
            return false;
        float value = 0.0f;
        if (!Base::readPresetFloat(*preset, "depth", kDefaultDepth, value))
            return false;
        depth = value;
        return true;
    }

    static constexpr float kDefaultDepth = 0.5f;
    std::atomic<float> depth{kDefaultDepth};

protected:
    const char* presetTypeName() const override { return "Probe"; }
    void configureNewMapping(int noteNumber, T* mapping) override {
        mapping->configuredNote = noteNumber;
        mapping->engagedWhenConfigured = mapping->isEngaged();
    }
};

class SonatileBaseMappingFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        gProbe = &probe;
        ASSERT_TRUE(router.enablePort(kZoneNumber, 0));
        zone = std::make_unique<MidiKeyboardSegment>(keyboard);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(kZoneNumber);
        factory = addFactory<PlainMapping>();
    }
    void TearDown() override {
        zone.reset();
        // gProbe stays: the keyboard may still delete pending mappings.
    }

    // A factory on the zone (which owns it), so the keys reach it.
    template <class T> ProbeFactory<T>* addFactory() {
        auto* f = new ProbeFactory<T>(keyboard, *zone);
        zone->addMappingFactory(f, false);
        f->setName("probe");
        return f;
    }

    void touch(int note) {
        const PianoKeyboard::KeyDataScope sl(keyboard);
        const float position = 0.5f, size = 0.2f;
        KeyTouchFrame frame(1, &position, &size, -1.0f, true);
        keyboard.key(note)->touchInsertFrame(frame, keyboard.currentTimestamp());
    }
    void untouch(int note) {
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(note)->touchOff(keyboard.currentTimestamp());
    }
    void noteOn(int note, int channel = 0) {
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(note)->midiNoteOn(zone.get(), 100, channel, keyboard.currentTimestamp());
    }
    void noteOff(int note) {
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(note)->midiNoteOff(zone.get(), keyboard.currentTimestamp());
    }

    bool destroyedReaches(int count) {
        return waitUntil([this, count] { return probe.destroyed.load() == count; });
    }

    OscMessage* command(const char* path, const Command& args) {
        return factory->handleControlMessage(path, args.types(), args.count(), args.values(),
                                             args.message());
    }

    static constexpr int kZoneNumber = 2;

    Probe probe; // outlives the keyboard
    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    std::unique_ptr<MidiKeyboardSegment> zone;
    ProbeFactory<PlainMapping>* factory = nullptr; // owned by the zone
};

} // namespace base_factory_test
