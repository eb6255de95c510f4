// The sonatiles program. With a display it runs as a desktop application:
// the application object builds the controller, opens the windows and runs
// the start-up actions, and the framework's message loop runs until the user
// quits (the window's close button, Ctrl+Q, File > Quit, SIGINT or SIGTERM).
//
// With --headless, or with no display to open windows on, it builds the
// application controller (which applies the preferences), runs the start-up
// actions and then the framework's message loop with no window, obeying OSC
// control, until SIGINT or SIGTERM.
//
// Shutdown order: stop the sensor device's scanning with its stop command,
// (close the windows,) print the status report ("Status: name value ..."),
// then destroy the controller (zones, OSC control interface, then the engine
// in reverse order of construction; the preferences are written last), then
// end the demo's device simulator.
#include "app/CommandLineOptions.h"
#include "app/DemoService.h"
#include "app/MainApplicationController.h"
#include "app/QuitSignalWatcher.h"
#include "core/LogSink.h"
#include "gui/DisplayProbe.h"
#include "gui/SonatilesApplication.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "sonatiles";

void printLine(const std::string& text) {
    LogSink::out(text);
}

void printError(const std::string& text) {
    LogSink::errorf("%s: %s", kName, text.c_str());
}

int runHeadless(const CommandLineOptions& options) {
    DemoService demo;
    std::string error;
    if (options.demo && !demo.start(options.devicesimPath, error)) {
        if (error.empty()) // a quit signal came first
            return 0;
        printError(error);
        return 1;
    }

    int result = 0;
    {
        MainApplicationController controller;
        controller.runStartupActions();

        if (options.demo && !demo.connect(controller, error)) {
            printError(error);
            result = 1;
        }
        if (options.log && result == 0) {
            if (controller.startLogging())
                printLine("Recording log files in " + controller.loggingDirectory());
        }

        if (result == 0) {
            printLine("Sonatiles " SONATILES_VERSION_STRING " is running headless; " +
                      controller.oscControlStatus() + ". Press Ctrl-C to quit.");
            QuitSignalWatcher watcher(
                [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
            juce::MessageManager::getInstance()->runDispatchLoop();
        }

        printLine("Sonatiles is shutting down.");
        if (controller.sensorDeviceRunning())
            controller.stopSensorScanning();
        // What the run received and what is left on: with scanning stopped,
        // no touch should be on and no note sounding.
        printLine("Status: " + MainApplicationController::statusLine(controller.statusReport()));
    }
    demo.stop();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    const CommandLineOptions options = CommandLineOptions::parse(args);
    if (!options.error.empty()) {
        printError(options.error);
        LogSink::errorf("Try '%s --help'.", kName);
        return 2;
    }
    if (options.help) {
        // The text ends with its own newline, which the sink adds.
        std::string help = CommandLineOptions::helpText();
        if (!help.empty() && help.back() == '\n')
            help.pop_back();
        LogSink::out(help);
        return 0;
    }
    if (options.version) {
        printLine("Sonatiles " SONATILES_VERSION_STRING);
        return 0;
    }
    QuitSignalWatcher::installHandlers();
    if (!options.headless) {
        std::string why;
        if (DisplayProbe::canOpenWindows(why)) {
            SonatilesApplication::setLaunchOptions(options);
            juce::JUCEApplicationBase::createInstance = &SonatilesApplication::create;
            std::vector<const char*> arguments(argv, argv + argc);
            return juce::JUCEApplicationBase::main(argc, arguments.data());
        }
        printLine("Sonatiles: " + why + "; running headless.");
    }

    const juce::ScopedJuceInitialiser_GUI framework;
    return runHeadless(options);
}
