/*
 * Exercises the mapping base class through a small recording subclass on a real PianoKeyboard.
 * Note messages sent through the keyboard reach the mapping's hooks, which write to a NoteProbe
 * owned by the fixture, while output values come back through a Capture listener. Mappings are
 * created with new and given up with deactivate(true), after which the scheduler deletes them on
 * its own thread. Checks that touch a mapping therefore have to run before finish(), whereas the
 * probe can still be read afterwards.
 */
#include "mappings/SonatileBaseMapping.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscHandler.h"

#include "mappings/MappingTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using mapping_test::waitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The key every NoteMapping here is built for. Tests use 61 as the foreign key that must not reach
// its hooks.
constexpr int kNote = 60;

// What a NoteMapping saw. Outlives the mapping.
struct NoteProbe {
    std::mutex mutex;
    std::vector<std::pair<int, int>> noteOns; // (channel, velocity)
    std::vector<int> noteOffs;                // channel
    // Raised on the scheduler thread and polled by the test thread without the mutex, hence
    // atomic.
    std::atomic<int> destroyed{0};

    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::pair<int, int>> ons() {
        const std::lock_guard<std::mutex> guard(mutex);
        return noteOns;
    }
    std::vector<int> offs() {
        const std::lock_guard<std::mutex> guard(mutex);
        return noteOffs;
    }
};

class NoteMapping : public SonatileBaseMapping {
public:
    NoteMapping(PianoKeyboard& keyboard, NoteProbe& probe, bool removeOnRequest)
        : SonatileBaseMapping(keyboard, nullptr, kNote, nullptr, nullptr, nullptr, removeOnRequest),
          probe_(probe) {}
    // This body runs before the base destructor, and it touches only the probe, which must still
    // be alive whenever the scheduler gets round to the deletion.
    ~NoteMapping() override { ++probe_.destroyed; }

    void onTrigger(TriggerSource*, Timestamp) override {}
    Timestamp process() override { return 0.0; }

    void noteOnReceived(int channel, int velocity) override {
        const std::lock_guard<std::mutex> guard(probe_.mutex);
        probe_.noteOns.emplace_back(channel, velocity);
    }
    void noteOffReceived(int channel) override {
        const std::lock_guard<std::mutex> guard(probe_.mutex);
        probe_.noteOffs.push_back(channel);
    }

    // The second argument lets the value out even while the mapping is muted; the mute test below
    // relies on this.
    void resendCurrentValue() override { sendOutputValue(lastValue_, true); }

    void send(float value) {
        // Stored before sending, so a value held back by muting is still there for
        // resendCurrentValue().
        lastValue_ = value;
        sendOutputValue(value);
    }
    using SonatileBaseMapping::setReadyForRemoval;

private:
    NoteProbe& probe_;
    float lastValue_ = 0.0f;
};

// Records what arrives on one path of the hub.
class Capture : public OscHandler {
public:
    Capture(PianoKeyboard& keyboard, const std::string& path) {
        setDispatcher(&keyboard);
        subscribe(path);
    }
    bool handleMessage(const char*, const char* types, int numValues, lo_arg** values,
                       void*) override {
        // Count and types are checked before any value is read. A message of another shape is
        // recorded as (-1, 0.0f), so it fails the comparison in the test instead of going
        // unnoticed.
        if (numValues == 2 && std::strcmp(types, "if") == 0)
            received.emplace_back(oscArgInt32(values[0]), oscArgFloat32(values[1]));
        else
            received.emplace_back(-1, 0.0f);
        return false;
    }
    std::vector<std::pair<int, float>> received; // sender's thread is the test's
};

// One note message with its arguments, in the types it names.
struct NoteMessage {
    const char* path;
    // Decides how many of a, b and c are sent. With "i" only a goes out, and b and c stay 0
    // unused.
    const char* types; // "", "i", "ii", "iii" or "fii"
    int a = 0, b = 0, c = 0;
};

