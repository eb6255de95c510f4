/*
 * Checks the common mapping factory with real keys: when mappings are made, shared, muted and
 * removed, and how the factory handles names, converters, commands and presets. Touches and notes
 * go through the keyboard's keys to the zone and on to the factory, which constructs probe
 * mappings that report to the probe behind gProbe. The factory's own book-keeping changes within
 * the call, so tests read it at once, while mappings run and are deleted on the scheduler's thread
 * and have to be waited for. The zone owns the factories added to it, so a raw factory pointer
 * ends with removeMappingFactory. The probe must be in place before the first mapping is built and
 * must outlast the keyboard.
 */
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

using mapping_test::waitUntil;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zone_test::Command;
using zone_test::resultCode;

namespace {

// What the probe mappings of one test did. Outlives the mappings (the keyboard
// may delete pending ones when it is destroyed).
struct Probe {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    // Guards the two containers below, which the scheduler's thread fills while the test reads
    // them; the counters are atomic and need no lock.
    std::mutex mutex;
    std::set<std::thread::id> processThreads;
    std::vector<std::thread::id> destructionThreads;

    // Returns a copy so that the caller can walk through it without holding the lock.
    std::set<std::thread::id> processThreadsCopy() {
        const std::lock_guard<std::mutex> guard(mutex);
        return processThreads;
    }
    std::vector<std::thread::id> destructionThreadsCopy() {
        const std::lock_guard<std::mutex> guard(mutex);
        return destructionThreads;
    }
};

Probe* gProbe = nullptr; // set by the fixture; the mapping constructor is fixed

// A mapping that records where it runs and dies. With RemoveOnRequest false
// it delays its removal like the release angle type does, until the test asks
// it to finish.
template <bool RemoveOnRequest> class ProbeMapping : public SonatileBaseMapping {
public:
    // The parameter list has to match the call the factory template makes, which leaves no room
    // for a probe argument. RemoveOnRequest goes to the base class, where it decides whether a
    // removal request is granted at once or waits for completeRemoval.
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
        // Counted only after the thread id is stored and the lock is released: a test that has
        // seen the count reach n finds n ids in the list.
        ++gProbe->destroyed;
    }

    void onTrigger(TriggerSource*, Timestamp) override {
        // Triggers arrive on the thread that inserted the data. Only a run is queued here, so the
        // recorded work stays on the scheduler's thread.
        keyboard_.mappingScheduler().scheduleNow(this);
    }
    Timestamp process() override {
        {
            const std::lock_guard<std::mutex> guard(gProbe->mutex);
            gProbe->processThreads.insert(std::this_thread::get_id());
        }
        // Ordinary runs just note their thread; the removal steps wait until finish() has been
        // called.
        if (finishRequested.load()) {
            if (holdInProcess.load()) {
                // Tells the test that the run has got this far. While the wait below lasts the
                // scheduler's thread is occupied, so no deletion queued on it can take place.
                inProcess = true;
                waitUntil([this] { return !holdInProcess.load(); });
            }
            // The mapping has to be marked ready before completeRemoval, which ends a removal the
            // base class has been holding back.
            setReadyForRemoval(true);
            completeRemoval();
        }
        return 0.0;
    }

    // Asks the mapping to end its delayed work on its next run.
    void finish() {
        // Set before the run is queued, so that the run finds it.
        finishRequested = true;
        keyboard_.mappingScheduler().scheduleNow(this);
    }

    // Atomic, as are the next two, because the test thread and the scheduler's thread both use
    // them.
    std::atomic<bool> finishRequested{false};
    std::atomic<bool> holdInProcess{false}; // finishing run waits while set
    std::atomic<bool> inProcess{false};
    int configuredNote = -1;
    // Starts as true so that a false seen by a test can only have come from configureNewMapping.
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
        // The base class writes the common keys first, which puts "depth" last in the element. The
        // caller takes ownership of the result.
        juce::XmlElement* preset = Base::getPreset();
        Base::addPresetFloat(*preset, "depth", depth.load(), kDefaultDepth);
        return preset;
    }
    bool loadPreset(const juce::XmlElement* preset) override {
        // Goes first because it also turns away a null preset, which the lines below dereference.
        // If a common key is missing, depth keeps its value.
        if (!Base::loadPreset(preset))
            return false;
        float value = 0.0f;
        // Read into a local so that a failure leaves depth alone. A missing key makes the whole
        // load fail; the default does not stand in for it. By then the base class has already
        // applied the common keys.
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
        // Records whether the hook runs before or after activation; the order matters because a
        // mapping can run as soon as it is activated.
        mapping->engagedWhenConfigured = mapping->isEngaged();
    }
};

class SonatileBaseMappingFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // First, because mapping constructors write through this pointer.
        gProbe = &probe;
        // Output port 2 leads to device 0, which is why tests read ports.sent(0) although the zone
        // sends to port 2.
        ASSERT_TRUE(router.enablePort(kZoneNumber, 0));
        zone = std::make_unique<MidiKeyboardSegment>(keyboard);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(kZoneNumber);
        factory = addFactory<PlainMapping>();
    }
    void TearDown() override {
        // Destroys the zone with its factories while the keyboard they refer to still exists.
        zone.reset();
        // gProbe stays: the keyboard may still delete pending mappings.
    }

    // A factory on the zone (which owns it), so the keys reach it.
    template <class T> ProbeFactory<T>* addFactory() {
        auto* f = new ProbeFactory<T>(keyboard, *zone);
        zone->addMappingFactory(f, false);
        f->setName("probe");
        // The pointer is for access only. After zone->removeMappingFactory it must not be used,
        // and tests that do this set the fixture's factory to null.
        return f;
    }

    void touch(int note) {
        // The scope is held for the whole change to the key, as in the three helpers below.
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
        // Waits for the exact count, so one deletion too many that comes before the check also
        // fails the test.
        return waitUntil([this, count] { return probe.destroyed.load() == count; });
    }

    OscMessage* command(const char* path, const Command& args) {
        // Calls the factory directly, without going through the zone, so the tests see its own
        // answer.
        return factory->handleControlMessage(path, args.types(), args.count(), args.values(),
                                             args.message());
    }

    // Not zero on purpose for the paths: it is the number that appears in them as "segment2".
    static constexpr int kZoneNumber = 2;

    Probe probe; // outlives the keyboard
    // Members are destroyed in reverse order: the zone goes before the router and the keyboard,
    // and the keyboard before the probe that late destructors still write to.
    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    std::unique_ptr<MidiKeyboardSegment> zone;
    ProbeFactory<PlainMapping>* factory = nullptr; // owned by the zone
};

// --- Creation and removal through real keys -------------------------------------

TEST_F(SonatileBaseMappingFactoryTest, ATouchMakesAConfiguredEngagedMapping) {
    // The mapping is made within this call, so the factory can be asked for it without waiting.
    touch(64);
    ASSERT_THAT(factory->activeMappingNotes(), ElementsAre(64));
    auto* mapping = static_cast<PlainMapping*>(factory->mappingForNote(64));
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->noteNumber(), 64);
    EXPECT_EQ(mapping->configuredNote, 64);
    EXPECT_FALSE(mapping->engagedWhenConfigured); // configured before activation
    EXPECT_TRUE(mapping->isEngaged());
    EXPECT_EQ(mapping->outputPath(), "/sonatiles/mapping/segment2/probe");
    EXPECT_EQ(mapping->touchBuffer(), keyboard.key(64)->touchBuffer());
    EXPECT_EQ(mapping->positionTracker(), keyboard.key(64)->positionTracker());
    EXPECT_EQ(factory->mappingForNote(65), nullptr);

    untouch(64);
    // The factory forgets the mapping at once, but its deletion is left to the scheduler, hence
    // the wait on the next line.
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
    EXPECT_TRUE(destroyedReaches(1));
}

TEST_F(SonatileBaseMappingFactoryTest, ActiveNotesSelectPitchClasses) {
    // Bit n stands for notes with note % 12 == n, so 0x001 admits the multiples of 12. Between 40
    // and 84 those are 48, 60, 72 and 84.
    factory->setActiveNotes(0x001);
    for (int note = 40; note <= 84; ++note)
        touch(note);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(48, 60, 72, 84));
    // Existing mappings stay when the mask changes.
    factory->setActiveNotes(0x002);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(48, 60, 72, 84));
    // 61 % 12 = 1, which is the bit set in 0x002, so this note gets a mapping under the new mask.
    noteOn(61);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(48, 60, 61, 72, 84));
}

