// An MPE zone's output, played by real touches through real mappings, into
// an MPE receiver written elsewhere: the framework's MPEInstrument, which
// learns the zone layout only from what the zone sends (MPEZoneLayout's own
// reading of the configuration message and the pitch bend ranges).

#include "mappings/ZoneRig.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

using namespace zone_rig;

namespace {

// Feeds the zone's output, as far as it has come, to the receiver.
class Receiver {
public:
    explicit Receiver(ZoneRig& rig) : rig_(rig) {}

    void catchUp() {
        const auto sent = rig_.sent();
        for (; fed_ < sent.size(); ++fed_) {
            const auto& bytes = sent[fed_];
            instrument.processNextMidiEvent(
                juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size())));
        }
    }
    // Feeds until the condition holds on the receiver's state.
    bool waitFor(const std::function<bool()>& condition) {
        return waitUntil(
            [&] {
                catchUp();
                return condition();
            },
            kGenerousTimeoutMs);
    }
    // The note playing a key, invalid when none does.
    juce::MPENote note(int noteNumber) {
        for (int i = 0; i < instrument.getNumPlayingNotes(); ++i)
            if (instrument.getNote(i).initialNote == noteNumber)
                return instrument.getNote(i);
        return {};
    }

    juce::MPEInstrument instrument;

private:
    ZoneRig& rig_;
    std::size_t fed_ = 0;
};

// The last value a mapping sent for a note, NaN before its first.
float lastValue(const MessageRecorder& recorder, int note) {
    float value = std::nanf("");
    for (const Recorded& message : recorder.messages())
        if (message.note() == note)
            value = message.value();
    return value;
}

// Where the mappings of the zone's defaults and a pitch bend mapping send.
std::string controlPathOf(MidiKeyboardSegment& zone, int controller) {
    for (MappingFactory* factory : zone.mappingFactories()) {
        const int index = factory->settingIndex("midiControllerNumber");
        if (index >= 0 && static_cast<int>(factory->settingValue(index)) == controller)
            return factory->getControlName();
    }
    return {};
}

