/*
 * Checks that repeated calls of the panel's synchronize() redo work just where data changed. Two
 * running counts are the measure: the snapshots the zone service has built, and the reads of each
 * mapping row. A test notes both, writes to a zone or mapping through the rig, ticks, and compares
 * the differences, so whatever ran before the notes were taken does not matter. The last test
 * covers entries typed into the panel instead.
 */
#include "gui/ControlWindowMainComponent.h"

#include "PanelTestSupport.h"
#include "app/MainApplicationController.h"
#include "gui/KeyboardZoneComponent.h"
#include "gui/MappingListItem.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <vector>

using paneltest::pumpFor;

namespace {

// The control panel on two zones, the second with two mappings, ticked as
// the main window's timer does; what the zone service and the rows read
// is counted.
class SynchronizeSkipsUnchangedTest : public ::testing::Test,
                                      protected paneltest::WithSharedXServer {
protected:
    // One added zone gives two tabs because the rig already starts with one. The tick comes before
    // the checks and the tests, so that the work of first showing the zones and rows is not
    // counted against a test.
    void SetUp() override {
        ASSERT_NE(rig->addZone(), nullptr);
        ASSERT_GE(rig->addMappingFactory(1, 0), 0);
        ASSERT_GE(rig->addMappingFactory(1, 1), 0);
        panel.setMainApplicationController(rig.controller.get());
        panel.setCurrentDeviceListGeneration(rig->deviceListGeneration());
        panel.updateDeviceLists();
        tick();
        ASSERT_EQ(panel.zoneTabs.getNumTabs(), 2);
        ASSERT_EQ(rows().size(), 2u);
    }

    // Several rounds per write make an expected difference of 1 stricter: the first round may read
    // the change, and the later ones must not read it again.
    void tick(int times = 5) {
        for (int i = 0; i < times; ++i) {
            panel.synchronize();
            pumpFor(5);
        }
    }
    KeyboardZoneComponent& zonePanel(int tab) { return *panel.zonePanel(tab); }
    // Rows without a component are skipped, so a position here equals the row number only while
    // every row has one; checking for a size of 2 ensures that.
    std::vector<MappingListItem*> rows() {
        std::vector<MappingListItem*> found;
        MappingListComponent& list = zonePanel(1).mappingList();
        for (int row = 0; row < list.getNumRows(); ++row)
            if (MappingListItem* item = list.rowItem(row))
                found.push_back(item);
        return found;
    }
    std::vector<int> rowReads() {
        std::vector<int> reads;
        for (MappingListItem* item : rows())
            reads.push_back(item->reads());
        return reads;
    }
    int builds() { return rig->zones().snapshotBuilds(); }

    TempFolder folder;
    // Order matters: the rig is built on the folder's path, and the panel is given the rig's
    // controller as a plain pointer. Destruction runs in reverse, so the panel goes first.
    ControllerRig rig{folder.path()};
    ControlWindowMainComponent panel;
};

TEST_F(SynchronizeSkipsUnchangedTest, NothingChangedBuildsNothingAndReadsNoRow) {
    const int buildsBefore = builds();
    const std::vector<int> readsBefore = rowReads();
    tick(20);
    EXPECT_EQ(builds() - buildsBefore, 0);
    EXPECT_EQ(rowReads(), readsBefore);
}

TEST_F(SynchronizeSkipsUnchangedTest, AChangedZoneIsReadAloneAndShown) {
    // As an OSC command or a preset writes it: straight to the zone.
    for (const int number : {0, 1}) {
        // Taken anew in each round, so that zone 1 is not charged with the build for zone 0.
        const int buildsBefore = builds();
        const std::vector<int> readsBefore = rowReads();
        ASSERT_TRUE(rig->withZone(number, [number](MidiKeyboardSegment& zone) {
            zone.setOutputTransposition(3 + number);
        }));
        tick();
        EXPECT_EQ(builds() - buildsBefore, 1) << "zone " << number;
        EXPECT_EQ(zonePanel(number).transposition.getText(), juce::String(3 + number));
        // Holds for zone 1 too, although the rows belong to it.
        EXPECT_EQ(rowReads(), readsBefore) << "zone " << number;
    }
    // A write of the value held already moves nothing and reads nothing.
    const int buildsBefore = builds();
    // 4 is what the loop's last round left in zone 1 (3 + 1).
    ASSERT_TRUE(
        rig->withZone(1, [](MidiKeyboardSegment& zone) { zone.setOutputTransposition(4); }));
    tick();
    EXPECT_EQ(builds() - buildsBefore, 0);
}

TEST_F(SynchronizeSkipsUnchangedTest, AChangedMappingReadsItsRowAlone) {
    for (const int changed : {0, 1}) {
        const int buildsBefore = builds();
        const std::vector<int> readsBefore = rowReads();
        ASSERT_TRUE(rig->withMappingFactory(1, changed, [](MappingFactory& factory) {
            factory.setBypassed(factory.bypassState() != MappingFactory::Bypassed);
        }));
        tick();
        const std::vector<int> readsAfter = rowReads();
        ASSERT_EQ(readsAfter.size(), 2u);
        // With row 0 changed the differences are 1 and 0; with row 1 changed, 0 and 1.
        for (int row = 0; row < 2; ++row)
            EXPECT_EQ(readsAfter[static_cast<std::size_t>(row)] -
                          readsBefore[static_cast<std::size_t>(row)],
                      row == changed ? 1 : 0)
                << "changed " << changed << ", row " << row;
        EXPECT_TRUE(rows()[static_cast<std::size_t>(changed)]->bypassButton().getToggleState());
        EXPECT_EQ(builds() - buildsBefore, 0);
    }
}

TEST_F(SynchronizeSkipsUnchangedTest, ARefusedOrUnchangedEntryShowsWhatTheZoneKept) {
    // Text that is not a number changes nothing in the zone (its counter
    // stays), yet the field shows the zone's value again at once.
    KeyboardZoneComponent& zone = zonePanel(1);
    // No tick() follows, so the field's recovery does not rest on a synchronize() call from this
    // test.
    paneltest::typeInto(zone.transposition, "up", paneltest::Confirm::Return);
    pumpFor(10);
    EXPECT_EQ(zone.transposition.getText(), "0");
    paneltest::typeInto(zone.firstChannel, "x", paneltest::Confirm::Return);
    pumpFor(10);
    EXPECT_EQ(zone.firstChannel.getText(), "1");
}

} // namespace