TEST_F(SonatileBaseMappingFactoryTest, TouchOnAKeyWithANoteMakesNoSecondMapping) {
    noteOn(60);
    Mapping* first = factory->mappingForNote(60);
    ASSERT_NE(first, nullptr);
    touch(60);
    EXPECT_EQ(factory->mappingForNote(60), first);
    // The pointer alone would not prove it, since a new mapping could be given the address of a
    // deleted one; the constructor count does.
    EXPECT_EQ(probe.constructed.load(), 1);
}

TEST_F(SonatileBaseMappingFactoryTest, MappingLastsUntilTouchAndNoteHaveBothEnded) {
    touch(60);
    noteOn(60);
    untouch(60); // the note is still on
    EXPECT_NE(factory->mappingForNote(60), nullptr);
    noteOff(60); // touch is off too now
    EXPECT_EQ(factory->mappingForNote(60), nullptr);

    // And the other way round.
    noteOn(62);
    touch(62);
    noteOff(62);
    EXPECT_NE(factory->mappingForNote(62), nullptr);
    untouch(62);
    EXPECT_EQ(factory->mappingForNote(62), nullptr);
    EXPECT_TRUE(destroyedReaches(2));
    // Two keys, two mappings: the second kind of input on a key joined the mapping already there,
    // in either order.
    EXPECT_EQ(probe.constructed.load(), 2);
}

TEST_F(SonatileBaseMappingFactoryTest, BypassKeepsExistingMappingsAndMakesNoNewOnes) {
    touch(60);
    factory->setBypassed(true);
    EXPECT_EQ(factory->bypassState(), MappingFactory::Bypassed);
    touch(62);
    noteOn(64);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(60));
    // Bypass stops only the making of mappings; one that exists still ends with its key.
    untouch(60);
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
    factory->setBypassed(false);
    EXPECT_EQ(factory->bypassState(), MappingFactory::NotBypassed);
    // Keys 62 and 64 are still held at this point, but lifting the bypass makes no mappings for
    // them: only a new event does.
    touch(66);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(66));
}

TEST_F(SonatileBaseMappingFactoryTest, MuteAndUnmuteActOnTheNamedMappings) {
    touch(60);
    touch(62);
    factory->muteAllMappings();
    EXPECT_TRUE(factory->mappingForNote(60)->isMuted());
    EXPECT_TRUE(factory->mappingForNote(62)->isMuted());
    // Unmutes one mapping without a resend and leaves the other muted, which separates the single
    // call from the one for all.
    factory->unmuteMapping(62, false);
    EXPECT_TRUE(factory->mappingForNote(60)->isMuted());
    EXPECT_FALSE(factory->mappingForNote(62)->isMuted());
    factory->muteMapping(62);
    factory->muteMapping(70); // no mapping: nothing happens
    EXPECT_TRUE(factory->mappingForNote(62)->isMuted());
    factory->unmuteAllMappings(true);
    EXPECT_FALSE(factory->mappingForNote(60)->isMuted());
    EXPECT_FALSE(factory->mappingForNote(62)->isMuted());
}

// Deletion is the scheduler thread's, whichever thread removes the mapping:
// a key release, removeAllMappings, or the factory's destruction.
TEST_F(SonatileBaseMappingFactoryTest, MappingsAreDeletedOnTheSchedulerThreadOnly) {
    touch(60);
    touch(61);
    touch(62);
    touch(63);
    // At least one run is needed to learn which thread is the scheduler's.
    ASSERT_TRUE(waitUntil([this] { return !probe.processThreadsCopy().empty(); }));
    untouch(60);
    // Joined right away: what is tested is removal from a foreign thread, not two removals at the
    // same time.
    std::thread other([this] { factory->removeMapping(61); });
    other.join();
    factory->removeAllMappings();
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
    touch(64);
    zone->removeMappingFactory(factory);
    factory = nullptr;
    // Five in all: 60 by release, 61 from the other thread, 62 and 63 by removeAllMappings, and 64
    // by the factory's destruction.
    ASSERT_TRUE(destroyedReaches(5));

    const std::set<std::thread::id> processThreads = probe.processThreadsCopy();
    ASSERT_EQ(processThreads.size(), 1u);
    const std::thread::id schedulerThread = *processThreads.begin();
    // Without this the loop below would also pass if everything ran and died on the test thread.
    EXPECT_NE(schedulerThread, std::this_thread::get_id());
    for (const std::thread::id& id : probe.destructionThreadsCopy())
        EXPECT_EQ(id, schedulerThread);
}

