/*
 * Runs the desktop program from start-up to shutdown. The launch options wait in a file-level
 * variable until the framework builds the application, which copies them. initialise() then
 * creates the windows, gives two of them to the controller, and starts the demo or the logging if
 * asked; shutdown() stops the device and takes the windows down again.
 */
#include "gui/SonatilesApplication.h"

#include "core/MessageThreadCheck.h"

#include <cstdio>
#include <string>

namespace {

// The framework's factory function takes no arguments, so the options reach the constructor
// through this variable and must be set before create() runs.
CommandLineOptions launchOptions;

void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe or file is buffered in blocks, so without the flush a reader would see the
    // line late.
    std::fflush(stdout);
}

void printError(const std::string& text) {
    std::fprintf(stderr, "sonatiles: %s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace

void SonatilesApplication::setLaunchOptions(const CommandLineOptions& options) {
    launchOptions = options;
}

juce::JUCEApplicationBase* SonatilesApplication::create() {
    return new SonatilesApplication();
}

SonatilesApplication::SonatilesApplication() : options_(launchOptions) {}

SonatilesApplication::~SonatilesApplication() = default;

void SonatilesApplication::initialise(const juce::String&) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    quitSignals_ = std::make_unique<QuitSignalWatcher>([this] { systemRequestedQuit(); });

    mainWindow = std::make_unique<MainWindow>(controller_);
    displayWindow = std::make_unique<GraphicsDisplayWindow>(controller_);
    preferencesWindow = std::make_unique<PreferencesWindow>(controller_);
    controller_.setKeyboardDisplayWindow(displayWindow.get());
    controller_.setPreferencesWindow(preferencesWindow.get());

    controller_.runStartupActions();

    if (options_.demo && !startDemo()) {
        // As headless: a demo that cannot run ends the program.
        setApplicationReturnValue(QuitSignalWatcher::requested() ? 0 : 1);
        // quit() only asks the message loop to end, so the return is needed to skip the rest;
        // shutdown() still runs afterwards.
        quit();
        return;
    }
    if (options_.log && controller_.startLogging())
        printLine("Recording log files in " + controller_.loggingDirectory());

    printLine("Sonatiles " SONATILES_VERSION_STRING " is running with its windows; " +
              controller_.oscControlStatus() + ".");
}

bool SonatilesApplication::startDemo() {
    std::string error;
    if (!simulator_.startForDemo(options_.devicesimPath, error, QuitSignalWatcher::requested)) {
        // A start cut short by a quit request is no error, so nothing is printed and initialise()
        // sets exit code 0.
        if (!QuitSignalWatcher::requested())
            printError(error);
        return false;
    }
    printLine("Demo: simulated sensor device on " + simulator_.ptyPath());
    if (!controller_.startSensorDevice(simulator_.ptyPath(),
                                       MainApplicationController::DevicePath::StandIn)) {
        printError("the simulated sensor device did not start: " +
                   controller_.deviceErrorMessage());
        return false;
    }
    return true;
}

void SonatilesApplication::shutdown() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    printLine("Sonatiles is shutting down.");
    // The device hears its stop command before any window closes.
    if (controller_.sensorDeviceRunning())
        controller_.sensorDevice().stopAutoGather(true);
    mainWindow.reset();
    // The controller holds plain pointers to these windows, so they are cleared before the windows
    // are destroyed.
    controller_.setKeyboardDisplayWindow(nullptr);
    controller_.setPreferencesWindow(nullptr);
    displayWindow.reset();
    preferencesWindow.reset();
    quitSignals_.reset();
    printLine("Status: " + MainApplicationController::statusLine(controller_.statusReport()));
}

void SonatilesApplication::systemRequestedQuit() {
    quit();
}
