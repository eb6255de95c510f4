/*
 * Builds the program's top-level window and turns its menu items and key presses into calls on the
 * application controller. One command manager sits between them: getAllCommands lists the ids,
 * getCommandInfo supplies text, keys and state, and perform carries a command out. The constructor
 * connects controller, panel and menu before it starts the periodic synchronise. The destructor
 * takes these connections apart again while the members they use are still alive.
 */
#include "gui/MainWindow.h"

#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"

namespace {

// The edit commands are listed, with their usual keys, but do nothing.
const juce::CommandID kEditCommands[] = {
    juce::StandardApplicationCommandIDs::undo,      juce::StandardApplicationCommandIDs::redo,
    juce::StandardApplicationCommandIDs::cut,       juce::StandardApplicationCommandIDs::copy,
    juce::StandardApplicationCommandIDs::paste,     juce::StandardApplicationCommandIDs::del,
    juce::StandardApplicationCommandIDs::selectAll,
};

// The preset dialogs: the framework's own chooser (the same on every
// desktop), run modally from the command.
bool choosePresetFile(bool saving, const std::string& title, juce::File& chosen) {
    // The final false turns the native dialog off. Both browse calls block until the dialog
    // closes, and browseForFileToSave(true) asks before an existing file is overwritten.
    juce::FileChooser chooser(title, juce::File(), "*.snpreset", false);
    const bool ok = saving ? chooser.browseForFileToSave(true) : chooser.browseForFileToOpen();
    // After a cancel, chosen keeps whatever the caller had in it.
    if (ok)
        chosen = chooser.getResult();
    return ok;
}

} // namespace

// The controller is held by reference and is still called in the destructor, so it must outlive
// the window.
MainWindow::MainWindow(MainApplicationController& controller)
    : juce::DocumentWindow("Sonatiles", juce::Colour(211, 211, 211),
                           juce::DocumentWindow::allButtons, true),
      controller_(controller) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The platform's title bar, chosen before the content sizes the window,
    // so that the size is the panel's plus the menu bar's only.
    setUsingNativeTitleBar(true);
    // Registration calls getAllCommands and getCommandInfo at once, and the latter queries
    // controller_, which is already set by then. The application is registered too because the
    // File menu's quit command comes from it, not from this window.
    commandManager_.registerAllCommandsForTarget(this);
    commandManager_.registerAllCommandsForTarget(juce::JUCEApplication::getInstance());
    // The key mappings are a key listener, so the default keys given in getCommandInfo work while
    // this window has the focus.
    addKeyListener(commandManager_.getKeyMappings());

    // The menu bar is drawn inside the window on this platform; the content
    // size below adds its height to the window's.
    setMenuBar(this);
    setApplicationCommandManagerToWatch(&commandManager_);

    controlPanel_.setMainApplicationController(&controller_);
    controlPanel_.setCurrentDeviceListGeneration(controller_.deviceListGeneration());
    controlPanel_.updateDeviceLists();
    // Non-owned, because the panel is a member and the window must not delete it. The true makes
    // the window take the panel's size, which the centring and the resize limits below read.
    setContentNonOwned(&controlPanel_, true);

    // Commands start at this window whatever has the focus. getNextCommandTarget returns null, so
    // an id not listed here, such as quit, falls through to the application object.
    commandManager_.setFirstCommandTarget(this);
    controller_.setPresetFileChooser(choosePresetFile);
    // Created after the panel is connected and filled, because its callback uses the panel.
    synchronizing_ = std::make_unique<RefreshTickSchedule>(*this, kTimerPeriodMs,
                                                           [this] { controlPanel_.synchronize(); });

    centreWithSize(getWidth(), getHeight());
    setResizable(true, true);
    // Minimum and maximum width are the same, so only the height can change, from the initial
    // height up to kMaximumHeight.
    setResizeLimits(getWidth(), getHeight(), getWidth(), kMaximumHeight);
    setVisible(true);
}

