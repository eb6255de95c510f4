// The preferences window on the real controller: its panel shows what is
// stored, its controls write the start-up preferences the next start reads,
// "Choose..." takes a preset file through the file dialog, and the window
// comes and goes as the same window.

#include "gui/PreferencesComponent.h"
#include "WaitUntil.h"
#include "XvfbChildTest.h"
#include "app/ControllerTestSupport.h"
#include "gui/PreferencesWindow.h"
#include "mappings/MappingTypeRegistry.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Item = PreferencesComponent::PresetItem;
// The same index is passed to addMappingFactory and to typeName, so the mapping saved in a preset
// and the name expected after loading it stay in step.
constexpr int kControl = 0;

// Fixture that joins a controller on a temporary folder to a panel showing its preferences. A test
// changes one side and checks the other: store through the controller, call synchronize() and read
// shown(), or operate a control and read the stored preference.
class PreferencesComponentTest : public ::testing::Test {
public:
    PreferencesComponentTest() {
        // Stands in for the file dialog and answers inside the call, so a test needs no message
        // loop for it. An empty chooserAnswer means the user cancelled: the request is counted,
        // but the callback is not called.
        panel.setPresetChooser([this](std::function<void(const juce::File&)> chosen) {
            ++choosersOpened;
            if (chooserAnswer != juce::File())
                chosen(chooserAnswer);
        });
    }

    // What the panel shows, in one line for the tables.
    struct Shown {
        // This is 0 when the list shows text that is none of its items, as it does for the path of
        // a preset file.
        int presetId;
        std::string presetText;
        bool startsDevice;
        bool autodetects;
        // EXPECT_EQ on whole rows relies on this, so a field added to Shown must be compared here
        // too, or a difference in it goes unnoticed.
        bool operator==(const Shown& o) const {
            return presetId == o.presetId && presetText == o.presetText &&
                   startsDevice == o.startsDevice && autodetects == o.autodetects;
        }
    };

protected:
    Shown shown() {
        return {panel.startupPresetList().getSelectedId(),
                panel.startupPresetList().getText().toStdString(),
                panel.startDeviceButton().getToggleState(),
                panel.detectOctaveButton().getToggleState()};
    }

    // Clicks as a user would and returns once the click has been handled. triggerClick only posts
    // the click, so the message loop has to run until onClick reports it. The framework calls a
    // button's listeners before onClick, so their work is done by then. Any onClick set beforehand
    // is replaced and not restored, so this suits only buttons whose action is attached in another
    // way.
    void click(juce::Button& button) {
        const bool before = button.getToggleState();
        int clicks = 0;
        button.onClick = [&clicks] { ++clicks; };
        button.triggerClick();
        ASSERT_TRUE(test_support::pumpUntil([&clicks] { return clicks > 0; }));
        button.onClick = nullptr;
        // Only a button that toggles when clicked changes its state; for a plain push button the
        // comparison would fail.
        if (button.getClickingTogglesState()) {
            ASSERT_NE(button.getToggleState(), before);
        }
    }

    // The order of these members matters: the controller is built on the folder and the panel on
    // the controller. Destruction runs in reverse, so the panel goes before the controller and the
    // folder goes last.
    TempFolder folder;
    ControllerRig rig{folder.path()};
    PreferencesComponent panel{&*rig};
    juce::File chooserAnswer;
    int choosersOpened = 0;
};

// Lets a failed EXPECT_EQ print both rows in readable form. It has to stay in the namespace of
// Shown, where the test framework's lookup finds it.
std::ostream& operator<<(std::ostream& out, const PreferencesComponentTest::Shown& s) {
    return out << "{" << s.presetId << ", \"" << s.presetText << "\", " << s.startsDevice << ", "
               << s.autodetects << "}";
}