// Each type string needs its own call because the number and types of the arguments passed must
// agree with it. FAIL() only returns from this helper; the calling test is marked failed but runs
// on.
void send(PianoKeyboard& keyboard, const NoteMessage& m) {
    const std::string types = m.types;
    if (types.empty())
        keyboard.sendMessage(m.path, "");
    else if (types == "i")
        keyboard.sendMessage(m.path, "i", m.a);
    else if (types == "ii")
        keyboard.sendMessage(m.path, "ii", m.a, m.b);
    else if (types == "iii")
        keyboard.sendMessage(m.path, "iii", m.a, m.b, m.c);
    else if (types == "fii")
        keyboard.sendMessage(m.path, "fii", static_cast<double>(m.a), m.b, m.c);
    else
        FAIL() << "unsupported types " << types;
}

NoteMessage on(int note, int channel, int velocity) {
    return {"/midi/noteon", "iii", note, channel, velocity};
}
NoteMessage off(int note, int channel) {
    return {"/midi/noteoff", "ii", note, channel};
}

class SonatileBaseMappingTest : public ::testing::Test {
protected:
    // Deactivates (the scheduler deletes it) and waits for the destruction.
    void finish(NoteMapping* mapping) {
        // The pointer must not be used after this call, since the scheduler may delete the mapping
        // at any moment.
        mapping->deactivate(true);
        // Expects exactly one destruction per test, so a test that creates several mappings has to
        // wait on its own count.
        ASSERT_TRUE(waitUntil([this] { return probe.destroyed.load() == 1; }));
    }

    // Members are destroyed in reverse order of declaration; swapping these two would let a late
    // NoteMapping destructor write to a dead probe.
    NoteProbe probe; // outlives the keyboard, which may delete pending mappings
    PianoKeyboard keyboard;
};

// --- Note tracking ----------------------------------------------------------

struct NoteCase {
    // Becomes part of the test's name, so it must be unique in its table and made of letters,
    // digits or underscores.
    const char* name;
    std::vector<NoteMessage> messages;
    std::vector<std::pair<int, int>> expectedOns;
    std::vector<int> expectedOffs;
    // Kept apart from the expected hook calls because the two can differ: a note-on carrying only
    // the note number turns the note on without calling noteOnReceived().
    bool noteIsOnAfter;
};

class SonatileBaseMappingNoteTest : public SonatileBaseMappingTest,
                                    public ::testing::WithParamInterface<NoteCase> {};

TEST_P(SonatileBaseMappingNoteTest, FollowsTheKeysNoteMessages) {
    const NoteCase& c = GetParam();
    auto* mapping = new NoteMapping(keyboard, probe, true);
    mapping->activate();
    for (const NoteMessage& m : c.messages)
        send(keyboard, m);
    // No waiting is needed, as messages are delivered on the sending thread before send() returns.
    EXPECT_EQ(probe.ons(), c.expectedOns);
    EXPECT_EQ(probe.offs(), c.expectedOffs);
    EXPECT_EQ(mapping->midiNoteIsOn(), c.noteIsOnAfter);
    finish(mapping);
}

