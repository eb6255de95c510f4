// The windows' way to a mapping factory's settings: the view reads and
// writes what the factory itself does, names its type as its presets do,
// and a factory removed, moved or replaced since the window took its
// place is never reached.

#include "app/MappingService.h"
#include "app/ControllerTestSupport.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingTypeRegistry.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr int kControl = 0;
// Both are type numbers for addMappingFactory. The release slot test casts the factory it gets for
// this one, so renumbering the types makes that cast throw.
constexpr int kReleaseAngle = 6;

// Offers two ways to the same factory of zone 0, so that each test can act through one and check
// through the other: the settings view, guarded by the factory counter, and the factory itself.
class MappingServiceTest : public ::testing::Test {
protected:
    // The zone's factory counter now, as a window takes it.
    int factoriesCounter(int zoneNumber = 0) {
        MainApplicationController::ZoneSnapshot snapshot;
        EXPECT_TRUE(rig->zoneSnapshot(zoneNumber, snapshot));
        return snapshot.factoriesChangeCounter;
    }
    // False means that the function was not called, because the place does not exist or the
    // counter is out of date.
    bool reach(int index, int counter, const std::function<void(MappingSettingsView&)>& fn) {
        return rig->mappings().withSettings(0, index, counter, fn);
    }
    // Takes no counter, so it reaches whatever factory stands at that place now.
    bool reachFactory(int index, const std::function<void(MappingFactory&)>& fn) {
        return rig->withMappingFactory(0, index, fn);
    }

    // Must stay above the rig: members are destroyed in reverse order, and the controller still
    // saves its preferences into this folder as it goes.
    TempFolder folder;
    ControllerRig rig{folder.path()};
};

TEST_F(MappingServiceTest, EveryTypeIsNamedAsItsPresetsNameIt) {
    for (int type = 0; type < MappingTypeRegistry::kNumTypes; ++type) {
        SCOPED_TRACE(MappingTypeRegistry::typeName(type));
        // Nothing is removed between rounds, so the factory of type n lands at place n and the
        // type doubles as the index below. The counter is read anew each round because every
        // addition outdates it.
        ASSERT_EQ(rig->addMappingFactory(0, type), type);
        std::string name;
        std::string shortName;
        ASSERT_TRUE(reach(type, factoriesCounter(), [&](MappingSettingsView& view) {
            EXPECT_EQ(view.typeName(), MappingTypeRegistry::presetName(type));
            name = view.getName();
            shortName = view.getShortName();
        }));
        ASSERT_TRUE(reachFactory(type, [&](MappingFactory& factory) {
            EXPECT_EQ(name, factory.getName());
            EXPECT_EQ(shortName, factory.getShortName());
        }));
    }
}

TEST_F(MappingServiceTest, SettingsBypassAndCounterAreTheFactorys) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    const int counter = factoriesCounter();
    // This counter follows the settings of one factory, unlike the one passed in, which follows
    // the zone's list of factories.
    const std::optional<std::uint64_t> before = rig->mappings().changeCounter(0, 0, counter);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(reach(0, counter, [&](MappingSettingsView& view) {
        const int index = view.settingIndex("outputRangeMax");
        ASSERT_GE(index, 0);
        // Equal addresses show that the view works on the factory's own settings and not on a
        // copy. The factory is reached from inside the view's callback, so the nested call has to
        // work on the same thread.
        ASSERT_TRUE(reachFactory(
            0, [&](MappingFactory& factory) { EXPECT_EQ(&view.settings(), &factory.settings()); }));
        // What the factory's own table gives, below, inside and beyond the
        // range and for a key it lacks.
        for (const double value : {-1.0e9, 0.5, 1.0e9, std::nan("")}) {
            // Each value is written twice from 0.25, first on the factory and then through the
            // view, and both the outcome and the value left behind must agree.
            double direct = 0;
            MappingSetting::Outcome directOutcome{};
            ASSERT_TRUE(reachFactory(0, [&](MappingFactory& factory) {
                // Both writes start from the same value.
                factory.setSetting(index, 0.25);
                directOutcome = factory.setSetting(index, value);
                direct = factory.settingValue(index);
                factory.setSetting(index, 0.25);
            }));
            EXPECT_EQ(view.setSetting(index, value), directOutcome) << value;
            // NaN never equals itself, so this also requires that writing NaN does not leave NaN
            // as the setting.
            EXPECT_EQ(view.settingValue(index), direct) << value;
        }
        EXPECT_EQ(view.settingIndex("noSuchKey"), -1);
        // The -1 of a failed lookup may be passed on as it is: reading gives NaN and writing is
        // refused.
        EXPECT_TRUE(std::isnan(view.settingValue(-1)));
        EXPECT_EQ(view.setSetting(-1, 1.0), MappingSetting::Outcome::Refused);
        view.setBypassed(true);
        EXPECT_EQ(view.bypassState(), MappingSettingsView::Bypassed);
        // Not a release angle factory: its slots read NaN, writes do nothing.
        EXPECT_TRUE(std::isnan(view.releaseSlot(MappingSettingsView::ReleaseSlot::UpNote, 0)));
        view.setReleaseSlot(MappingSettingsView::ReleaseSlot::UpNote, 0, 60);
    }));
    ASSERT_TRUE(reachFactory(0, [](MappingFactory& factory) {
        EXPECT_EQ(factory.bypassState(), MappingFactory::Bypassed);
    }));
    // The list counter taken at the start is still accepted, so changing settings or bypass must
    // not count as a change of the zone's list.
    const std::optional<std::uint64_t> after = rig->mappings().changeCounter(0, 0, counter);
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
}

