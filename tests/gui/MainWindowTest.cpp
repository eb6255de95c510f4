// The main window on the real controller, in a private X server: its menus
// as the command manager builds them (items, separators, enabled states and
// ticks), its commands and its size limits.

#include "gui/MainWindow.h"

#include "SharedXServer.h"
#include "WaitUntil.h"
#include "app/ControlReplies.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One menu entry as shown: its text ("-" for a separator), and whether it is
// enabled and ticked.
struct Entry {
    std::string text;
    // An entry written with its text alone is enabled and unticked, so {"Clear Settings"} expects
    // a plain usable command and {"Undo", false} a greyed one.
    bool enabled = true;
    bool ticked = false;
    bool operator==(const Entry& other) const {
        return text == other.text && enabled == other.enabled && ticked == other.ticked;
    }
};

// Lets a failed comparison show the entries readably: {"Undo", false} prints as {Undo disabled},
// and a ticked entry gets " ticked" after its text.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{" << e.text << (e.enabled ? "" : " disabled") << (e.ticked ? " ticked" : "")
               << "}";
}

class MainWindowTest : public ::testing::Test {
protected:
    // The order matters: the window is built on the controller inside the rig, so the rig comes
    // first. Without an X server the skip returns before either exists, and both pointers stay
    // null.
    void SetUp() override {
        if (xtest::sharedXServer() == nullptr)
            GTEST_SKIP() << "no X server (Xvfb) could be started";
        rig = std::make_unique<ControllerRig>(folder.path());
        (*rig)->setLoggingDirectory(folder.child("logs").getFullPathName().toStdString());
        // The first star opens the unique_ptr and the second is the rig's own operator, which
        // gives the controller.
        window = std::make_unique<MainWindow>(**rig);
    }
    // The window goes first, while the controller it was built on still exists. This also runs
    // after a skipped SetUp, hence the null check. A test may end with a recording still running,
    // as TicksFollowTheControllersFlags does, so it is stopped here before the folder that holds
    // the logs goes away.
    void TearDown() override {
        window.reset();
        if (rig != nullptr && (*rig)->loggingActive())
            (*rig)->stopLogging();
    }

    // Asks the window for the menu as the menu bar would, but without opening it. The menu is
    // built anew on every call, so the result shows the enabled states and ticks of that moment.
    // Submenus are not entered.
    std::vector<Entry> menu(int index) {
        std::vector<Entry> entries;
        // The iterator walks the items held by this menu, so the menu needs a name and must last
        // as long as the loop.
        const juce::PopupMenu popup = window->getMenuForIndex(index, {});
        for (juce::PopupMenu::MenuItemIterator it(popup); it.next();) {
            const juce::PopupMenu::Item& item = it.getItem();
            // Separators get fixed flags, so that they equal the plain {"-"} of the expected lists
            // whatever flags the menu item carries.
            if (item.isSeparator)
                entries.push_back({"-", true, false});
            else
                entries.push_back({item.text.toStdString(), item.isEnabled, item.isTicked});
        }
        return entries;
    }
    // Finds an entry by its exact text, and the first one wins. An absent entry comes back as
    // "<missing ...>" with the wanted text, disabled and unticked, which names it in a failure
    // message.
    Entry entry(int menuIndex, const std::string& text) {
        for (const Entry& e : menu(menuIndex))
            if (e.text == text)
                return e;
        return {"<missing " + text + ">", false, false};
    }
    // Runs the command before returning (false means not asynchronously), so a test can check the
    // effect on the next line. The result is false when the command is inactive or has no target.
    bool invoke(juce::CommandID id) { return window->commandManager().invokeDirectly(id, false); }

    // Members are destroyed in reverse order, so the folder outlives the controller and the
    // controller outlives the window.
    TempFolder folder;
    std::unique_ptr<ControllerRig> rig;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, MenusHoldTheCommandsInOrderWithTheEditItemsDisabled) {
    EXPECT_EQ(window->getMenuBarNames(), juce::StringArray({"File", "Edit", "Control", "Window"}));
    // The quit command belongs to the application object, which this test
    // has not got; the program's own test checks it.
    const std::vector<std::vector<Entry>> expected = {
        {{"Clear Settings"}, {"-"}, {"Open Preset..."}, {"Save Preset..."}, {"-"}},
        {{"Undo", false},
         {"Redo", false},
         {"-"},
         {"Cut", false},
         {"Copy", false},
         {"Paste", false},
         {"Delete", false},
         {"-"},
         {"Select All", false}},
        {{"Rescan Devices"},
         {"-"},
         {"Record Log File"},
         {"Play Log...", false},
         {"-"},
         {"Enable Experimental Mappings"},
         {"-"},
         {"Preferences..."}},
        {{"Sonatiles Controls"}, {"Keyboard Display"}},
    };
    // Whole menus are compared, so an extra, missing or moved entry fails as well as a wrong flag.
    // No tick is expected anywhere, because a new controller has both experimental mappings and
    // logging off.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(menu(i), expected[static_cast<std::size_t>(i)]) << "menu " << i;
}

