#pragma once

// The zone tests' fixture: a zone on router zone 0, whose output is device 0
// of the capturing ports, and the messages the tests play to it.

#include "midi/MidiKeyboardSegment.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/OscMidiConverter.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscMessage.h"

#include "midi/CapturingMidiPorts.h"
#include "midi/ZoneTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zone_fixture {

using namespace zone_test;
using Bytes = CapturingMidiPorts::Bytes;

inline juce::MidiMessage noteOn(int channel, int note, int velocity) {
    return juce::MidiMessage::noteOn(channel, note, juce::uint8(velocity));
}
inline juce::MidiMessage noteOff(int channel, int note, int velocity = 0) {
    return juce::MidiMessage::noteOff(channel, note, juce::uint8(velocity));
}
inline juce::MidiMessage controller(int channel, int number, int value) {
    return juce::MidiMessage::controllerEvent(channel, number, value);
}

// A zone on router zone 0, whose output is device 0 of the capturing ports.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Note-on times come from the hub's clock, which reads 0 until its
        // thread runs; stealing and the monophonic order need real times.
        ASSERT_TRUE(waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
        ASSERT_TRUE(router.enablePort(0, 0));
        zone = std::make_unique<TestZone>(keyboard, log);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(0);
        zone->setChannelMask(0xFFFF);
    }

    void play(const juce::MidiMessage& message) { zone->handleMidiMessage(nullptr, message); }
    std::vector<Bytes> sent() const { return ports.sent(0); }

    void makePolyphonic(int voices, bool stealing) {
        zone->setModePolyphonic();
        zone->setOutputChannelLowest(0);
        zone->setPolyphony(voices);
        zone->setVoiceStealingEnabled(stealing);
    }

    std::unique_ptr<OscMessage> command(const char* path, const Command& args) {
        return std::unique_ptr<OscMessage>(zone->handleControlMessage(
            path, args.types(), args.count(), args.values(), args.message()));
    }
    std::unique_ptr<OscMessage> command(const char* path) { return command(path, Command()); }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    FactoryLog log;
    std::unique_ptr<TestZone> zone;
};

} // namespace zone_fixture