TEST_F(MappingServiceTest, ReleaseSlotsReachTheReleaseAngleFactory) {
    using Slot = MappingSettingsView::ReleaseSlot;
    ASSERT_EQ(rig->addMappingFactory(0, kReleaseAngle), 0);
    ASSERT_TRUE(reach(0, factoriesCounter(), [](MappingSettingsView& view) {
        // Four different values in two different slots, so a mixed-up kind or index shows in the
        // readings below.
        view.setReleaseSlot(Slot::UpNote, 1, 61);
        view.setReleaseSlot(Slot::UpVelocity, 1, 62);
        view.setReleaseSlot(Slot::DownNote, 2, 63);
        view.setReleaseSlot(Slot::DownVelocity, 2, 64);
    }));
    ASSERT_TRUE(reachFactory(0, [](MappingFactory& factory) {
        auto& f = dynamic_cast<SonatileReleaseAngleMappingFactory&>(factory);
        EXPECT_EQ(f.upNote(1), 61);
        EXPECT_EQ(f.upVelocity(1), 62);
        EXPECT_EQ(f.downNote(2), 63);
        EXPECT_EQ(f.downVelocity(2), 64);
        // Set on the factory for the opposite direction: the view must read it back, as a double.
        f.setUpNote(0, 70);
    }));
    ASSERT_TRUE(reach(0, factoriesCounter(), [](MappingSettingsView& view) {
        EXPECT_EQ(view.releaseSlot(Slot::UpNote, 0), 70.0);
        EXPECT_EQ(view.releaseSlot(Slot::DownVelocity, 2), 64.0);
    }));
}

TEST_F(MappingServiceTest, AFactoryGoneMovedOrReplacedIsNotReached) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    const int taken = factoriesCounter();
    bool called = false;
    const auto mark = [&](MappingSettingsView&) { called = true; };
    // Proves that the handle works while it is fresh; the flag is then lowered to catch a call
    // during the refusals.
    ASSERT_TRUE(reach(0, taken, mark));
    called = false;

    // Replaced: removed and another added in its place.
    ASSERT_TRUE(rig->removeMappingFactory(0, 0));
    // The new factory takes the same place 0, so the index alone looks valid and only the counter
    // tells the two apart.
    ASSERT_EQ(rig->addMappingFactory(0, kReleaseAngle), 0);
    EXPECT_FALSE(reach(0, taken, mark));
    EXPECT_FALSE(rig->mappings().changeCounter(0, 0, taken).has_value());
    // No such place, no such zone, an empty handle.
    EXPECT_FALSE(reach(5, factoriesCounter(), mark));
    // These calls carry a current counter, so it is the place or the zone that gets them refused.
    EXPECT_FALSE(reach(-1, factoriesCounter(), mark));
    EXPECT_FALSE(rig->mappings().withSettings(7, 0, factoriesCounter(), mark));
    EXPECT_FALSE(called);
    // The same place with a current counter is reached, so the refusals came from the handles and
    // not from a broken zone.
    EXPECT_TRUE(reach(0, factoriesCounter(), mark));
    EXPECT_TRUE(called);
}

} // namespace