TEST_F(PreferencesComponentTest, ShowsWhatIsStored) {
    const juce::File preset = folder.child("my set.snpreset");
    struct Case {
        const char* what;
        std::function<void(MainApplicationController&)> store;
        Shown expected;
    };
    // The rows share one controller and build on each other. The third switches the device on and
    // autodetection off, and the later rows expect true and false without setting them again, so
    // reordering the rows breaks their expectations.
    const std::vector<Case> cases = {
        {"the first run's defaults",
         [](MainApplicationController&) {},
         {Item::kPresetVibratoPitchBend, "Vibrato and Pitch Bend", false, true}},
        {"no start-up preset key at all",
         [](MainApplicationController& c) { c.preferences().removeValue("StartupPreset"); },
         {Item::kPresetNone, "None", false, true}},
        {"none, device started, no autodetection",
         [](MainApplicationController& c) {
             c.setStartupPresetNone();
             c.setStartupStartsDevice(true);
             c.setStartupAutodetects(false);
         },
         {Item::kPresetNone, "None", true, false}},
        {"the last saved preset",
         [](MainApplicationController& c) { c.setStartupPresetLastSaved(); },
         {Item::kPresetLastSaved, "Last Saved", true, false}},
        {"a preset file, shown by its full path",
         [&](MainApplicationController& c) { c.setStartupPresetPath(preset); },
         {0, preset.getFullPathName().toStdString(), true, false}},
        {"vibrato and pitch bend again",
         [](MainApplicationController& c) { c.setStartupPresetVibratoPitchBend(); },
         {Item::kPresetVibratoPitchBend, "Vibrato and Pitch Bend", true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.store(*rig);
        panel.synchronize();
        EXPECT_EQ(shown(), c.expected);
    }
}

TEST_F(PreferencesComponentTest, ControlsWriteTheStartupPreferences) {
    // Reads the raw text under the key instead of asking the controller, so the test also pins the
    // key names and the stored form, such as "1" and "0" for the switches.
    const auto stored = [this](const char* key) {
        return rig->preferences().getValue(key).toStdString();
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* key;
        std::string value;
    };
    // Order matters here as well. A list that already shows an item sends no notification when it
    // is selected again, so each preset row picks another item than the one before. The two rows
    // of each switch click the same button, so the first must find it in its default state.
    const std::vector<Case> cases = {
        {"None",
         [&] {
             // The synchronous notification runs the panel's handler before this call returns, so
             // the stored value can be checked straight after it.
             panel.startupPresetList().setSelectedId(Item::kPresetNone, juce::sendNotificationSync);
         },
         "StartupPreset", "__none__"},
        {"Last Saved",
         [&] {
             panel.startupPresetList().setSelectedId(Item::kPresetLastSaved,
                                                     juce::sendNotificationSync);
         },
         "StartupPreset", "__last__"},
        {"Vibrato and Pitch Bend",
         [&] {
             panel.startupPresetList().setSelectedId(Item::kPresetVibratoPitchBend,
                                                     juce::sendNotificationSync);
         },
         "StartupPreset", "__vib_pb__"},
        {"device switched on", [&] { click(panel.startDeviceButton()); }, "StartupStartSonatiles",
         "1"},
        {"device switched off", [&] { click(panel.startDeviceButton()); }, "StartupStartSonatiles",
         "0"},
        {"autodetection switched off", [&] { click(panel.detectOctaveButton()); },
         "StartupAutodetectSonatilesOctave", "0"},
        {"autodetection switched on", [&] { click(panel.detectOctaveButton()); },
         "StartupAutodetectSonatilesOctave", "1"},
    };
    // Brings the buttons to the stored defaults, device off and autodetection on, from which the
    // first click on each has to start.
    panel.synchronize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(stored(c.key), c.value);
    }
    // None of these needed the file dialog.
    EXPECT_EQ(choosersOpened, 0);
}

TEST_F(PreferencesComponentTest, ResetToDefaultsIsShownWithinTheWindowsNextReread) {
    PreferencesWindow window(*rig);
    // This is the window's own panel, not the fixture's. The test never calls synchronize() on it,
    // so what it shows has to come from the window's side.
    PreferencesComponent& shownPanel = window.preferencesComponent();
    rig->setPreferencesWindow(&window);
    rig->showPreferencesWindow();
    ASSERT_TRUE(window.isVisible());

    rig->setStartupPresetNone();
    rig->setStartupStartsDevice(true);
    rig->setStartupAutodetects(false);
    rig->preferences().setValue("OSCTransmitEnabled", true);
    // Waits until the panel shows the changed values. Otherwise the checks after the reset could
    // pass on defaults that had never left the screen.
    ASSERT_TRUE(test_support::pumpUntil([&] {
        return shownPanel.startupPresetList().getSelectedId() == Item::kPresetNone &&
               shownPanel.startDeviceButton().getToggleState();
    }));

    // The button resets at once, without asking, and the panel shows it.
    click(shownPanel.resetButton());
    // A key that has nothing to do with start-up is gone too, so the reset covers more than the
    // three settings this panel shows.
    EXPECT_FALSE(rig->preferences().containsKey("OSCTransmitEnabled"));
    EXPECT_EQ(shownPanel.startupPresetList().getText(), "Vibrato and Pitch Bend");
    EXPECT_FALSE(shownPanel.startDeviceButton().getToggleState());
    EXPECT_TRUE(shownPanel.detectOctaveButton().getToggleState());

    // A reset from elsewhere (another window's) shows within the 50 ms
    // re-read, without any call into the panel.
    rig->setStartupPresetNone();
    rig->setStartupStartsDevice(true);
    rig->setStartupAutodetects(false);
    rig->resetPreferences();
    EXPECT_TRUE(test_support::pumpUntil([&] {
        return shownPanel.startupPresetList().getText() == "Vibrato and Pitch Bend" &&
               !shownPanel.startDeviceButton().getToggleState() &&
               shownPanel.detectOctaveButton().getToggleState();
    }));
    // The window is a local and dies before the fixture's controller, so the controller must let
    // go of its pointer first.
    rig->setPreferencesWindow(nullptr);
}

TEST_F(PreferencesComponentTest, AChosenPresetShowsItsPathAndTheNextStartLoadsIt) {
    // A preset whose zone holds one control mapping.
    const juce::File preset = folder.child("with control.snpreset");
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    ASSERT_TRUE(rig->savePresetFile(preset));
    // Emptied only after saving, so that the mapping remains in the preset file and no longer in
    // the zones.
    rig->clearZones();
    panel.synchronize();

    struct Case {
        const char* what;
        juce::File answer;
        Shown expected;
    };
    // Cancelling has to put the list back on the stored preset instead of leaving it on
    // "Choose...". That also lets the second row select "Choose..." as a change and so be notified
    // again.
    const std::vector<Case> cases = {
        {"cancelled",
         juce::File(),
         {Item::kPresetVibratoPitchBend, "Vibrato and Pitch Bend", false, true}},
        {"chosen", preset, {0, preset.getFullPathName().toStdString(), false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chooserAnswer = c.answer;
        const int opened = choosersOpened;
        panel.startupPresetList().setSelectedId(Item::kPresetChoose, juce::sendNotificationSync);
        EXPECT_EQ(choosersOpened, opened + 1);
        panel.synchronize();
        EXPECT_EQ(shown(), c.expected);
    }
    // A stored path shown as text changes nothing when it is notified.
    panel.startupPresetList().setText(preset.getFullPathName(), juce::sendNotificationSync);
    EXPECT_EQ(rig->startupPresetPath(), preset.getFullPathName().toStdString());

    // The next start, on the same folder, loads that preset.
    rig.controller.reset();
    // The first controller is gone by now, so this one knows only what the folder holds: the
    // preferences with the preset's path, and the preset itself.
    ControllerRig next{folder.path()};
    next->runStartupActions();
    const auto factories = next->mappingFactorySnapshots(0);
    ASSERT_EQ(factories.size(), 1u);
    EXPECT_EQ(factories[0].name, MappingTypeRegistry::typeName(kControl));
}

TEST_F(PreferencesComponentTest, WithoutAControllerNothingHappens) {
    PreferencesComponent lone;
    // Counts the requests and never answers, so the zero expected below shows that a panel without
    // a controller does not even ask for a file.
    lone.setPresetChooser([this](std::function<void(const juce::File&)>) { ++choosersOpened; });
    lone.synchronize();
    lone.startupPresetList().setSelectedId(Item::kPresetChoose, juce::sendNotificationSync);
    click(lone.startDeviceButton());
    click(lone.resetButton());
    EXPECT_EQ(choosersOpened, 0);
    EXPECT_EQ(rig->preferences().getValue("StartupPreset"), "__vib_pb__");
}

TEST_F(PreferencesComponentTest, TheWindowIsHiddenUntilAskedForAndClosingOnlyHidesIt) {
    // A SafePointer turns null when its component is deleted. The check after closing depends on
    // that to tell a hidden window from a destroyed one.
    juce::Component::SafePointer<PreferencesWindow> window = new PreferencesWindow(*rig);
    EXPECT_EQ(window->getName(), "Preferences");
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isOnDesktop());
    EXPECT_EQ(window->getContentComponent()->getWidth(), PreferencesComponent::kWidth);
    EXPECT_EQ(window->getContentComponent()->getHeight(), PreferencesComponent::kHeight);
    EXPECT_EQ(window->getPosition(), juce::Point<int>(60, 60));
    rig->setPreferencesWindow(window.getComponent());

    // The second round shows that a window hidden by closing can be shown again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig->showPreferencesWindow(); // "Preferences..."
        ASSERT_TRUE(test_support::pumpUntil([&] { return window->isVisible(); }));
        EXPECT_TRUE(window->isOnDesktop());
        window->userTriedToCloseWindow(); // the title bar's close button
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(window->isVisible());
    }
    rig->setPreferencesWindow(nullptr);
    // Closing only hides the window, so the test still owns it and deletes it, after the
    // controller has dropped its pointer.
    delete window.getComponent();
}

// The same on a real display, seen from outside through the X server.
TEST_F(PreferencesComponentTest, TheSameWindowComesBackOnTheDisplay) {
    SONATILES_RUN_UNDER_XVFB();
    const std::string display = xtest::childDisplay();
    // Gives the X ids of the visible windows titled exactly "Preferences", or an empty string when
    // there are none.
    const auto mapped = [&display] {
        return xtest::runTool({"xdotool", "search", "--onlyvisible", "--name", "^Preferences$"},
                              display)
            .output;
    };
    PreferencesWindow window(*rig);
    rig->setPreferencesWindow(&window);
    test_support::runMessageLoopBriefly();
    EXPECT_EQ(mapped(), "");

    std::string first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig->showPreferencesWindow();
        std::string id;
        // The assignment inside the condition keeps the id from the last poll, so the window that
        // ended the wait is the one compared below.
        ASSERT_TRUE(test_support::pumpUntil([&] { return !(id = mapped()).empty(); }));
        if (round == 0)
            first = id;
        EXPECT_EQ(id, first) << "a new window was made";
        window.userTriedToCloseWindow();
        // Waits until the window has left the screen; otherwise the next round could find it still
        // showing from this one.
        ASSERT_TRUE(test_support::pumpUntil([&] { return mapped().empty(); }));
    }
    rig->setPreferencesWindow(nullptr);
}