MainWindow::~MainWindow() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The controller lives on after this window, so it must not keep the chooser this window gave
    // it.
    controller_.setPresetFileChooser(nullptr);
    setMenuBar(nullptr);
    // The menu-bar model stops watching the command manager now, while the
    // manager (a member, gone before the base classes) is still there.
    setApplicationCommandManagerToWatch(nullptr);
    // The tick callback captures this, so the ticks end before the panel is detached.
    synchronizing_.reset();
    // Only detaches the panel; it is destroyed later as a member.
    clearContentComponent();
}

// Asks the application to quit instead of deleting the window here, so the application decides
// when the window goes.
void MainWindow::closeButtonPressed() {
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}

// The position of a name is the menuIndex that getMenuForIndex switches on: "Edit" is 1, for
// example. Both must be changed together.
juce::StringArray MainWindow::getMenuBarNames() {
    return {"File", "Edit", "Control", "Window"};
}

// Builds a new menu at each call. The command manager supplies each item's text, key, tick and
// enabled state from getCommandInfo, and picking an item invokes its command.
juce::PopupMenu MainWindow::getMenuForIndex(int menuIndex, const juce::String&) {
    juce::PopupMenu menu;
    auto add = [&](juce::CommandID id) { menu.addCommandItem(&commandManager_, id); };
    switch (menuIndex) {
    case 0:
        add(kClearSettings);
        menu.addSeparator();
        add(kOpenPreset);
        add(kSavePreset);
        menu.addSeparator();
        add(juce::StandardApplicationCommandIDs::quit);
        break;
    case 1:
        add(juce::StandardApplicationCommandIDs::undo);
        add(juce::StandardApplicationCommandIDs::redo);
        menu.addSeparator();
        add(juce::StandardApplicationCommandIDs::cut);
        add(juce::StandardApplicationCommandIDs::copy);
        add(juce::StandardApplicationCommandIDs::paste);
        add(juce::StandardApplicationCommandIDs::del);
        menu.addSeparator();
        add(juce::StandardApplicationCommandIDs::selectAll);
        break;
    case 2:
        add(kRescanDevices);
        menu.addSeparator();
        add(kRecordLogFile);
        add(kPlayLog);
        menu.addSeparator();
        add(kEnableExperimentalMappings);
        menu.addSeparator();
        add(kPreferences);
        break;
    case 3:
        add(kShowControls);
        add(kShowKeyboardDisplay);
        break;
    default:
        break;
    }
    return menu;
}

// A command has to be listed here to be registered; addCommandItem adds nothing for an id the
// manager does not know.
void MainWindow::getAllCommands(juce::Array<juce::CommandID>& commands) {
    commands.addArray({kClearSettings, kOpenPreset, kSavePreset, kRescanDevices, kRecordLogFile,
                       kPlayLog, kEnableExperimentalMappings, kPreferences, kShowControls,
                       kShowKeyboardDisplay});
    for (juce::CommandID id : kEditCommands)
        commands.add(id);
}

