// Timed re-runs of the seven mapping types: a mapping whose output can no
// longer change with time alone (no fade, no scoop, no timeout pending)
// stops asking the scheduler for re-runs, so a key that is only rested on
// costs nothing between frames.

#include "keyboard/MappingScheduler.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingTestSupport.h"
#include "mappings/MappingTypeRegistry.h"
#include "mappings/ZoneRig.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using zone_rig::ZoneRig;

constexpr int kNote = 62;

struct RestingKeyCase {
    const char* name;
    bool noteOn; // whether the key's note sounds while the finger rests
};
std::ostream& operator<<(std::ostream& out, const RestingKeyCase& c) {
    return out << c.name;
}

class RestingKeyTest : public ::testing::TestWithParam<RestingKeyCase> {};

TEST_P(RestingKeyTest, EveryMappingTypeStopsRerunningOnceNothingChanges) {
    for (int type = 0; type < MappingTypeRegistry::kNumTypes; ++type) {
        SCOPED_TRACE(MappingTypeRegistry::presetName(type));
        ZoneRig rig;
        MappingScheduler& scheduler = rig.keyboard.mappingScheduler();
        ASSERT_TRUE(mapping_test::waitUntil([&] { return rig.keyboard.currentTimestamp() > 0.0; }));
        MappingFactory* factory = MappingTypeRegistry::createFactory(type, rig.keyboard, *rig.zone);
        ASSERT_NE(factory, nullptr);
        rig.zone->addMappingFactory(factory, true);

        // A finger rests on the key, unmoving, for a few frames.
        if (GetParam().noteOn) {
            rig.touch(kNote, {0.4f}, rig.keyboard.currentTimestamp());
            rig.noteOn(kNote);
        }
        for (int frame = 0; frame < 5; ++frame) {
            rig.touch(kNote, {0.4f}, rig.keyboard.currentTimestamp());
            juce::Thread::sleep(2);
        }
        ASSERT_EQ(factory->activeMappingNotes().size(), 1u);

        // Once the runs the frames asked for are done the scheduler sleeps
        // until the next frame: a mapping still asking for re-runs would
        // wake it about every 5.5 ms.
        mapping_test::Probe probe;
        mapping_test::TestMapping marker(rig.keyboard, probe, "marker");
        ASSERT_TRUE(mapping_test::drain(scheduler, marker, probe));
        ASSERT_TRUE(mapping_test::waitUntil(
            [&] { return MappingSchedulerTestAccess::sleeping(scheduler); }));
        const std::uint64_t wakeUps = MappingSchedulerTestAccess::wakeUps(scheduler);
        juce::Thread::sleep(100);
        EXPECT_EQ(MappingSchedulerTestAccess::wakeUps(scheduler), wakeUps);
        EXPECT_EQ(MappingSchedulerTestAccess::timedQueueSize(scheduler), 0u);

        if (GetParam().noteOn)
            rig.noteOff(kNote);
        rig.touchOff(kNote);
        EXPECT_TRUE(rig.waitForNoMappings(*factory));
        ASSERT_TRUE(mapping_test::drain(scheduler, marker, probe)); // marker unregistered
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RestingKeyTest,
                         ::testing::Values(RestingKeyCase{"TouchedWithoutNote", false},
                                           RestingKeyCase{"TouchedAndSounding", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