TEST(MpeReceiverTest, DetectsTheZoneAndFollowsEachNotesTouch) {
    ZoneRig rig;
    Receiver receiver(rig);
    EXPECT_FALSE(receiver.instrument.getZoneLayout().isActive());

    ASSERT_TRUE(rig.zone->setModeMpe());
    rig.zone->addMpeDefaultMappings();
    auto* bend = rig.addFactory<SonatilePitchBendMappingFactory>();
    ASSERT_EQ(rig.zone->mappingFactories().size(), 3u);
    const std::string timbrePath = controlPathOf(*rig.zone, 74);
    const std::string pressurePath = controlPathOf(*rig.zone, MappingZone::kChannelPressure);
    ASSERT_FALSE(timbrePath.empty());
    ASSERT_FALSE(pressurePath.empty());
    MessageRecorder bends(rig.keyboard, bend->getControlName());
    MessageRecorder timbres(rig.keyboard, timbrePath);
    MessageRecorder pressures(rig.keyboard, pressurePath);

    // The layout, from the configuration message and the ranges alone.
    receiver.catchUp();
    const juce::MPEZoneLayout layout = receiver.instrument.getZoneLayout();
    ASSERT_TRUE(layout.getLowerZone().isActive());
    EXPECT_FALSE(layout.getUpperZone().isActive());
    EXPECT_EQ(layout.getLowerZone().numMemberChannels, 8);
    EXPECT_EQ(layout.getLowerZone().perNotePitchbendRange, 48);
    EXPECT_EQ(layout.getLowerZone().masterPitchbendRange, 2);

    // Two keys struck with different touches, then slid apart.
    rig.touch(60, frameOf({0.5f}, 0.5f, {0.6f}));
    rig.noteOn(60);
    rig.touch(64, frameOf({0.5f}, 0.5f, {0.2f}));
    rig.noteOn(64);
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.instrument.getNumPlayingNotes() == 2; }));
    const juce::MPENote first = receiver.note(60);
    const juce::MPENote second = receiver.note(64);
    EXPECT_EQ(first.midiChannel, rig.zone->channelForNote(60) + 1);
    EXPECT_EQ(second.midiChannel, rig.zone->channelForNote(64) + 1);
    EXPECT_NE(first.midiChannel, second.midiChannel);
    for (const juce::MPENote& note : {first, second}) {
        EXPECT_TRUE(layout.getLowerZone().isUsingChannelAsMemberChannel(note.midiChannel));
        EXPECT_EQ(note.totalPitchbendInSemitones, 0.0);
    }

    for (const float y : {0.6f, 0.75f, 0.9f})
        rig.touch(60, frameOf({y}, 0.5f, {0.7f}));
    for (const float y : {0.4f, 0.3f, 0.2f})
        rig.touch(64, frameOf({y}, 0.5f, {0.3f}));

    // Each note's bend, timbre and pressure are what its own mappings sent,
    // in the receiver's units: semitones with the range it learned, and 7
    // bits of 0 ... 1.
    const auto follows = [&](int key) {
        const juce::MPENote note = receiver.note(key);
        const float semitones = lastValue(bends, key);
        const float timbre = lastValue(timbres, key);
        const float pressure = lastValue(pressures, key);
        return note.isValid() && !std::isnan(semitones) && !std::isnan(timbre) &&
               !std::isnan(pressure) && std::abs(semitones) > 0.2f &&
               std::abs(note.totalPitchbendInSemitones - semitones) < 0.02 &&
               std::abs(note.timbre.as7BitInt() - std::lround(timbre * 127.0f)) <= 1 &&
               std::abs(note.pressure.as7BitInt() - std::lround(pressure * 127.0f)) <= 1;
    };
    EXPECT_TRUE(receiver.waitFor([&] { return follows(60) && follows(64); }))
        << "60: bend " << receiver.note(60).totalPitchbendInSemitones << " (sent "
        << lastValue(bends, 60) << "), timbre " << receiver.note(60).timbre.as7BitInt() << " (sent "
        << lastValue(timbres, 60) << "), pressure " << receiver.note(60).pressure.as7BitInt()
        << " (sent " << lastValue(pressures, 60) << "); 64: bend "
        << receiver.note(64).totalPitchbendInSemitones << " (sent " << lastValue(bends, 64) << ")";
    // Up on one key, down on the other: each keeps its own.
    EXPECT_GT(receiver.note(60).totalPitchbendInSemitones, 0.2);
    EXPECT_LT(receiver.note(64).totalPitchbendInSemitones, -0.2);

    for (const int key : {60, 64}) {
        rig.touchOff(key);
        rig.noteOff(key);
    }
    EXPECT_TRUE(receiver.waitFor([&] { return receiver.instrument.getNumPlayingNotes() == 0; }));
}

TEST(MpeReceiverTest, ANoteOnAReusedChannelStartsWithACentredBend) {
    ZoneRig rig;
    Receiver receiver(rig);
    ASSERT_TRUE(rig.zone->setModeMpe());
    auto* bend = rig.addFactory<SonatilePitchBendMappingFactory>();
    MessageRecorder bends(rig.keyboard, bend->getControlName());
    ASSERT_TRUE(rig.zone->setPolyphony(1));
    receiver.catchUp();
    ASSERT_EQ(receiver.instrument.getZoneLayout().getLowerZone().numMemberChannels, 1);

    rig.touch(60, frameOf({0.5f}));
    rig.noteOn(60);
    for (const float y : {0.7f, 0.9f, 1.0f})
        rig.touch(60, frameOf({y}));
    ASSERT_TRUE(receiver.waitFor([&] {
        return receiver.note(60).isValid() && receiver.note(60).totalPitchbendInSemitones > 0.5;
    }));
    // Released bent: the receiver's channel keeps that bend until told
    // otherwise.
    rig.noteOff(60);
    rig.touchOff(60);
    ASSERT_TRUE(rig.waitForNoMappings(*bend));

    rig.touch(62, frameOf({0.5f}));
    rig.noteOn(62);
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.note(62).isValid(); }));
    EXPECT_EQ(receiver.note(62).midiChannel, 2);
    EXPECT_EQ(receiver.note(62).totalPitchbendInSemitones, 0.0);
    EXPECT_EQ(receiver.note(62).pitchbend, juce::MPEValue::centreValue());
    rig.touchOff(62);
    rig.noteOff(62);
}

} // namespace