TEST_F(MainWindowTest, CommandsCarryTheirNamesDescriptionsCategoriesAndKeys) {
    using juce::KeyPress;
    using juce::ModifierKeys;
    // Kept as an int so that it can be combined with the shift flag for "Redo" below. On Linux
    // this modifier is the Ctrl key.
    const int ctrl = ModifierKeys::commandModifier;
    struct Case {
        juce::CommandID id;
        const char* name;
        const char* description;
        const char* category;
        KeyPress key; // an invalid KeyPress: none
    };
    namespace ids = juce::StandardApplicationCommandIDs;
    // The window's own commands are listed by number and not by the MainWindow constants, so a
    // constant that changes its value fails here. The editing commands use the framework's
    // standard ids.
    const Case cases[] = {
        {0x2001, "Clear Settings", "Clears the current settings", "Presets", {}},
        {0x2002, "Open Preset...", "Opens an existing preset", "Presets", KeyPress('o', ctrl, 0)},
        {0x2003, "Save Preset...", "Saves the current preset", "Presets", KeyPress('s', ctrl, 0)},
        {0x2020, "Rescan Devices", "Rescans available Sonatiles and MIDI devices", "Control",
         KeyPress('r', ctrl, 0)},
        {0x2021, "Record Log File", "Records Sonatiles and MIDI data to file", "Control", {}},
        {0x2022, "Play Log...", "Plays Sonatiles and MIDI from file", "Control", {}},
        {0x2023,
         "Enable Experimental Mappings",
         "Enables mappings which are still experimental",
         "Control",
         {}},
        {0x2025, "Preferences...", "General application preferences", "Control", {}},
        {0x2030, "Sonatiles Controls", "Show control and mapping window", "Window",
         KeyPress('1', ctrl, 0)},
        {0x2031, "Keyboard Display", "Show keyboard display", "Window", KeyPress('2', ctrl, 0)},
        {ids::undo, "Undo", "Undo", "Editing", KeyPress('z', ctrl, 0)},
        {ids::redo, "Redo", "Redo", "Editing",
         KeyPress('z', ctrl | ModifierKeys::shiftModifier, 0)},
        {ids::cut, "Cut", "Cut", "Editing", KeyPress('x', ctrl, 0)},
        {ids::copy, "Copy", "Copy", "Editing", KeyPress('c', ctrl, 0)},
        {ids::paste, "Paste", "Paste", "Editing", KeyPress('v', ctrl, 0)},
        {ids::del, "Delete", "Delete", "Editing", {}},
        {ids::selectAll, "Select All", "Select All", "Editing", KeyPress('a', ctrl, 0)},
    };
    juce::ApplicationCommandManager& manager = window->commandManager();
    for (const Case& c : cases) {
        // The manager gives null for an id that was not registered. The assertion stops the test
        // there, before the fields are read.
        const juce::ApplicationCommandInfo* info = manager.getCommandForID(c.id);
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->shortName, c.name);
        EXPECT_EQ(info->description, c.description) << c.name;
        EXPECT_EQ(info->categoryName, c.category) << c.name;
        const juce::Array<KeyPress> keys =
            manager.getKeyMappings()->getKeyPressesAssignedToCommand(c.id);
        // One key and that key contained together mean exactly this shortcut and no second one. A
        // case with {} has an invalid KeyPress and must have no shortcut at all.
        if (c.key.isValid()) {
            EXPECT_EQ(keys.size(), 1) << c.name;
            EXPECT_TRUE(keys.contains(c.key)) << c.name;
        } else {
            EXPECT_TRUE(keys.isEmpty()) << c.name;
        }
    }
}

