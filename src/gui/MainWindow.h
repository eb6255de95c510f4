#pragma once

#include "gui/ControlWindowMainComponent.h"
#include "gui/RefreshTickSchedule.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainApplicationController;

// The program's main window: the control panel as its content, the menu bar
// with the program's commands, and a synchronise every 50 ms (on the
// window's refresh ticks, see RefreshTickSchedule) that keeps the panel in
// step with the engine. Closing it quits the program.
//
// Message thread only.
class MainWindow : public juce::DocumentWindow,
                   public juce::MenuBarModel,
                   public juce::ApplicationCommandTarget {
public:
    enum CommandIds {
        kClearSettings = 0x2001,
        kOpenPreset = 0x2002,
        kSavePreset = 0x2003,
        kRescanDevices = 0x2020,
        kRecordLogFile = 0x2021,
        kPlayLog = 0x2022,
        kEnableExperimentalMappings = 0x2023,
        kPreferences = 0x2025,
        kShowControls = 0x2030,
        kShowKeyboardDisplay = 0x2031,
    };
    static constexpr int kMaximumHeight = 2048;
    static constexpr int kTimerPeriodMs = 50;

    explicit MainWindow(MainApplicationController& controller);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    juce::ApplicationCommandManager& commandManager() { return commandManager_; }
    ControlWindowMainComponent& controlPanel() { return controlPanel_; }

    // DocumentWindow
    void closeButtonPressed() override;

    // MenuBarModel
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int menuIndex, const juce::String& menuName) override;
    // Items are chosen through the command manager; nothing to do here.
    void menuItemSelected(int, int) override {}

    // ApplicationCommandTarget
    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform(const InvocationInfo& info) override;

private:
    // "Clear Settings": asks first, in a box of its own.
    void confirmClearSettings();

    MainApplicationController& controller_;
    juce::ApplicationCommandManager commandManager_;
    ControlWindowMainComponent controlPanel_;
    std::unique_ptr<RefreshTickSchedule> synchronizing_;
};