// Runs at registration and again when the manager needs a command's current state, so ticks are
// read from the controller here and not stored.
void MainWindow::getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) {
    using juce::ModifierKeys;
    // commandModifier is the Command key on macOS and Ctrl elsewhere.
    const int ctrl = ModifierKeys::commandModifier;
    auto key = [&](int character, int modifiers) {
        result.addDefaultKeypress(character, modifiers);
    };
    switch (commandID) {
    case kClearSettings:
        result.setInfo("Clear Settings", "Clears the current settings", "Presets", 0);
        break;
    case kOpenPreset:
        result.setInfo("Open Preset...", "Opens an existing preset", "Presets", 0);
        key('o', ctrl);
        break;
    case kSavePreset:
        result.setInfo("Save Preset...", "Saves the current preset", "Presets", 0);
        key('s', ctrl);
        break;
    case kRescanDevices:
        result.setInfo("Rescan Devices", "Rescans available Sonatiles and MIDI devices", "Control",
                       0);
        key('r', ctrl);
        break;
    case kRecordLogFile:
        result.setInfo("Record Log File", "Records Sonatiles and MIDI data to file", "Control", 0);
        result.setTicked(controller_.loggingActive());
        break;
    case kPlayLog:
        result.setInfo("Play Log...", "Plays Sonatiles and MIDI from file", "Control", 0);
        result.setActive(false);
        break;
    case kEnableExperimentalMappings:
        result.setInfo("Enable Experimental Mappings",
                       "Enables mappings which are still experimental", "Control", 0);
        result.setTicked(controller_.experimentalMappingsEnabled());
        break;
    case kPreferences:
        result.setInfo("Preferences...", "General application preferences", "Control", 0);
        break;
    case kShowControls:
        result.setInfo("Sonatiles Controls", "Show control and mapping window", "Window", 0);
        key('1', ctrl);
        break;
    case kShowKeyboardDisplay:
        result.setInfo("Keyboard Display", "Show keyboard display", "Window", 0);
        key('2', ctrl);
        break;
    case juce::StandardApplicationCommandIDs::undo:
        result.setInfo("Undo", "Undo", "Editing", 0);
        key('z', ctrl);
        result.setActive(false);
        break;
    case juce::StandardApplicationCommandIDs::redo:
        result.setInfo("Redo", "Redo", "Editing", 0);
        // Shares the letter z with undo; only the added shift tells the two apart.
        key('z', ctrl | ModifierKeys::shiftModifier);
        result.setActive(false);
        break;
    case juce::StandardApplicationCommandIDs::cut:
        result.setInfo("Cut", "Cut", "Editing", 0);
        key('x', ctrl);
        result.setActive(false);
        break;
    case juce::StandardApplicationCommandIDs::copy:
        result.setInfo("Copy", "Copy", "Editing", 0);
        key('c', ctrl);
        result.setActive(false);
        break;
    case juce::StandardApplicationCommandIDs::paste:
        result.setInfo("Paste", "Paste", "Editing", 0);
        key('v', ctrl);
        result.setActive(false);
        break;
    case juce::StandardApplicationCommandIDs::del:
        result.setInfo("Delete", "Delete", "Editing", 0);
        result.setActive(false);
        break;
    case juce::StandardApplicationCommandIDs::selectAll:
        result.setInfo("Select All", "Select All", "Editing", 0);
        key('a', ctrl);
        result.setActive(false);
        break;
    default:
        break;
    }
}

// Returns true when the command was handled. The manager does not dispatch commands marked
// inactive in getCommandInfo, so the edit commands need no case.
bool MainWindow::perform(const InvocationInfo& info) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    switch (info.commandID) {
    case kClearSettings:
        confirmClearSettings();
        return true;
    case kOpenPreset:
        controller_.loadPresetInteractive();
        return true;
    case kSavePreset:
        controller_.savePresetInteractive();
        return true;
    case kRescanDevices:
        controller_.rescanDevices();
        return true;
    case kRecordLogFile:
        // One item both starts and stops logging. The choice follows the controller's state, the
        // same one the tick shows, so it stays right if logging was switched elsewhere.
        if (controller_.loggingActive())
            controller_.stopLogging();
        else
            controller_.startLogging();
        return true;
    case kEnableExperimentalMappings:
        controller_.setExperimentalMappingsEnabled(!controller_.experimentalMappingsEnabled());
        return true;
    case kPreferences:
        controller_.showPreferencesWindow();
        return true;
    case kShowControls:
        toFront(true);
        return true;
    case kShowKeyboardDisplay:
        controller_.showKeyboardDisplayWindow();
        return true;
    default:
        return false;
    }
}

void MainWindow::confirmClearSettings() {
    // With a callback given, the box returns at once and the answer comes later, when the window
    // may be gone. The SafePointer then reads as null, where a captured this would dangle.
    juce::Component::SafePointer<MainWindow> window(this);
    juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::QuestionIcon, "Clear settings",
                                       "Are you sure you want to clear all zones and mappings?",
                                       juce::String(), juce::String(), nullptr,
                                       juce::ModalCallbackFunction::create([window](int result) {
                                           // Cancel gives 0 and OK gives 1, so only OK clears the
                                           // zones.
                                           if (result != 0 && window != nullptr)
                                               window->controller_.clearZones();
                                       }));
}