// The ticks are asked for whenever a menu is built, so they follow the
// controller's flags however they changed: by OSC control or by the menu.
TEST_F(MainWindowTest, TicksFollowTheControllersFlags) {
    // Receives what the controller sends over OSC. Its port has to be added as a destination, and
    // sending switched on, before the first status request, or there would be no reply to read.
    ControlReplies replies;
    ASSERT_GE((*rig)->addOscDestination("127.0.0.1", std::to_string(replies.port())), 0);
    (*rig)->setOscSendEnabled(true);
    // Sends one status request and takes one reply. Replies are read in the order they came, so a
    // reply to any other command has to be taken before this is called.
    auto flags = [&]() {
        EXPECT_TRUE(deliverControlCommand(**rig, "/control/app-status"));
        return replies.next();
    };
    // Checks the same two flags from both sides: in the controller's status reply and as ticks in
    // a newly built Control menu, which is index 2. For example, expectFlags(false, true) looks
    // for "experimentalMappings 0" and "logging 1", then wants the first entry unticked and the
    // second ticked.
    auto expectFlags = [&](bool experimental, bool logging) {
        const std::string reply = flags();
        EXPECT_NE(reply.find(std::string("experimentalMappings ") + (experimental ? "1" : "0")),
                  std::string::npos)
            << reply;
        EXPECT_NE(reply.find(std::string("logging ") + (logging ? "1" : "0")), std::string::npos)
            << reply;
        EXPECT_EQ(entry(2, "Enable Experimental Mappings").ticked, experimental);
        EXPECT_EQ(entry(2, "Record Log File").ticked, logging);
    };
    expectFlags(false, false);

    ASSERT_TRUE(deliverControlCommand(**rig, "/control/log-start"));
    // Taking this reply also clears the way for expectFlags, which would otherwise read it as the
    // status.
    ASSERT_EQ(replies.next(), "/sonatiles/control/result i 0");
    expectFlags(false, true);

    ASSERT_TRUE(invoke(MainWindow::kEnableExperimentalMappings));
    expectFlags(true, true);

    // "Record Log File" chosen stops the recording, and again starts one.
    ASSERT_TRUE(invoke(MainWindow::kRecordLogFile));
    expectFlags(true, false);
    ASSERT_TRUE(invoke(MainWindow::kRecordLogFile));
    expectFlags(true, true);
    ASSERT_TRUE(invoke(MainWindow::kEnableExperimentalMappings));
    expectFlags(false, true);
}

TEST_F(MainWindowTest, CommandsReachTheController) {
    // The counter is compared with its value before the command, so the test does not depend on
    // how many scans the controller made while starting.
    const int generation = (*rig)->deviceListGeneration();
    ASSERT_TRUE(invoke(MainWindow::kRescanDevices));
    EXPECT_EQ((*rig)->deviceListGeneration(), generation + 1);

    // These are locals that the controller points to until the two set calls with nullptr below.
    // Without those calls the controller, which outlives the test body, would be left with
    // dangling pointers.
    FakeWindow display;
    FakeWindow preferences;
    (*rig)->setKeyboardDisplayWindow(&display);
    (*rig)->setPreferencesWindow(&preferences);
    ASSERT_TRUE(invoke(MainWindow::kShowKeyboardDisplay));
    ASSERT_TRUE(invoke(MainWindow::kPreferences));
    // A count of one shows that each command reached its own window, and reached it once.
    EXPECT_EQ(display.shown, 1);
    EXPECT_EQ(preferences.shown, 1);
    (*rig)->setKeyboardDisplayWindow(nullptr);
    (*rig)->setPreferencesWindow(nullptr);

    // The edit commands and "Play Log..." cannot be invoked.
    namespace ids = juce::StandardApplicationCommandIDs;
    const juce::CommandID inactive[] = {ids::undo,      ids::redo,           ids::cut,
                                        ids::copy,      ids::paste,          ids::del,
                                        ids::selectAll, MainWindow::kPlayLog};
    for (juce::CommandID id : inactive)
        EXPECT_FALSE(invoke(id)) << id;
    // The refused commands left the controller with its single zone.
    EXPECT_EQ((*rig)->zoneCount(), 1);
}

TEST_F(MainWindowTest, IsThePanelPlusTheMenuBarAndOnlyItsHeightMayGrow) {
    // The height comes from the window's own look and feel, so the expected sizes below follow the
    // style in use and not a fixed number of pixels.
    const int menuBar = window->getLookAndFeel().getDefaultMenuBarHeight();
    EXPECT_EQ(window->getWidth(), ControlWindowMainComponent::kWidth);
    EXPECT_EQ(window->getHeight(), ControlWindowMainComponent::kHeight + menuBar);
    EXPECT_EQ(window->getName(), "Sonatiles");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isUsingNativeTitleBar());
    // The constrainer is dereferenced on the next line, so a null one has to stop the test here.
    ASSERT_NE(window->getConstrainer(), nullptr);
    const juce::ComponentBoundsConstrainer& limits = *window->getConstrainer();
    // Equal minimum and maximum widths fix the width. The minimum height is the opening height
    // checked above, so the window can be made taller, up to kMaximumHeight, but not shorter.
    EXPECT_EQ(limits.getMinimumWidth(), ControlWindowMainComponent::kWidth);
    EXPECT_EQ(limits.getMaximumWidth(), ControlWindowMainComponent::kWidth);
    EXPECT_EQ(limits.getMinimumHeight(), ControlWindowMainComponent::kHeight + menuBar);
    EXPECT_EQ(limits.getMaximumHeight(), MainWindow::kMaximumHeight);

    // The user area leaves out space taken by panels and docks. The primary display exists here
    // because SetUp skips the test without an X server.
    const juce::Rectangle<int> screen =
        juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_EQ(window->getBounds().getCentre(), screen.getCentre());
}

} // namespace
