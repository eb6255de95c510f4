// Mappings made and removed through real keys, muted and unmuted, and
// deleted on the scheduler thread only.

#include "mappings/SonatileBaseMappingFactoryFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace base_factory_test;

namespace {

// --- Creation and removal through real keys -------------------------------------

TEST_F(SonatileBaseMappingFactoryTest, ATouchMakesAConfiguredEngagedMapping) {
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
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
    EXPECT_TRUE(destroyedReaches(1));
}

TEST_F(SonatileBaseMappingFactoryTest, ActiveNotesSelectPitchClasses) {
    factory->setActiveNotes(0x001);
    for (int note = 40; note <= 84; ++note)
        touch(note);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(48, 60, 72, 84));
    // Existing mappings stay when the mask changes.
    factory->setActiveNotes(0x002);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(48, 60, 72, 84));
    noteOn(61);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(48, 60, 61, 72, 84));
}

TEST_F(SonatileBaseMappingFactoryTest, TouchOnAKeyWithANoteMakesNoSecondMapping) {
    noteOn(60);
    Mapping* first = factory->mappingForNote(60);
    ASSERT_NE(first, nullptr);
    touch(60);
    EXPECT_EQ(factory->mappingForNote(60), first);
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
    EXPECT_EQ(probe.constructed.load(), 2);
}

TEST_F(SonatileBaseMappingFactoryTest, BypassKeepsExistingMappingsAndMakesNoNewOnes) {
    touch(60);
    factory->setBypassed(true);
    EXPECT_EQ(factory->bypassState(), MappingFactory::Bypassed);
    touch(62);
    noteOn(64);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(60));
    untouch(60);
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
    factory->setBypassed(false);
    EXPECT_EQ(factory->bypassState(), MappingFactory::NotBypassed);
    touch(66);
    EXPECT_THAT(factory->activeMappingNotes(), ElementsAre(66));
}

TEST_F(SonatileBaseMappingFactoryTest, MuteAndUnmuteActOnTheNamedMappings) {
    touch(60);
    touch(62);
    factory->muteAllMappings();
    EXPECT_TRUE(factory->mappingForNote(60)->isMuted());
    EXPECT_TRUE(factory->mappingForNote(62)->isMuted());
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
    ASSERT_TRUE(waitUntil([this] { return !probe.processThreadsCopy().empty(); }));
    untouch(60);
    std::thread other([this] { factory->removeMapping(61); });
    other.join();
    factory->removeAllMappings();
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
    touch(64);
    zone->removeMappingFactory(factory);
    factory = nullptr;
    ASSERT_TRUE(destroyedReaches(5));

    const std::set<std::thread::id> processThreads = probe.processThreadsCopy();
    ASSERT_EQ(processThreads.size(), 1u);
    const std::thread::id schedulerThread = *processThreads.begin();
    EXPECT_NE(schedulerThread, std::this_thread::get_id());
    for (const std::thread::id& id : probe.destructionThreadsCopy())
        EXPECT_EQ(id, schedulerThread);
}

TEST_F(SonatileBaseMappingFactoryTest, DelayedRemovalWaitsForTheMappingToFinish) {
    zone->removeMappingFactory(factory);
    auto* delayed = addFactory<DelayedMapping>();
    factory = nullptr;

    noteOn(60);
    touch(60);
    noteOff(60);
    untouch(60); // both ended, but the mapping has work left
    auto* mapping = static_cast<DelayedMapping*>(delayed->mappingForNote(60));
    ASSERT_NE(mapping, nullptr);
    EXPECT_TRUE(mapping->removalRequested());

    mapping->finish(); // completes its removal from the scheduler thread
    EXPECT_TRUE(destroyedReaches(1));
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
    old->requestRemoval();
    old->holdInProcess = true;
    old->finish();
    ASSERT_TRUE(waitUntil([old] { return old->inProcess.load(); }));

    // While its run is held on the scheduler thread: everything is removed
    // and the key gets a new mapping.
    delayed->removeAllMappings();
    untouch(60);
    touch(60);
    Mapping* replacement = delayed->mappingForNote(60);
    ASSERT_NE(replacement, nullptr);

    old->holdInProcess = false; // the old run now calls completeRemoval
    ASSERT_TRUE(destroyedReaches(1));
    EXPECT_EQ(delayed->mappingForNote(60), replacement);
}

TEST_F(SonatileBaseMappingFactoryTest, BadNoteNumbersAreIgnored) {
    factory->touchBegan(-1, false, false, nullptr, nullptr, nullptr);
    factory->midiNoteOn(128, false, false, nullptr, nullptr, nullptr);
    factory->touchEnded(-1, false, false, nullptr, nullptr, nullptr);
    EXPECT_THAT(factory->activeMappingNotes(), IsEmpty());
}

} // namespace