// "Choose..." with the framework's own file dialog on a real display, used as
// a user would: the path typed into it and Return pressed.
TEST_F(PreferencesComponentTest, TheFileDialogTakesATypedPreset) {
    SONATILES_RUN_UNDER_XVFB();
    const std::string display = xtest::childDisplay();
    const juce::File preset = folder.child("typed.snpreset");
    ASSERT_TRUE(rig->savePresetFile(preset));

    // No chooser is set on this panel, unlike the fixture's, so selecting "Choose..." opens the
    // real dialog.
    PreferencesComponent dialogPanel(&*rig); // with the framework's dialog
    dialogPanel.startupPresetList().setSelectedId(Item::kPresetChoose, juce::sendNotificationSync);
    std::string dialog;
    ASSERT_TRUE(test_support::pumpUntil([&] {
        dialog = xtest::runTool({"xdotool", "search", "--onlyvisible", "--name",
                                 std::string("^") + PreferencesComponent::kChooserTitle + "$"},
                                display)
                     .output;
        return !dialog.empty();
    }));
    // The tool prints one id per line; this keeps the first and drops the line break, which would
    // spoil the id as an argument.
    dialog = dialog.substr(0, dialog.find('\n'));
    // Runs one xdotool command, then the message loop for 100 ms. The dialog belongs to this
    // process, so it handles the events only while that loop runs.
    const auto key = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_TRUE(xtest::runTool(arguments, display).ok());
        // The X server keeps the events in order; this only lets them flow.
        test_support::pumpUntil([] { return false; }, 100);
    };
    // The dialog's "file:" field runs along its bottom, above the buttons.
    const xtest::ToolResult size =
        xtest::runTool({"xdotool", "getwindowgeometry", "--shell", dialog}, display);
    int width = 0, height = 0;
    // Picks the numbers out of lines such as "WIDTH=600": the search finds the name, the offset
    // skips its six characters, and stoi stops at the line's end.
    for (const char* field : {"WIDTH=", "HEIGHT="}) {
        const auto at = size.output.find(field);
        ASSERT_NE(at, std::string::npos) << size.output;
        (field[0] == 'W' ? width : height) = std::stoi(size.output.substr(at + std::strlen(field)));
    }
    // The position is relative to the dialog: in one of 600 x 500 pixels the pointer goes to (300,
    // 437). A change in the dialog's layout would need another offset from the bottom.
    key({"mousemove", "--window", dialog, std::to_string(width / 2), std::to_string(height - 63)});
    key({"click", "1"});
    key({"type", "--delay", "20", preset.getFullPathName().toStdString()});
    key({"key", "Return"});
    key({"key", "Return"});
    // The dialog reports its choice through the message loop, so the stored path is polled for
    // instead of being read once.
    EXPECT_TRUE(test_support::pumpUntil([&] {
        return rig->startupPresetPath() == preset.getFullPathName().toStdString();
    })) << rig->startupPresetPath();
    EXPECT_EQ(dialogPanel.startupPresetList().getText(), preset.getFullPathName());
}

} // namespace