// The on/off state needs only an integer note number, while the hooks need the full argument list.
// In AgainAfterOff, (3, 100) is reported, the note-off on channel 3 clears the state, and so (5,
// 20) is reported too; in SecondNoteOnIgnored there is no note-off between, so channel 4 never
// shows up.
INSTANTIATE_TEST_SUITE_P(
    SonatileBaseMapping, SonatileBaseMappingNoteTest,
    ::testing::Values(
        NoteCase{"OnAndOff", {on(kNote, 3, 100), off(kNote, 3)}, {{3, 100}}, {3}, false},
        NoteCase{"OtherNoteIgnored", {on(61, 3, 100)}, {}, {}, false},
        NoteCase{"OtherNoteOffIgnored", {on(kNote, 3, 100), off(61, 3)}, {{3, 100}}, {}, true},
        NoteCase{
            "SecondNoteOnIgnored", {on(kNote, 3, 100), on(kNote, 4, 90)}, {{3, 100}}, {}, true},
        NoteCase{"OnWithOnlyTheNote", {{"/midi/noteon", "i", kNote}}, {}, {}, true},
        NoteCase{"OnWithoutVelocity", {{"/midi/noteon", "ii", kNote, 3}}, {}, {}, true},
        NoteCase{"OffWithOnlyTheNote",
                 {on(kNote, 3, 100), {"/midi/noteoff", "i", kNote}},
                 {{3, 100}},
                 {},
                 false},
        NoteCase{"OffWhileOffIgnored", {off(kNote, 3)}, {}, {}, false},
        NoteCase{"NoArgumentsIgnored", {{"/midi/noteon", ""}}, {}, {}, false},
        NoteCase{"FloatNoteNumberIgnored", {{"/midi/noteon", "fii", kNote, 3, 100}}, {}, {}, false},
        NoteCase{"AgainAfterOff",
                 {on(kNote, 3, 100), off(kNote, 3), on(kNote, 5, 20)},
                 {{3, 100}, {5, 20}},
                 {3},
                 true}),
    [](const ::testing::TestParamInfo<NoteCase>& info) { return std::string(info.param.name); });

TEST_F(SonatileBaseMappingTest, ResetStateForgetsTheNoteAndTheInterval) {
    auto* mapping = new NoteMapping(keyboard, probe, true);
    mapping->activate();
    mapping->setRunInterval(0.1);
    send(keyboard, on(kNote, 0, 1));
    // Without this check the test could pass merely because the note had never been on.
    ASSERT_TRUE(mapping->midiNoteIsOn());
    mapping->resetState();
    EXPECT_FALSE(mapping->midiNoteIsOn());
    EXPECT_EQ(mapping->runInterval(), Mapping::kDefaultRunInterval);
    finish(mapping);
}

TEST_F(SonatileBaseMappingTest, NoMessagesReachADeactivatedMapping) {
    auto* mapping = new NoteMapping(keyboard, probe, true);
    mapping->activate();
    send(keyboard, on(kNote, 1, 10));
    finish(mapping);
    // Delivering to the deleted mapping would be a use after free.
    send(keyboard, off(kNote, 1));
    send(keyboard, on(kNote, 2, 20));
    // The note-on for channel 2 would appear here as a second pair if it had still been delivered.
    EXPECT_THAT(probe.ons(), ElementsAre(std::make_pair(1, 10)));
    EXPECT_THAT(probe.offs(), IsEmpty());
}

// A listener that holds every delivery of its path for a moment, so that the
// walk over the listeners after it is still in progress when others act.
class SlowListener : public OscHandler {
public:
    SlowListener(PianoKeyboard& keyboard, const std::string& path) {
        setDispatcher(&keyboard);
        subscribe(path);
    }
    bool handleMessage(const char*, const char*, int, lo_arg**, void*) override {
        // Widens the window in which a deletion can collide with a delivery in progress.
        juce::Thread::sleep(1);
        return false;
    }
};

// Note messages for another key keep arriving on another thread while
// mappings are removed and deleted on the scheduler thread: a deletion must
// wait for a delivery that is still walking the listeners (ASan reports a use
// after free otherwise).
TEST_F(SonatileBaseMappingTest, DeletionWaitsForDeliveriesOnOtherThreads) {
    SlowListener slow(keyboard, "/midi/noteon"); // ahead of every mapping
    // Puts the slow listener in the table before the first mapping is added, which keeps it ahead
    // of them all.
    keyboard.applyPendingChanges();
    std::atomic<bool> stop{false};
    // Sends key 61 only, so the walk passes the mappings without ever calling their hooks; the
    // final check on the probe depends on that.
    std::thread sender([&] {
        while (!stop.load())
            send(keyboard, on(61, 0, 1));
    });
    constexpr int kMappings = 100;
    for (int i = 0; i < kMappings; ++i) {
        auto* mapping = new NoteMapping(keyboard, probe, true);
        mapping->activate();
        keyboard.applyPendingChanges(); // in the listener table from now on
        // Does not wait for the deletion, so removals pile up while the sender keeps delivering.
        mapping->deactivate(true);
    }
    // EXPECT rather than ASSERT: an early return would skip the join below, and destroying a
    // joinable std::thread ends the program.
    EXPECT_TRUE(waitUntil([this] { return probe.destroyed.load() == kMappings; }));
    stop = true;
    sender.join();
    EXPECT_THAT(probe.ons(), IsEmpty());
}