TEST_F(SonatileBaseMappingFactoryTest, DelayedRemovalWaitsForTheMappingToFinish) {
    // The fixture's factory is on the same zone and would make mappings for the same keys, which
    // would upset the probe's counts.
    zone->removeMappingFactory(factory);
    auto* delayed = addFactory<DelayedMapping>();
    factory = nullptr;

    noteOn(60);
    touch(60);
    noteOff(60);
    untouch(60); // both ended, but the mapping has work left
    auto* mapping = static_cast<DelayedMapping*>(delayed->mappingForNote(60));
    ASSERT_NE(mapping, nullptr);
    // The factory has asked for the removal and still keeps the mapping, since RemoveOnRequest is
    // false.
    EXPECT_TRUE(mapping->removalRequested());

    // From here the mapping can be deleted at any moment, so the pointer is not used again.
    mapping->finish(); // completes its removal from the scheduler thread
    EXPECT_TRUE(destroyedReaches(1));
    // By the time the mapping is deleted the factory must have let go of it, or a lookup would
    // return a dangling pointer.
    EXPECT_EQ(delayed->mappingForNote(60), nullptr);
}

// A delayed mapping that finishes after the factory has let go of it (all
// mappings were removed meanwhile and the key began again) must not remove
// the key's new mapping.
TEST_F(SonatileBaseMappingFactoryTest, LateCompleteRemovalLeavesANewMappingAlone) {
    zone->removeMappingFactory(factory);
    auto* delayed = addFactory<DelayedMapping>();
    factory = nullptr;

    touch(60);
    auto* old = static_cast<DelayedMapping*>(delayed->mappingForNote(60));
    ASSERT_NE(old, nullptr);
    // Asked for directly while the key is still touched, so the later completeRemoval has a
    // pending request to complete.
    old->requestRemoval();
    // Set before finish(); the other way round, the run could pass the check before the hold is in
    // place.
    old->holdInProcess = true;
    old->finish();
    ASSERT_TRUE(waitUntil([old] { return old->inProcess.load(); }));

    // While its run is held on the scheduler thread: everything is removed
    // and the key gets a new mapping.
    delayed->removeAllMappings();
    // The touch has to end first, since a key that is already touched would not begin a new one.
    untouch(60);
    touch(60);
    Mapping* replacement = delayed->mappingForNote(60);
    ASSERT_NE(replacement, nullptr);

    old->holdInProcess = false; // the old run now calls completeRemoval
    // One deletion, the old mapping's. The replacement is still in use and must not be counted.
    ASSERT_TRUE(destroyedReaches(1));
    // Both mappings belong to note 60, so completing a removal has to check which mapping is
    // asking, not just its note.
    EXPECT_EQ(delayed->mappingForNote(60), replacement);
}

TEST_F(SonatileBaseMappingFactoryTest, BadNoteNumbersAreIgnored) {
    // Notes run from 0 to 127; -1 and 128 lie just outside at either end and must not reach a
    // per-note lookup.
    factory->touchBegan(-1, false, false, nullptr, nullptr, nullptr);
    factory->midiNoteOn(128, false, false, nullptr, nullptr, nullptr);
    factory->touchEnded(-1, false, false, nullptr, nullptr, nullptr);
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
}

// --- Names ------------------------------------------------------------------

TEST_F(SonatileBaseMappingFactoryTest, SetNameBuildsTheControlPath) {
    EXPECT_EQ(factory->getShortName(), "probe");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment2/probe");

    factory->setName("");
    EXPECT_EQ(factory->getShortName(), "probe");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment2/probe");

    touch(60);
    factory->setName("other");
    // The new name replaces only the last part of the path.
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment2/other");
    // Mappings made before keep the path they were given.
    EXPECT_EQ(static_cast<PlainMapping*>(factory->mappingForNote(60))->outputPath(),
              "/sonatiles/mapping/segment2/probe");
    touch(61);
    EXPECT_EQ(static_cast<PlainMapping*>(factory->mappingForNote(61))->outputPath(),
              "/sonatiles/mapping/segment2/other");
}

