/*
 * Plays notes into one keyboard zone whose output is captured, deletes the zone through its
 * controller, and checks that the deletion adds a note-off for exactly the notes still sounding.
 * Each test takes the length of the captured output just before the deletion, so what lies past
 * that index is what the deletion sent. The output port must be enabled before the first note is
 * played. The zone pointer dangles once the segment is removed, so the tests clear it straight
 * away.
 */
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"

#include "WaitUntil.h"
#include "midi/CapturingMidiPorts.h"
#include "midi/SoundingNotes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Bytes = CapturingMidiPorts::Bytes;

using sounding_notes::isNoteOff;
using sounding_notes::isNoteOn;
using sounding_notes::Note;
using sounding_notes::soundingAfter;

namespace {

// Channels are 1-16 here but 0-15 in the captured bytes, so noteOn(2, 64) is expected back as
// Note{1, 64}. The velocity must not be 0, which would read as a note-off.
juce::MidiMessage noteOn(int channel, int note, int velocity = 100) {
    return juce::MidiMessage::noteOn(channel, note, juce::uint8(velocity));
}
juce::MidiMessage noteOff(int channel, int note) {
    return juce::MidiMessage::noteOff(channel, note, juce::uint8(0));
}
juce::MidiMessage controlChange(int channel, int number, int value) {
    return juce::MidiMessage::controllerEvent(channel, number, value);
}

// Keeps order and duplicates, so a note released twice appears twice and fails the comparison with
// the expected list. Reading m[1] needs no size check because isNoteOff accepts only three-byte
// messages.
std::vector<Note> noteOffsIn(const std::vector<Bytes>& messages) {
    std::vector<Note> notes;
    for (const Bytes& m : messages)
        if (isNoteOff(m))
            notes.emplace_back(m[0] & 0x0F, m[1]);
    return notes;
}

// One zone of a controller, on router zone 0, whose output is device 0.
class ZoneDeletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Polyphonic allocation and the monophonic order need the hub's clock.
        ASSERT_TRUE(test_support::waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
        controller.setMidiOutputRouter(&router);
        // Connects router zone 0 to device 0, the device that sent() reads.
        ASSERT_TRUE(router.enablePort(0, 0));
        zone = controller.addSegment(0);
        // The damper is seen only when the keyboard's controllers are used.
        zone->setUsesKeyboardMidiControllers(true);
    }

    // Goes straight to the zone with no source input, so the controller's own handling of incoming
    // MIDI plays no part.
    void play(const juce::MidiMessage& message) { zone->handleMidiMessage(nullptr, message); }
    std::vector<Bytes> sent() const { return ports.sent(0); }

    // The order matters: the router and controller are built on the keyboard and ports, so these
    // come first and are destroyed last.
    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    MidiInputController controller{keyboard, ports};
    MidiKeyboardSegment* zone = nullptr;
};

struct DeletionCase {
    const char* name;
    int mode;
    int transposition;     // while the notes go out
    // Written as sent: channel from 0, transposition already applied. With a transposition of -12,
    // note 60 on channel 1 is listed as {0, 48}.
    std::vector<Note> off; // the note-offs the deletion must send
};

class ZoneDeletionModes : public ZoneDeletionTest,
                          public ::testing::WithParamInterface<DeletionCase> {};

