/*
 * Brings the program up and down in a fixed order around one controller. Start-up builds the
 * windows, hands two of them to the controller, runs its start-up actions and then starts the demo
 * or the log if asked. A quit signal and the framework's own quit request both pass through
 * systemRequestedQuit(), which ends the message loop.
 */
#include "gui/SonatilesApplication.h"

#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"

#include <string>

namespace {

// Holds the options between setLaunchOptions() and the constructor, which copies them, because
// create() takes no arguments.
CommandLineOptions launchOptions;

void printError(const std::string& text) {
    LogSink::error("sonatiles: " + text);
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
        quit();
        return;
    }
    if (options_.log && controller_.startLogging())
        LogSink::out("Recording log files in " + controller_.loggingDirectory());

    LogSink::out("Sonatiles " SONATILES_VERSION_STRING " is running with its windows; " +
                 controller_.oscControlStatus() + ".");
}

bool SonatilesApplication::startDemo() {
    std::string error;
    // connect() runs only once start() has succeeded; both report through the same error string.
    if (demo_.start(options_.devicesimPath, error) && demo_.connect(controller_, error))
        return true;
    if (!error.empty()) // empty when a quit signal cancelled the start
        printError(error);
    return false;
}

void SonatilesApplication::shutdown() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    LogSink::out("Sonatiles is shutting down.");
    // The device hears its stop command before any window closes.
    if (controller_.sensorDeviceRunning())
        controller_.stopSensorScanning();
    mainWindow.reset();
    // The controller drops its pointers before the two windows they point to are deleted below.
    controller_.setKeyboardDisplayWindow(nullptr);
    controller_.setPreferencesWindow(nullptr);
    displayWindow.reset();
    preferencesWindow.reset();
    quitSignals_.reset();
    LogSink::out("Status: " + MainApplicationController::statusLine(controller_.statusReport()));
}

void SonatilesApplication::systemRequestedQuit() {
    quit();
}
