/*
 * Drives a zone panel against a real controller and checks both directions: an edit through a
 * control has to reach the zone, and a change in the zone has to appear in the controls. A typical
 * test prepares the zone with onZone, calls synchronize so that the panel shows that state, acts
 * through a control and then reads the result from a fresh snapshot of the zone instead of
 * trusting the panel. Changes made through onZone or the controller bypass the panel, so it knows
 * of them only after the next synchronize. Some handlers run through the message loop, which is
 * why pumpFor often stands between an action and its check.
 */
#include "gui/KeyboardZoneComponent.h"

#include "PanelTestSupport.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using paneltest::Confirm;
using paneltest::confirmName;
using paneltest::pumpFor;
using paneltest::typeInto;

namespace {

// A zone panel on zone 0 of a real controller, as the control panel makes
// one.
class KeyboardZoneComponentTest : public ::testing::Test, protected paneltest::WithSharedXServer {
protected:
    void SetUp() override {
        panel.setMainApplicationController(rig.controller.get());
        // The second argument is the zone's generation, the number that zones().generation()
        // returns; together with the zone number it says which zone the panel belongs to.
        panel.setZone(0, 1);
        panel.setBounds(0, 0, KeyboardZoneComponent::kWidth, KeyboardZoneComponent::kHeight);
    }

    // Reports a missing zone as a failure and then returns a default snapshot, as ASSERT is not
    // possible in a function with a result.
    MainApplicationController::ZoneSnapshot zone(int number = 0) {
        MainApplicationController::ZoneSnapshot snapshot;
        EXPECT_TRUE(rig->zoneSnapshot(number, snapshot));
        return snapshot;
    }
    // For changes behind the panel's back. A failed assertion leaves only this helper, not the
    // test that called it.
    void onZone(const std::function<void(MidiKeyboardSegment&)>& fn) {
        ASSERT_TRUE(rig->withZone(0, fn));
    }
    // The menu's items as (id, text, enabled, ticked), separators left out.
    struct Item {
        int id;
        std::string text;
        bool enabled;
        bool ticked;
    };
    static std::vector<Item> items(const juce::PopupMenu& menu) {
        std::vector<Item> found;
        // The iterator stays on the top level and does not enter submenus. It stands before the
        // first item until next() is called, so next() is the loop condition.
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
            const juce::PopupMenu::Item& item = it.getItem();
            if (!item.isSeparator)
                found.push_back(
                    {item.itemID, item.text.toStdString(), item.isEnabled, item.isTicked});
        }
        return found;
    }

    // The rig needs the folder's path, and the panel holds the rig's controller; destruction in
    // reverse order takes the panel away first.
    TempFolder folder;
    ControllerRig rig{folder.path()};
    KeyboardZoneComponent panel;
};