TEST_F(SonatileBaseMappingFactoryTest, RenamingMovesTheConverterRegistration) {
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    OscMidiConverter* conv = zone->converter(7);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(factory->converter(), conv);
    EXPECT_TRUE(conv->hasControl("/sonatiles/mapping/segment2/probe"));
    factory->setName("renamed");
    // If the old path stayed registered, the converter would go on following values sent under a
    // name the factory no longer has.
    EXPECT_FALSE(conv->hasControl("/sonatiles/mapping/segment2/probe"));
    EXPECT_TRUE(conv->hasControl("/sonatiles/mapping/segment2/renamed"));
}

// --- Converter acquisition ---------------------------------------------------

TEST_F(SonatileBaseMappingFactoryTest, SameControllerTwiceAcquiresOnce) {
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    // The controller is the same, but the new input range and behaviour still have to be applied.
    factory->setMidiParameters(7, 0.2f, 0.8f, 0.0f, -1, -1, -1, -1, false, 3);
    EXPECT_EQ(factory->inputRangeMin(), 0.2f);
    EXPECT_EQ(factory->outOfRangeBehavior(), 3);
    ASSERT_NE(zone->converter(7), nullptr);
    // One reference: releasing it with the factory deletes the converter.
    zone->removeMappingFactory(factory);
    factory = nullptr;
    EXPECT_EQ(zone->converter(7), nullptr);
}

TEST_F(SonatileBaseMappingFactoryTest, NegativeControllerChangesNothing) {
    // The range and the 14-bit flag differ from the defaults on purpose, so anything applied in
    // spite of the bad controller number would show below.
    factory->setMidiParameters(-1, 0.3f, 0.4f, 0.0f, -1, -1, -1, -1, true, 3);
    EXPECT_EQ(factory->midiControllerNumber(), -1);
    EXPECT_EQ(factory->converter(), nullptr);
    EXPECT_EQ(factory->inputRangeMin(), 0.0f);
    EXPECT_EQ(factory->inputRangeMax(), 1.0f);
    EXPECT_FALSE(factory->uses14Bit());
}