// --- Removal hand-shake -------------------------------------------------------

struct RemovalCase {
    const char* name;
    bool removeOnRequest;
    bool noteOn;
    bool noteOff;
    bool expectedAnswer;
};

class SonatileBaseMappingRemovalTest : public SonatileBaseMappingTest,
                                       public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(SonatileBaseMappingRemovalTest, RequestRemovalAnswersReadiness) {
    const RemovalCase& c = GetParam();
    auto* mapping = new NoteMapping(keyboard, probe, c.removeOnRequest);
    mapping->activate();
    EXPECT_FALSE(mapping->removalRequested());
    if (c.noteOn)
        send(keyboard, on(kNote, 0, 64));
    if (c.noteOff)
        send(keyboard, off(kNote, 0));
    EXPECT_EQ(mapping->requestRemoval(), c.expectedAnswer);
    // The request is remembered even when the answer was false.
    EXPECT_TRUE(mapping->removalRequested());
    // The mapping itself declares its work done.
    mapping->setReadyForRemoval(true);
    // Asking again is allowed and reflects the new state: DelayedWhileNoteOn answers false first
    // and true here.
    EXPECT_TRUE(mapping->requestRemoval());
    finish(mapping);
}

INSTANTIATE_TEST_SUITE_P(
    SonatileBaseMapping, SonatileBaseMappingRemovalTest,
    ::testing::Values(RemovalCase{"RemoveOnRequestNoNote", true, false, false, true},
                      RemovalCase{"RemoveOnRequestAfterNote", true, true, true, true},
                      RemovalCase{"DelayedNoNote", false, false, false, true},
                      RemovalCase{"DelayedWhileNoteOn", false, true, false, false},
                      // The note-off does not make it ready; only the mapping does.
                      RemovalCase{"DelayedAfterNoteOff", false, true, true, false}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// Without a factory (or before removal was requested) completeRemoval has
// nothing to do and must not crash.
TEST_F(SonatileBaseMappingTest, CompleteRemovalWithoutFactoryDoesNothing) {
    auto* mapping = new NoteMapping(keyboard, probe, false);
    mapping->activate();
    // Called before any request, then again after one, to cover both conditions.
    mapping->completeRemoval();
    mapping->requestRemoval();
    mapping->completeRemoval();
    // Still engaged, so completeRemoval() has not detached the mapping and finish() has to do it.
    EXPECT_TRUE(mapping->isEngaged());
    finish(mapping);
}

// --- Output -------------------------------------------------------------------

TEST_F(SonatileBaseMappingTest, SendsOnItsOutputPathUnlessMuted) {
    Capture capture(keyboard, "/out");
    auto* mapping = new NoteMapping(keyboard, probe, true);
    mapping->send(0.5f); // no path yet: nothing is sent
    mapping->setOutputPath("/out");
    EXPECT_EQ(mapping->outputPath(), "/out");
    mapping->activate();
    mapping->send(0.25f);
    mapping->mute();
    // Held back by the mute, but kept as the last value.
    mapping->send(0.75f);
    mapping->unmute(true); // resends 0.75 once, although still muted then
    mapping->send(1.0f);
    // Of the five values, 0.5 had no path and is lost, 0.25 passes, 0.75 arrives only through the
    // resend, and 1.0 passes after unmuting. Each message carries the note number first. These
    // floats are exact in binary, so comparing for equality is sound.
    EXPECT_THAT(capture.received,
                ElementsAre(std::make_pair(kNote, 0.25f), std::make_pair(kNote, 0.75f),
                            std::make_pair(kNote, 1.0f)));
    finish(mapping);
}

} // namespace
