#pragma once

#include "app/CommandLineOptions.h"
#include "app/DemoService.h"
#include "app/MainApplicationController.h"
#include "app/QuitSignalWatcher.h"
#include "gui/GraphicsDisplayWindow.h"
#include "gui/MainWindow.h"
#include "gui/PreferencesWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The desktop application. The framework creates it (after its own GUI
// support), calls initialise, runs the message loop, calls shutdown once the
// loop ends and deletes it.
//
// It owns the controller and the three long-lived windows, and fixes the
// order they come up and go down in: the controller (the whole engine) with
// the application object; the main window, then the hidden keyboard display
// and preferences windows, handed to the controller, then the start-up
// actions in initialise; at shutdown the sensor device's stop command first,
// then the main window, then the other two; the controller last, with the
// application object. The demo's simulator outlives the controller.
//
// Message thread only.
class SonatilesApplication : public juce::JUCEApplication {
public:
    // What the command line asked for; set before the framework creates the
    // application.
    static void setLaunchOptions(const CommandLineOptions& options);
    // The framework's factory of the application object.
    static juce::JUCEApplicationBase* create();

    SonatilesApplication();
    ~SonatilesApplication() override;

    const juce::String getApplicationName() override { return "Sonatiles"; }
    const juce::String getApplicationVersion() override { return SONATILES_VERSION_STRING; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;
    void anotherInstanceStarted(const juce::String&) override {}
    void suspended() override {}
    void resumed() override {}
    void unhandledException(const std::exception*, const juce::String&, int) override {}

    MainApplicationController& controller() { return controller_; }

private:
    // The demo's stand-in for the sensor device, started after the start-up
    // actions; false when it could not start.
    bool startDemo();

    CommandLineOptions options_;
    // Declared first, so it ends after the controller has closed its port.
    DemoService demo_;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<GraphicsDisplayWindow> displayWindow;
    std::unique_ptr<PreferencesWindow> preferencesWindow;
    MainApplicationController controller_;
    std::unique_ptr<QuitSignalWatcher> quitSignals_;
};