TEST_F(SonatileBaseMappingFactoryTest, ChangingControllerReleasesTheOldConverter) {
    auto* other = addFactory<PlainMapping>();
    // The two factories will share one converter, which tells its controls apart by path, so they
    // need different names.
    other->setName("second");
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    other->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    OscMidiConverter* shared = zone->converter(7);
    ASSERT_NE(shared, nullptr);

    factory->setMidiParameters(1, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    EXPECT_EQ(factory->midiControllerNumber(), 1);
    EXPECT_EQ(factory->converter(), zone->converter(1));
    EXPECT_TRUE(zone->converter(1)->hasControl("/sonatiles/mapping/segment2/probe"));
    // The other factory still holds controller 7, which no longer hears this
    // factory's path.
    EXPECT_EQ(zone->converter(7), shared);
    EXPECT_FALSE(shared->hasControl("/sonatiles/mapping/segment2/probe"));
    EXPECT_TRUE(shared->hasControl("/sonatiles/mapping/segment2/second"));

    zone->removeMappingFactory(other);
    // The last holder's release deletes the converter. Had the first factory kept its reference
    // when it moved to controller 1, this one would still exist.
    EXPECT_EQ(zone->converter(7), nullptr);
    zone->removeMappingFactory(factory);
    factory = nullptr;
    EXPECT_EQ(zone->converter(1), nullptr);
}

TEST_F(SonatileBaseMappingFactoryTest, NoteWillBeginResetsTheNotesChannel) {
    factory->setMidiParameters(MidiKeyboardSegment::kPitchWheel, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1,
                               false, 2);
    // Clears whatever the setup sent, so that a match below can only come from the note.
    ports.clearSent();
    noteOn(60, 5);
    // 0xE5 is the pitch wheel on channel 5, and 0x00, 0x40 is its centre, 8192. Contains is used
    // because other messages may go out with the note.
    EXPECT_THAT(ports.sent(0), Contains(CapturingMidiPorts::Bytes{0xE5, 0x00, 0x40}));
}

// --- Commands ------------------------------------------------------------------

struct CommandCase {
    const char* name;
    const char* path;
    std::vector<char> types; // 'i' int 1 or 0x1FFF, 'f' float, 's' string
    int expectedResult;      // resultCode: 0 answered, -1 not answered
    bool bypassedAfter;
    int activeNotesAfter;
};

class SonatileBaseMappingFactoryCommandTest : public SonatileBaseMappingFactoryTest,
                                              public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SonatileBaseMappingFactoryCommandTest, AnswersOnlyWellFormedCommands) {
    const CommandCase& c = GetParam();
    // Neither the full mask nor empty, so a change by a command and a refusal that leaves it alone
    // can be told apart.
    factory->setActiveNotes(0x00F);
    Command args;
    const bool activeNotesCommand = std::string(c.path) == "/set-active-notes";
    for (char t : c.types) {
        if (t == 'i')
            args.i(activeNotesCommand ? 0x1FFF : 1);
        else if (t == 'f')
            args.f(1.0f);
        else
            args.s("1");
    }
    EXPECT_EQ(resultCode(command(c.path, args)), c.expectedResult);
    // Checked after refusals too: a command that is not answered must leave both settings as they
    // were.
    EXPECT_EQ(factory->isBypassed(), c.bypassedAfter);
    EXPECT_EQ(factory->activeNotes(), c.activeNotesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    SonatileBaseMappingFactory, SonatileBaseMappingFactoryCommandTest,
    ::testing::Values(
        CommandCase{"Bypass", "/set-bypass", {'i'}, 0, true, 0x00F},
        CommandCase{"BypassExtraArguments", "/set-bypass", {'i', 'f'}, 0, true, 0x00F},
        CommandCase{"BypassFloat", "/set-bypass", {'f'}, -1, false, 0x00F},
        CommandCase{"BypassMissing", "/set-bypass", {}, -1, false, 0x00F},
        CommandCase{"ActiveNotesMasked", "/set-active-notes", {'i'}, 0, false, 0xFFF},
        CommandCase{"ActiveNotesString", "/set-active-notes", {'s'}, -1, false, 0x00F},
        CommandCase{"ActiveNotesMissing", "/set-active-notes", {}, -1, false, 0x00F},
        CommandCase{"Unknown", "/set-something", {'i'}, -1, false, 0x00F}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(SonatileBaseMappingFactoryTest, BypassCommandWithZeroClearsIt) {
    factory->setBypassed(true);
    Command args;
    args.i(0);
    EXPECT_EQ(resultCode(command("/set-bypass", args)), 0);
    EXPECT_FALSE(factory->isBypassed());
    // A null path is not answered, and neither are the null values and message passed with it
    // read.
    EXPECT_EQ(factory->handleControlMessage(nullptr, "", 0, nullptr, nullptr), nullptr);
}

// --- Presets -----------------------------------------------------------------

std::vector<std::string> valueNames(const juce::XmlElement& preset) {
    std::vector<std::string> names;
    // Keeps the order of the elements in the preset, which the tests below compare as well.
    for (const auto* child : preset.getChildWithTagNameIterator("VALUE"))
        names.push_back(child->getStringAttribute("name").toStdString());
    return names;
}

TEST_F(SonatileBaseMappingFactoryTest, TemplateAloneWritesUnknownWithTheCommonKeys) {
    // The template used without a subclass, so presetTypeName and getName give their defaults. It
    // is not added to the zone and dies with the test.
    SonatileBaseMappingFactory<PlainMapping> plain(keyboard, *zone);
    std::unique_ptr<juce::XmlElement> preset(plain.getPreset());
    EXPECT_EQ(preset->getTagName(), "MappingFactory");
    EXPECT_EQ(preset->getStringAttribute("type"), "Unknown");
    EXPECT_THAT(valueNames(*preset),
                ElementsAre("controlName", "inputRangeMin", "inputRangeMax", "inputRangeCenter",
                            "outOfRangeBehavior", "midiControllerNumber", "bypassed",
                            "activeNotes"));
    const auto* controller = preset->getChildByAttribute("name", "midiControllerNumber");
    // No controller has been chosen yet.
    EXPECT_EQ(controller->getStringAttribute("val"), "-1");
    // 4095 = 0xFFF: all twelve pitch classes are on by default.
    EXPECT_EQ(preset->getChildByAttribute("name", "activeNotes")->getStringAttribute("val"),
              "4095");
    EXPECT_EQ(preset->getChildByAttribute("name", "bypassed")->getStringAttribute("val"), "0");
    EXPECT_EQ(plain.getName(), "Unknown\nMapping");
}

TEST_F(SonatileBaseMappingFactoryTest, PresetRoundTrip) {
    // The input values differ from the defaults, so a key lost in saving or loading would show.
    // The output range and 14-bit flag have no key in the preset and stay at their neutral values.
    factory->setMidiParameters(7, 0.1f, 0.9f, 0.25f, -1, -1, -1, -1, false, 3);
    factory->setBypassed(true);
    factory->setActiveNotes(0x0F0);
    factory->depth = 0.75f;
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    EXPECT_EQ(preset->getStringAttribute("type"), "Probe");
    EXPECT_THAT(valueNames(*preset),
                ElementsAre("controlName", "inputRangeMin", "inputRangeMax", "inputRangeCenter",
                            "outOfRangeBehavior", "midiControllerNumber", "bypassed", "activeNotes",
                            "depth"));
    EXPECT_EQ(preset->getChildByAttribute("name", "bypassed")->getStringAttribute("val"), "1");

    // Given to the zone on the next line, which then owns it.
    auto* loaded = new ProbeFactory<PlainMapping>(keyboard, *zone);
    zone->addMappingFactory(loaded, false);
    ASSERT_TRUE(loaded->loadPreset(preset.get()));
    std::unique_ptr<juce::XmlElement> again(loaded->getPreset());
    // With false, the order of attributes has to match too. Comparing a second save covers the
    // keys that are not checked one by one below.
    EXPECT_TRUE(again->isEquivalentTo(preset.get(), false)) << again->toString() << "\n"
                                                            << preset->toString();
    EXPECT_EQ(loaded->getShortName(), "");
    EXPECT_EQ(loaded->getControlName(), "/sonatiles/mapping/segment2/probe");
    EXPECT_EQ(loaded->inputRangeMax(), 0.9f);
    EXPECT_EQ(loaded->midiControllerNumber(), 7);
    ASSERT_NE(loaded->converter(), nullptr);
    // Loading the controller number is not enough: the factory must also acquire the zone's shared
    // converter for it.
    EXPECT_EQ(loaded->converter(), zone->converter(7));
}

TEST_F(SonatileBaseMappingFactoryTest, LoadingANewControlNameDropsTheOldRegistration) {
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    // The preset is the factory's own apart from the path, so the switch of registration can only
    // come from the changed name.
    preset->getChildByAttribute("name", "controlName")
        ->setAttribute("val", "/sonatiles/mapping/segment2/loaded");
    ASSERT_TRUE(factory->loadPreset(preset.get()));
    OscMidiConverter* conv = zone->converter(7);
    // The converter is the same before and after the load, so the old path has to be taken off it
    // explicitly.
    EXPECT_FALSE(conv->hasControl("/sonatiles/mapping/segment2/probe"));
    EXPECT_TRUE(conv->hasControl("/sonatiles/mapping/segment2/loaded"));
}

class SonatileBaseMappingFactoryMissingKeyTest : public SonatileBaseMappingFactoryTest,
                                                 public ::testing::WithParamInterface<const char*> {
};

TEST_P(SonatileBaseMappingFactoryMissingKeyTest, LoadFails) {
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    juce::XmlElement* value = preset->getChildByAttribute("name", GetParam());
    // Catches a misspelt or renamed key, which would otherwise leave the preset whole and the test
    // without meaning.
    ASSERT_NE(value, nullptr);
    // The second argument has the element deleted as well as detached.
    preset->removeChildElement(value, true);

    ProbeFactory<PlainMapping> loaded(keyboard, *zone);
    // Differs from the mask in the preset, 0xFFF, so a load that applied something before failing
    // can be noticed.
    loaded.setActiveNotes(0x123);
    EXPECT_FALSE(loaded.loadPreset(preset.get()));
    // "depth" is left out because ProbeFactory reads it after the base class has applied the
    // common keys, so the mask has already changed when the load fails.
    if (std::string(GetParam()) != "depth") {
        EXPECT_EQ(loaded.activeNotes(), 0x123); // a common key missing: nothing applied
    }
}

INSTANTIATE_TEST_SUITE_P(SonatileBaseMappingFactory, SonatileBaseMappingFactoryMissingKeyTest,
                         ::testing::Values("controlName", "inputRangeMin", "inputRangeMax",
                                           "inputRangeCenter", "outOfRangeBehavior",
                                           "midiControllerNumber", "bypassed", "activeNotes",
                                           "depth"));

TEST_F(SonatileBaseMappingFactoryTest, LoadingNothingFails) {
    // A null preset is reported as a failed load and is not dereferenced.
    EXPECT_FALSE(factory->loadPreset(nullptr));
}

} // namespace