TEST_F(KeyboardZoneComponentTest, TypedAndChosenNotesSetTheRange) {
    struct Case {
        const char* what;
        int startLow, startHigh;
        // Also picks the box to act on; both ends of the range are checked in either case.
        bool typeLow;     // else the high note
        const char* text; // typed; null: the entry `choose` picked from the list
        // The id of a list entry is the note number itself, so 72 selects note 72.
        int choose;
        Confirm how;
        int low, high;
    };
    // In this naming C4 is 60, so Db3 is 49 and c#4 is 61. A9 would be 129, above 127, and is
    // refused rather than limited. A high note below the low one is raised to it: C3 is 48, but
    // with the low note at 60 the range becomes 60 to 60.
    const Case cases[] = {
        {"flat name", 0, 127, true, "Db3", 0, Confirm::Return, 49, 127},
        {"flat name, focus loss", 0, 127, true, "Db3", 0, Confirm::FocusLoss, 49, 127},
        {"lower-case sharp", 0, 127, true, "c#4", 0, Confirm::Return, 61, 127},
        {"lone letter", 30, 90, true, "X", 0, Confirm::Return, 30, 90},
        {"empty text", 30, 90, false, "", 0, Confirm::FocusLoss, 30, 90},
        {"past the highest note", 30, 90, false, "A9", 0, Confirm::Return, 30, 90},
        {"high below low, typed", 60, 90, false, "C3", 0, Confirm::Return, 60, 60},
        {"high below low, chosen", 60, 90, false, nullptr, 40, Confirm::Return, 60, 60},
        {"low chosen", 0, 127, true, nullptr, 72, Confirm::Return, 72, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onZone([&](MidiKeyboardSegment& z) { z.setNoteRange(c.startLow, c.startHigh); });
        // Puts the starting range into the boxes. A combo box sends no change when the chosen
        // entry is the one it already shows, so leftovers of the case before could swallow a
        // choice.
        panel.synchronize(true);
        juce::ComboBox& box = c.typeLow ? panel.lowNote : panel.highNote;
        if (c.text != nullptr)
            typeInto(box, c.text, c.how);
        else
            box.setSelectedId(c.choose, juce::sendNotificationSync);
        // A box reports its new text through the message loop, so the zone is read only after that
        // has run.
        pumpFor(30);
        EXPECT_EQ(zone().noteMin, c.low);
        EXPECT_EQ(zone().noteMax, c.high);
    }
}

TEST_F(KeyboardZoneComponentTest, NotesOutsideTheListAreShownAsNumbers) {
    onZone([](MidiKeyboardSegment& z) { z.setNoteRange(5, 100); });
    panel.synchronize();
    // Gives any change notice caused by filling the boxes time to reach the zone; otherwise the
    // two checks at the end could pass too early.
    pumpFor(30);
    EXPECT_EQ(panel.lowNote.getText(), "5");
    EXPECT_EQ(panel.highNote.getSelectedId(), 100);
    // Note 100 is E7, as 12 x 8 + 4 = 100 with C4 at 60.
    EXPECT_EQ(panel.highNote.getText(), "E7");
    // Showing the number changes nothing.
    EXPECT_EQ(zone().noteMin, 5);
    EXPECT_EQ(zone().noteMax, 100);
}

TEST_F(KeyboardZoneComponentTest, ChannelsTranspositionAndPitchWheelRangeAreLimited) {
    // The last channel can be edited only in a mode with several channels; in pass-through and
    // monophonic mode the field is disabled and blank.
    onZone([](MidiKeyboardSegment& z) { z.setModePolyphonic(); });
    panel.synchronize(true);
    struct Case {
        const char* what;
        // A pointer to the member, so that the table names a field and the loop applies it to the
        // fixture's panel.
        ConfirmingTextEditor KeyboardZoneComponent::*field;
        const char* text;
        Confirm how;
        std::function<void(const MainApplicationController::ZoneSnapshot&)> expect;
    };
    using Snapshot = MainApplicationController::ZoneSnapshot;
    // The cases run in order without a reset, and later ones build on earlier ones. The first has
    // no check of its own: its 20 is judged in the second case, together with the first channel.
    const Case cases[] = {
        {"last 20", &KeyboardZoneComponent::lastChannel, "20", Confirm::Return,
         [](const Snapshot&) {}},
        {"first 0 with last 20", &KeyboardZoneComponent::firstChannel, "0", Confirm::FocusLoss,
         [](const Snapshot& s) {
             // The typed 0 is raised to channel 1, which the zone stores as 0, and the earlier 20
             // is lowered to 16, leaving 16 voices.
             EXPECT_EQ(s.outputChannelLowest, 0);
             EXPECT_EQ(s.polyphony, 16);
         }},
        {"first 5", &KeyboardZoneComponent::firstChannel, "5", Confirm::Return,
         [](const Snapshot& s) { EXPECT_EQ(s.outputChannelLowest, 4); }},
        {"last 3 below first 5", &KeyboardZoneComponent::lastChannel, "3", Confirm::FocusLoss,
         [](const Snapshot& s) {
             // The last channel cannot lie below the first: 3 is raised to 5, which leaves the
             // single channel 5 and so one voice.
             EXPECT_EQ(s.outputChannelLowest, 4);
             EXPECT_EQ(s.polyphony, 1);
         }},
        {"transposition 100", &KeyboardZoneComponent::transposition, "100", Confirm::Return,
         [](const Snapshot& s) { EXPECT_EQ(s.outputTransposition, 48); }},
        {"transposition -100", &KeyboardZoneComponent::transposition, "-100", Confirm::FocusLoss,
         [](const Snapshot& s) { EXPECT_EQ(s.outputTransposition, -48); }},
        {"transposition -7", &KeyboardZoneComponent::transposition, "-7", Confirm::Return,
         [](const Snapshot& s) { EXPECT_EQ(s.outputTransposition, -7); }},
        {"pitch-wheel range 12.5", &KeyboardZoneComponent::pitchWheelRange, "12.5", Confirm::Return,
         [](const Snapshot& s) { EXPECT_FLOAT_EQ(s.pitchWheelRange, 12.5f); }},
        {"pitch-wheel range 100", &KeyboardZoneComponent::pitchWheelRange, "100",
         Confirm::FocusLoss, [](const Snapshot& s) { EXPECT_FLOAT_EQ(s.pitchWheelRange, 48.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " by " + confirmName(c.how));
        typeInto(panel.*(c.field), c.text, c.how);
        c.expect(zone());
    }
    // The next synchronise shows what the zone made of it.
    panel.synchronize();
    // What is left after all cases: lowest 4 shows as 5, and 4 + 1 voice gives a last channel of 5
    // as well.
    EXPECT_EQ(panel.firstChannel.getText(), "5");
    EXPECT_EQ(panel.lastChannel.getText(), "5");
    EXPECT_EQ(panel.transposition.getText(), "-7");
    EXPECT_EQ(panel.pitchWheelRange.getText(), "48.0");
}

TEST_F(KeyboardZoneComponentTest, FocusLossWithoutAnEditChangesNothing) {
    // Lowest channel 2 and 4 voices appear in the panel as channels 3 to 6.
    onZone([](MidiKeyboardSegment& z) {
        z.setModePolyphonic();
        z.setOutputChannelLowest(2);
        z.setPolyphony(4);
    });
    panel.synchronize(true);
    // The zone changes behind the panel (an OSC command) before the user
    // leaves the untouched field.
    onZone([](MidiKeyboardSegment& z) { z.setPolyphony(6); });
    // Calls the handler directly, so no real keyboard focus is needed. The last channel still
    // reads 6; a handler that wrote the fields back would return the zone to 4 voices.
    panel.firstChannel.focusLost(juce::Component::focusChangedDirectly);
    pumpFor(30);
    EXPECT_EQ(zone().polyphony, 6);
}

TEST_F(KeyboardZoneComponentTest, ModesShowAndHideTheirControls) {
    struct Case {
        // The ids of the mode list are not the mode constants, so each case gives both.
        int id; // chosen in the mode list
        int mode;
        bool lastChannelEnabled;
        const char* lastChannel;
        bool stealingEnabled;
    };
    // Lowest channel 1 and 3 voices make the last channel 4, the text expected in the modes that
    // use it.
    onZone([](MidiKeyboardSegment& z) {
        z.setVoiceStealingEnabled(true);
        z.setOutputChannelLowest(1);
        z.setPolyphony(3);
    });
    // The order matters: polyphonic mode comes first and again last, to show that the voices and
    // the voice stealing setting survive the modes that hide them.
    const Case cases[] = {
        {4, MidiKeyboardSegment::ModePolyphonic, true, "4", true},
        {3, MidiKeyboardSegment::ModeMonophonic, false, "", false},
        {2, MidiKeyboardSegment::ModePassThrough, false, "", false},
        // MPE takes its member channels as polyphonic mode does.
        {6, MidiKeyboardSegment::ModeMpe, true, "4", true},
        {4, MidiKeyboardSegment::ModePolyphonic, true, "4", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The synchronous notification runs the panel's handler before this call returns, so the
        // zone can be checked at once.
        panel.mode.setSelectedId(c.id, juce::sendNotificationSync);
        EXPECT_EQ(zone().mode, c.mode);
        panel.synchronize();
        EXPECT_EQ(panel.mode.getSelectedId(), c.id);
        EXPECT_EQ(panel.lastChannel.isEnabled(), c.lastChannelEnabled);
        EXPECT_EQ(panel.lastChannel.getText(), c.lastChannel);
        // The button has to be both disabled and off where voice stealing does not apply, although
        // the zone keeps the setting, as the return to polyphonic mode shows.
        EXPECT_EQ(panel.voiceStealing.isEnabled(), c.stealingEnabled);
        EXPECT_EQ(panel.voiceStealing.getToggleState(), c.stealingEnabled);
    }
    // Choosing MPE added its two default mappings, which the zone's list
    // shows.
    EXPECT_EQ(rig->mappingFactorySnapshots(0).size(), 2u);
    panel.synchronize();
    EXPECT_EQ(panel.mappingList().getNumRows(), 2);

    // Voice stealing switched off by a click, in polyphonic mode.
    panel.voiceStealing.triggerClick();
    // triggerClick only posts the click, so the button's handler does not run until the message
    // loop does.
    pumpFor(30);
    EXPECT_FALSE(zone().voiceStealing);

    // In monophonic mode a new first channel keeps the zone's voices.
    panel.mode.setSelectedId(3, juce::sendNotificationSync);
    panel.synchronize();
    // The last channel is blank in this mode and cannot supply a number of voices, so the zone's 3
    // voices have to stay. Channel 9 is stored as 8.
    typeInto(panel.firstChannel, "9", Confirm::Return);
    EXPECT_EQ(zone().outputChannelLowest, 8);
    EXPECT_EQ(zone().polyphony, 3);

    // A zone switched off shows no mode.
    onZone([](MidiKeyboardSegment& z) { z.setModeOff(); });
    panel.synchronize();
    // The mode list has no entry for a zone that is off; id 0 is how a combo box says that nothing
    // is selected.
    EXPECT_EQ(panel.mode.getSelectedId(), 0);
    EXPECT_EQ(panel.mode.getText(), "");
}

TEST_F(KeyboardZoneComponentTest, AddMappingMenuOffersTheTypesAndAddsOne) {
    struct Case {
        bool experimental;
        std::vector<int> ids;
    };
    // Id 6 appears only while the experimental mappings are enabled. The type after it keeps id 7
    // either way, so an id means the same type in both menus.
    const Case cases[] = {
        {false, {1, 2, 3, 4, 5, 7}},
        {true, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.experimental);
        rig->setExperimentalMappingsEnabled(c.experimental);
        std::vector<int> ids;
        for (const Item& item : items(panel.addMappingMenu())) {
            ids.push_back(item.id);
            // Menu ids are the type numbers plus 1, because JUCE reserves 0 for a menu closed
            // without a choice.
            EXPECT_EQ(item.text, MidiKeyboardSegment::mappingTypeName(item.id - 1));
        }
        EXPECT_EQ(ids, c.ids);
    }
    rig->setExperimentalMappingsEnabled(false);
    const auto menu = items(panel.addMappingMenu());
    EXPECT_EQ(menu.back().id, 7);
    EXPECT_EQ(menu.back().text, "Release Angle");
    EXPECT_EQ(menu[0].text, "Control");

    // Picking items adds factories of those types, each with a name of its own.
    for (const int id : {2, 7, 2, 0}) // 0: the menu was dismissed
        panel.addMappingMenuItemChosen(id);
    // Four picks give three factories, as the 0 adds nothing; they are listed in the order in
    // which they were added.
    const auto factories = rig->mappingFactorySnapshots(0);
    ASSERT_EQ(factories.size(), 3u);
    // A name may be broken over two lines for display, so the break is turned into a space before
    // it is compared with the type's name.
    const auto typeOf = [](const std::string& name) {
        return juce::String(name).replaceCharacter('\n', ' ').toStdString();
    };
    EXPECT_EQ(typeOf(factories[0].name), "Vibrato");
    EXPECT_EQ(typeOf(factories[1].name), "Release Angle");
    EXPECT_EQ(typeOf(factories[2].name), "Vibrato");
    EXPECT_FALSE(factories[0].shortName.empty());
    // Both are vibrato mappings, so only their short names tell them apart.
    EXPECT_NE(factories[0].shortName, factories[2].shortName);
}

TEST_F(KeyboardZoneComponentTest, ControllersMenuFollowsTheZoneAndResetsWhatItSwitchesOff) {
    struct Case {
        const char* what;
        int item;
        juce::MidiMessage stored; // what the keyboard sent before
        // The index for controllerValue. The pitch wheel and the channel pressure have constants
        // of their own beside the ordinary controller numbers.
        int controller;
        int reset;
        std::function<bool(const MainApplicationController::ZoneSnapshot&)> flag;
    };
    using Snapshot = MainApplicationController::ZoneSnapshot;
    // Each stored value differs from its reset value, so that a reset can be seen. The pitch wheel
    // returns to 8192, the centre of its range of 0 to 16383, the others to 0.
    const Case cases[] = {
        {"pitch wheel", MidiKeyboardSegment::kPitchWheel, juce::MidiMessage::pitchWheel(1, 1000),
         MidiKeyboardSegment::kPitchWheel, 8192,
         [](const Snapshot& s) { return s.usesKeyboardPitchWheel; }},
        {"aftertouch", MidiKeyboardSegment::kChannelPressure,
         juce::MidiMessage::channelPressureChange(1, 50), MidiKeyboardSegment::kChannelPressure, 0,
         [](const Snapshot& s) { return s.usesKeyboardChannelPressure; }},
        {"mod wheel", 1, juce::MidiMessage::controllerEvent(1, 1, 70), 1, 0,
         [](const Snapshot& s) { return s.usesKeyboardModWheel; }},
        {"other controllers", KeyboardZoneComponent::kOtherControllersItem,
         juce::MidiMessage::controllerEvent(1, 7, 90), 7, 0,
         [](const Snapshot& s) { return s.usesKeyboardMidiControllers; }},
    };
    // Builds the menu again on every call, so the tick reflects the zone as it is now. A missing
    // item is recorded as a failure, since the false returned would otherwise look like an item
    // without a tick.
    const auto tickOf = [this](int id, const char* text) {
        for (const Item& item : items(panel.controllersMenu()))
            if (item.id == id && item.text == text)
                return item.ticked;
        ADD_FAILURE() << "no item " << text;
        return false;
    };
    // In the same order as the cases, because the loop uses one index for both arrays.
    const char* texts[] = {"Pitch Wheel", "Aftertouch", "CC 1 (Mod Wheel)", "Other Controllers"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Switched on first (through the menu when it is off), so that the
        // keyboard's value is stored.
        if (!c.flag(zone()))
            panel.controllersMenuItemChosen(c.item);
        ASSERT_TRUE(c.flag(zone()));
        EXPECT_TRUE(tickOf(c.item, texts[i]));
        rig->midiInputController().handleIncomingMidiMessage(nullptr, c.stored);
        // Makes sure that the keyboard's value was stored; without this the reset check below
        // would also pass if the message had never arrived.
        EXPECT_NE(rig->zone(0)->controllerValue(c.controller), c.reset);

        // Choosing an item that is on switches it off, and this has to put the controller's stored
        // value back as well as clear the flag.
        panel.controllersMenuItemChosen(c.item);
        EXPECT_FALSE(c.flag(zone()));
        EXPECT_FALSE(tickOf(c.item, texts[i]));
        EXPECT_EQ(rig->zone(0)->controllerValue(c.controller), c.reset);
    }
    // The heading is never enabled.
    const auto menu = items(panel.controllersMenu());
    // The positions count without separators, which items() leaves out.
    EXPECT_EQ(menu[0].text, "Send Pitchwheel Range RPN");
    EXPECT_EQ(menu[1].text, "Retransmit from Keyboard:");
    EXPECT_FALSE(menu[1].enabled);
}

TEST_F(KeyboardZoneComponentTest, OutputDeviceListFollowsTheDevicesAndTheZone) {
    panel.synchronize(true);
    ASSERT_EQ(panel.outputDevice.getNumItems(), 4); // "Disabled", Out A-C
    EXPECT_EQ(panel.outputDevice.getItemText(0), "Disabled");
    EXPECT_EQ(panel.outputDevice.getItemText(2), "Out B");
    // Id 1 is "Disabled", the state of a zone without an output.
    EXPECT_EQ(panel.outputDevice.getSelectedId(), 1);

    // The list ids are the device ids plus 3, so 5 selects device 2; further down, 3 selects
    // device 0.
    panel.outputDevice.setSelectedId(5, juce::sendNotificationSync); // Out C
    EXPECT_EQ(rig->zoneMidiOutputId(0), 2);
    // Chosen elsewhere (an OSC command): the list follows.
    rig->selectZoneMidiOutput(0, 1);
    panel.synchronize();
    EXPECT_EQ(panel.outputDevice.getText(), "Out B");

    // Out B goes away; the rebuilt list no longer has it and the zone's
    // output is closed.
    rig.ports->outputs = {"Out A"};
    // The argument asks for the device list to be rebuilt; the plain synchronize above only had to
    // follow the zone's choice.
    panel.synchronize(true);
    // "Disabled" and Out A are left.
    EXPECT_EQ(panel.outputDevice.getNumItems(), 2);
    EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
    EXPECT_EQ(panel.outputDevice.getText(), "Disabled");

    panel.outputDevice.setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(rig->zoneMidiOutputId(0), 0);
    // Choosing "Disabled" closes the output, which the controller reports as -1.
    panel.outputDevice.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
}

TEST_F(KeyboardZoneComponentTest, VirtualOutputSurvivesARescan) {
    // The second controller gets a folder of its own, so that it shares no files with the
    // fixture's.
    TempFolder otherFolder;
    ControllerRig virtualRig{otherFolder.path(), true};
    KeyboardZoneComponent other;
    other.setMainApplicationController(virtualRig.controller.get());
    other.setZone(0, 1);
    virtualRig->selectZoneMidiOutput(0, MidiOutputRouter::kVirtualOutput);
    // The test means something only if the virtual output was really selected, so this is asserted
    // before the rescan.
    ASSERT_EQ(virtualRig->zoneMidiOutputId(0), MidiOutputRouter::kVirtualOutput);
    other.synchronize();
    // A rebuild closes an output whose device has gone, as the test above shows; the virtual
    // output must not be taken for one of those.
    other.synchronize(true);
    EXPECT_EQ(virtualRig->zoneMidiOutputId(0), MidiOutputRouter::kVirtualOutput);
}

TEST_F(KeyboardZoneComponentTest, AZoneDeletedMeanwhileMakesEveryHandlerANoOp) {
    rig->addZone(); // zone 1, so that the controller still has a zone
    // The panel is not told and still refers to zone 0, the state in which a user could go on
    // using it for a moment.
    ASSERT_TRUE(rig->removeZone(0));
    panel.synchronize(true);
    typeInto(panel.transposition, "5", Confirm::Return);
    typeInto(panel.lowNote, "C4", Confirm::Return);
    typeInto(panel.firstChannel, "3", Confirm::FocusLoss);
    panel.mode.setSelectedId(4, juce::sendNotificationSync);
    panel.outputDevice.setSelectedId(3, juce::sendNotificationSync);
    panel.voiceStealing.triggerClick();
    panel.addMappingMenuItemChosen(1);
    panel.controllersMenuItemChosen(KeyboardZoneComponent::kSendPitchWheelRangeItem);
    panel.controllersMenuItemChosen(1);
    // Lets the posted click and the boxes' queued changes run too, so that their handlers also
    // meet the missing zone.
    pumpFor(30);
    EXPECT_EQ(rig->zoneNumbers(), std::vector<int>{1});
    // Zone 1 still has its starting values. Had a handler acted on the surviving zone instead, the
    // transposition would be 5, the mode polyphonic or the factory count above 0.
    const auto z = zone(1);
    EXPECT_EQ(z.outputTransposition, 0);
    EXPECT_EQ(z.mode, MidiKeyboardSegment::ModePassThrough);
    EXPECT_EQ(z.factoryCount, 0);
    EXPECT_EQ(rig->zoneMidiOutputId(1), -1);
    // Nothing in the menus either.
    for (const Item& item : items(panel.controllersMenu()))
        EXPECT_FALSE(item.enabled) << item.text;
}

TEST_F(KeyboardZoneComponentTest, SnapshotShowsTheControlsAtTheirBounds) {
    panel.synchronize(true);
    const juce::Image image = paneltest::snapshotOf(panel);
    // The literal numbers also pin kWidth and kHeight, from which SetUp sizes the panel.
    ASSERT_EQ(image.getWidth(), 552);
    ASSERT_EQ(image.getHeight(), 400);
    // Position and size: the first frame ends at 8 + 184 = 192 and the second begins at 200,
    // ending at 544, so the gap between them and the right margin are both 8 pixels.
    paneltest::expectGroupFrame(image, {8, 8, 184, 128}, "Range");
    paneltest::expectGroupFrame(image, {200, 8, 344, 128}, "MIDI Output");
    EXPECT_EQ(panel.rangeGroup.getBounds(), juce::Rectangle<int>(8, 8, 184, 128));
    EXPECT_EQ(panel.outputGroup.getBounds(), juce::Rectangle<int>(200, 8, 344, 128));
    for (const juce::Label* label : {&panel.toLabel, &panel.pitchWheelLabel, &panel.deviceLabel,
                                     &panel.modeLabel, &panel.channelsLabel, &panel.channelToLabel,
                                     &panel.transpositionLabel, &panel.mappingsLabel})
        paneltest::expectLabelText(image, *label);
    struct Placed {
        const juce::Component* control;
        juce::Rectangle<int> bounds;
    };
    // Bounds are relative to each control's parent. The mapping list fills the full width and
    // reaches the bottom edge, as 168 + 232 = 400.
    const Placed placed[] = {
        {&panel.lowNote, {24, 32, 64, 24}},
        {&panel.highNote, {112, 32, 64, 24}},
        {&panel.pitchWheelRange, {128, 68, 48, 24}},
        {&panel.controllersButton, {24, 100, 152, 20}},
        {&panel.outputDevice, {264, 32, 264, 24}},
        {&panel.mode, {264, 64, 152, 24}},
        {&panel.voiceStealing, {424, 64, 112, 24}},
        {&panel.firstChannel, {264, 96, 32, 24}},
        {&panel.lastChannel, {320, 96, 32, 24}},
        {&panel.transposition, {472, 96, 56, 24}},
        {&panel.addMappingButton, {440, 144, 104, 20}},
        {panel.mappingListArea(), {0, 168, 552, 232}},
    };
    for (const Placed& p : placed)
        EXPECT_EQ(p.control->getBounds(), p.bounds) << p.control->getName();
    // Saved before the pixel checks, so that the picture is there to look at when one of them
    // fails.
    paneltest::saveForLooking(image, "zone-panel.png");
    // The background shows between the controls; below them the mapping
    // list of a zone with no mappings is an empty white list.
    for (const juce::Point<int> at :
         {juce::Point<int>(4, 4), juce::Point<int>(196, 60), juce::Point<int>(300, 155)})
        EXPECT_TRUE(paneltest::isBackground(image.getPixelAt(at.x, at.y)))
            << at.toString() << " " << image.getPixelAt(at.x, at.y).toDisplayString(false);
    // A point well inside the list area, which begins at y = 168.
    EXPECT_EQ(image.getPixelAt(276, 300), juce::Colours::white)
        << image.getPixelAt(276, 300).toDisplayString(false);
}

} // namespace

TEST_F(KeyboardZoneComponentTest, ChannelsAnMpeZoneRefusesLeaveBothChannelsAsTheyWere) {
    // Zone 0 the lower and zone 1 the upper MPE zone on the same output,
    // with 8 and 4 member channels: 12 members for zone 1 would overlap.
    ASSERT_NE(rig->addZone(), nullptr);
    rig->selectZoneMidiOutput(0, 0);
    rig->selectZoneMidiOutput(1, 0);
    // The number of voices is set before the mode is chosen, so the zone enters MPE mode with 4
    // member channels.
    ASSERT_TRUE(rig->withZone(1, [](MidiKeyboardSegment& z) { z.setPolyphony(4); }));
    // Zone 0 has to go first to become the lower zone; zone 1 then gets the upper one. Done means
    // that the choice was accepted.
    ASSERT_EQ(rig->zones().selectMode(0, MidiKeyboardSegment::ModeMpe), ZoneService::Result::Done);
    ASSERT_EQ(rig->zones().selectMode(1, MidiKeyboardSegment::ModeMpe), ZoneService::Result::Done);
    // Moves the fixture's panel to zone 1 with that zone's current generation. The fields are
    // expected to show the new zone at once, without a synchronize.
    panel.setZone(1, rig->zones().generation(1));
    const MainApplicationController::ZoneSnapshot before = zone(1);
    ASSERT_EQ(before.polyphony, 4);
    // The lowest channel is zero-based, so adding the 4 members gives the one-based last channel.
    EXPECT_EQ(panel.lastChannel.getText(), juce::String(before.outputChannelLowest + 4));

    // A first channel confirmed while the last one reads 14: 12 members,
    // refused; the first channel too stays.
    panel.lastChannel.setText("14", false);
    // Confirming one channel field submits both: 3 to 14 makes 14 - 3 + 1 = 12 members. The 14 was
    // set without a notification, so nothing was submitted before this.
    typeInto(panel.firstChannel, "3", Confirm::Return);
    EXPECT_EQ(zone(1).outputChannelLowest, before.outputChannelLowest);
    EXPECT_EQ(zone(1).polyphony, 4);
    // Both fields have to return to the zone's real channels by themselves after the refusal, as
    // no synchronize runs in between.
    EXPECT_EQ(panel.firstChannel.getText(), juce::String(before.outputChannelLowest + 1));
    EXPECT_EQ(panel.lastChannel.getText(), juce::String(before.outputChannelLowest + 4));

    // Channels that fit are taken.
    typeInto(panel.lastChannel, juce::String(before.outputChannelLowest + 3), Confirm::Return);
    // The first field still shows the lowest channel plus 1, so a last channel of lowest plus 3
    // spans three channels.
    EXPECT_EQ(zone(1).polyphony, 3);
}
