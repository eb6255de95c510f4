// The sonatiles program. Until the windows exist it always runs headless: it
// builds the application controller (which applies the preferences), runs the
// start-up actions and then the framework's message loop with no window,
// obeying OSC control, until SIGINT or SIGTERM.
//
// Shutdown order: stop the sensor device's scanning with its stop command,
// print the status report ("Status: name value ..."), then destroy the
// controller (zones, OSC control interface, then the engine
// in reverse order of construction; the preferences are written last), then
// end the demo's device simulator.
#include "app/CommandLineOptions.h"
#include "app/DeviceSimulatorProcess.h"
#include "app/MainApplicationController.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#if !(JUCE_LINUX || JUCE_BSD)
#error "the headless program watches for quit signals through the Linux event loop"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "sonatiles";

// Set by the signal handler, for the start-up steps that run before the
// message loop (they poll it while they wait).
std::atomic<bool> quitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The signal handler writes one byte into this pipe; the message loop watches
// its read end, so a quit signal wakes the message thread and nothing polls
// for it. Both ends are non-blocking: a handler never waits on a full pipe.
int quitPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
    quitRequested.store(true);
    const int savedErrno = errno;
    const char byte = 1;
    if (quitPipe[1] >= 0 && ::write(quitPipe[1], &byte, 1) < 0) {
        // Full: a byte is there already, which is all the reader needs.
    }
    errno = savedErrno;
}

bool quitWasRequested() {
    return quitRequested.load();
}

void installSignalHandlers() {
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        quitPipe[0] = quitPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C while shutting down ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A TCP destination that goes away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

// Ends the message loop when a quit signal arrives: the message loop polls
// the quit pipe with its other descriptors and calls back on the message
// thread. A signal that came before the loop ran is found at its first pass.
// Message thread; the framework must be initialised.
class QuitSignalWatcher {
public:
    QuitSignalWatcher() {
        if (quitPipe[0] < 0)
            return;
        juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [](int fd) {
            char bytes[16];
            while (::read(fd, bytes, sizeof bytes) > 0) {
            }
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
    }
    ~QuitSignalWatcher() {
        if (quitPipe[0] >= 0)
            juce::LinuxEventLoop::unregisterFdCallback(quitPipe[0]);
    }
    QuitSignalWatcher(const QuitSignalWatcher&) = delete;
    QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;
};

void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kName, text.c_str());
    std::fflush(stderr);
}

std::string oscInputStatus(MainApplicationController& controller) {
    if (!controller.oscReceiveEnabled())
        return "OSC control is off (preference \"OSCReceiveEnabled\")";
    const int port = controller.oscReceiver().port();
    if (port == 0)
        return "OSC control could not listen on port " +
               std::to_string(controller.oscReceivePort());
    return "OSC control on " + controller.oscReceiveAddress() + " port " + std::to_string(port);
}

int runHeadless(const CommandLineOptions& options) {
    DeviceSimulatorProcess simulator;
    if (options.demo) {
        const juce::File program = DeviceSimulatorProcess::findProgram(
            options.devicesimPath,
            juce::File::getSpecialLocation(juce::File::currentExecutableFile));
        if (program == juce::File()) {
            printError(options.devicesimPath.empty()
                           ? std::string("cannot find ") + DeviceSimulatorProcess::kProgramName +
                                 " next to this program; give it with --devicesim PATH"
                           : "no simulator program at " + options.devicesimPath);
            return 1;
        }
        std::string error;
        if (!simulator.start(program.getFullPathName().toStdString(), {"--no-scan-on-start"}, error,
                             DeviceSimulatorProcess::kStartTimeoutMs, quitWasRequested)) {
            if (quitWasRequested())
                return 0;
            printError("the device simulator did not start: " + error);
            return 1;
        }
        printLine("Demo: simulated sensor device on " + simulator.ptyPath());
    }

    int result = 0;
    {
        MainApplicationController controller;
        controller.runStartupActions();

        if (options.demo && !controller.startSensorDevice(simulator.ptyPath())) {
            printError("the simulated sensor device did not start: " +
                       controller.deviceErrorMessage());
            result = 1;
        }
        if (options.log && result == 0) {
            if (controller.startLogging())
                printLine("Recording log files in " + controller.loggingDirectory());
        }

        if (result == 0) {
            printLine("Sonatiles " SONATILES_VERSION_STRING " is running headless; " +
                      oscInputStatus(controller) + ". Press Ctrl-C to quit.");
            QuitSignalWatcher watcher;
            juce::MessageManager::getInstance()->runDispatchLoop();
        }

        printLine("Sonatiles is shutting down.");
        if (controller.sensorDeviceRunning())
            controller.sensorDevice().stopAutoGather(true);
        // What the run received and what is left on: with scanning stopped,
        // no touch should be on and no note sounding.
        printLine("Status: " + MainApplicationController::statusLine(controller.statusReport()));
    }
    simulator.stop();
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
        std::fprintf(stderr, "Try '%s --help'.\n", kName);
        return 2;
    }
    if (options.help) {
        std::fputs(CommandLineOptions::helpText(), stdout);
        return 0;
    }
    if (options.version) {
        printLine("Sonatiles " SONATILES_VERSION_STRING);
        return 0;
    }
    if (!options.headless)
        printLine("Sonatiles: the windows are not built yet; running headless.");

    installSignalHandlers();
    const juce::ScopedJuceInitialiser_GUI framework;
    return runHeadless(options);
}