// Leaves three notes sounding and two already ended, one before the damper and one under it, so a
// zone that releases too much fails as surely as one that releases too little.
TEST_P(ZoneDeletionModes, SendsOneNoteOffPerSoundingNote) {
    const DeletionCase& c = GetParam();
    switch (c.mode) {
    case MidiKeyboardSegment::ModePassThrough:
        zone->setModePassThrough();
        break;
    case MidiKeyboardSegment::ModeMonophonic:
        zone->setModeMonophonic();
        break;
    default:
        zone->setModePolyphonic();
        // Five notes are struck in all, so with eight voices none has to give way to another.
        zone->setPolyphony(8);
        break;
    }
    zone->setOutputTransposition(c.transposition);

    play(noteOn(1, 72)); // released before the deletion: already off
    play(noteOff(1, 72));
    play(noteOn(1, 60));
    play(noteOn(2, 64));
    play(controlChange(1, 64, 127));
    play(noteOn(1, 67)); // released under the damper
    play(noteOff(1, 67));
    play(noteOn(1, 62)); // held under the damper
    // A later transposition must not change the note-offs of notes already out.
    zone->setOutputTransposition(c.transposition + 7);

    // Taken after the second transposition, so the slice below holds nothing but the deletion's
    // own messages.
    const std::size_t before = sent().size();
    // Checks the expected list against the output first: if the notes went out differently, the
    // test stops here instead of blaming the deletion.
    ASSERT_THAT(soundingAfter(sent()), UnorderedElementsAreArray(c.off));

    ASSERT_TRUE(controller.removeSegment(zone));
    zone = nullptr;

    const std::vector<Bytes> all = sent();
    const std::vector<Bytes> deletion(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_THAT(noteOffsIn(deletion), UnorderedElementsAreArray(c.off));
    // The list above looks at note-offs alone; equal counts rule out any other message beside
    // them.
    EXPECT_EQ(deletion.size(), c.off.size()) << "only note-offs go out at deletion";
    EXPECT_THAT(soundingAfter(all), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ZoneDeletionModes,
    ::testing::Values(
        // The input channel and note, transposed.
        DeletionCase{
            "PassThrough", MidiKeyboardSegment::ModePassThrough, 0, {{0, 60}, {1, 64}, {0, 62}}},
        DeletionCase{"PassThroughTransposed",
                     MidiKeyboardSegment::ModePassThrough,
                     -12,
                     {{0, 48}, {1, 52}, {0, 50}}},
        DeletionCase{
            "Monophonic", MidiKeyboardSegment::ModeMonophonic, 3, {{0, 63}, {1, 67}, {0, 65}}},
        // One channel per note, lowest free first; the damper-held 67 keeps
        // channel 2 but its note-off is already out.
        DeletionCase{
            "Polyphonic", MidiKeyboardSegment::ModePolyphonic, 0, {{0, 60}, {1, 64}, {3, 62}}},
        // Note numbers past 127 go out in 7 bits; so do their note-offs.
        DeletionCase{"PolyphonicTransposedPastTheTop",
                     MidiKeyboardSegment::ModePolyphonic,
                     48,
                     {{0, (60 + 48) & 0x7F}, {1, (64 + 48) & 0x7F}, {3, (62 + 48) & 0x7F}}}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) { return info.param.name; });

// Starts one note in each of three modes and deletes the zone in a mode that need not match them.
// The note-offs must therefore follow the channel and number each note went out with, not the
// current mode.
TEST_F(ZoneDeletionTest, ModeChangesSendNothingAndDeletionStillReleases) {
    zone->setModePolyphonic();
    zone->setPolyphony(4);
    play(noteOn(1, 60));
    zone->setModeMonophonic();
    play(noteOn(3, 50));
    zone->setModePassThrough();
    play(noteOn(2, 70));
    const std::size_t before = sent().size();
    zone->setModePolyphonic();
    zone->setModeOff();
    zone->setModeMonophonic();
    EXPECT_EQ(sent().size(), before) << "a mode change sends nothing";

    ASSERT_TRUE(controller.removeSegment(zone));
    zone = nullptr;
    const std::vector<Bytes> all = sent();
    const std::vector<Bytes> deletion(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_THAT(noteOffsIn(deletion),
                UnorderedElementsAreArray({Note{0, 60}, Note{2, 50}, Note{1, 70}}));
    EXPECT_THAT(soundingAfter(all), IsEmpty());
}

// Notes can also end without a note-off of their own. Controller 123 on channel 1 ends note 60 and
// the reset ends 62 and 64, which leaves only 66 to release. soundingAfter is not used here
// because it knows only note-offs and would still count the silenced notes.
TEST_F(ZoneDeletionTest, NotesSilencedOtherwiseAreNotReleasedAgain) {
    zone->setModePassThrough();
    play(noteOn(1, 60));
    play(noteOn(2, 62));
    play(controlChange(1, 123, 0)); // all notes off on channel 1 goes out
    play(noteOn(3, 64));
    play(juce::MidiMessage(0xFF)); // a reset goes out and silences everything
    play(noteOn(4, 66));
    const std::size_t before = sent().size();

    // Deletes through the call that clears every segment, where the other tests remove a single
    // one.
    controller.removeAllSegments();
    zone = nullptr;
    const std::vector<Bytes> all = sent();
    const std::vector<Bytes> deletion(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_THAT(noteOffsIn(deletion), UnorderedElementsAreArray({Note{3, 66}}));
}

TEST_F(ZoneDeletionTest, QuietZoneSendsNothing) {
    zone->setModePolyphonic();
    zone->setPolyphony(2);
    play(noteOn(1, 60));
    play(noteOff(1, 60));
    // Both the note and its release are already counted, so an equal size afterwards means no
    // message of any kind was added.
    const std::size_t before = sent().size();
    ASSERT_TRUE(controller.removeSegment(zone));
    zone = nullptr;
    EXPECT_EQ(sent().size(), before);
}

} // namespace
