// sonatiles-devicesim: a touch-sensor device on a pseudo-terminal.
#include "devicesim/DeviceSimulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// The defaults are repeated here as plain text. main sets those for the gesture and scan-on-start,
// while hardware, software, octaves and the like come from DeviceSimulatorConfig, so change both
// places together.
const char* const kHelp =
    R"(Usage: sonatiles-devicesim [options]

Simulates a Sonatiles touch-sensor device on a pseudo-terminal. Prints the path
of the pseudo-terminal on the first line of standard output, then runs until
SIGINT or SIGTERM (or the end of standard input with --exit-on-eof). SIGUSR1
stops scanning, as the stop command does. With no options it is a plausible
device: hardware 2, software 2.0, 4 octaves, every key sensed, no RGB LEDs, and
it streams frames as soon as it is started, playing a looping demo gesture.

Options:
  --hardware N        hardware version (default 2)
  --software N.M      software version, major.minor (default 2.0)
  --octaves N         number of octave boards, 1-16 (default 4)
  --lowest-key N      lowest sensed key index of board 0, 0-12 (default 0)
  --key-mask M,M,...  key masks of the boards in hexadecimal, e.g.
                      0fff,0fff,0fff,1fff (bit k set: key k has a sensor;
                      boards not listed get 0fff, the last board 1fff)
  --leds              report RGB LEDs in the status frame
  --rate HZ           scans per second, one frame per board per scan
                      (default 1000)
  --frame-counter N   frame counter of the first scan (default 0)
  --gesture KIND      demo, press, slide, rock, chord or none (default demo);
                      repeats on key 12, the C of the second board
  --scan-on-start     stream frames at once, without waiting for the start
                      command (the default)
  --no-scan-on-start  stream only between the start and stop commands
  --print-leds        print every LED command received on standard output
  --count-file PATH   at exit, write the frame counters to PATH as lines
                      "framesSent N", "centroidFramesSent N" and
                      "commandsReceived N"
  --exit-on-eof       also exit when standard input reaches its end
  --help              print this help and exit
)";

// Set by the signal handlers and polled by the loop in main. volatile sig_atomic_t is a type a
// handler may portably write while the main flow reads it.
volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t stopScanningSignal = 0;

// Only sets a flag: closing the simulator and writing the counters are not async-signal-safe, so
// main does both after its loop ends.
void onSignal(int) {
    stopSignal = 1;
}

void onStopScanningSignal(int) {
    stopScanningSignal = 1;
}

// Exit status 2 marks a bad command line, while main returns 1 for failures at run time. As this
// never returns, callers can go on as if their value were valid.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "sonatiles-devicesim: %s\nTry 'sonatiles-devicesim --help'.\n",
                 message.c_str());
    std::exit(2);
}

// Returns the value only if the whole text is a number from minimum to maximum, both included;
// otherwise the program exits through usageError. "12x" is refused because parsing stops at the x.
// errno is cleared first since strtoll sets it on overflow but does not reset it on success.
long long parseInteger(const std::string& option, const std::string& text, long long minimum,
                       long long maximum, int base = 10) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, base);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || value < minimum ||
        value > maximum)
        usageError("invalid value for " + option + ": '" + text + "'");
    return value;
}

void printLed(const DeviceSimulator::LedCommand& led) {
    if (led.allOff)
        std::printf("LED all off\n");
    else
        std::printf("LED board %d led %d red %d green %d blue %d\n", led.board, led.led, led.red,
                    led.green, led.blue);
}

} // namespace

int main(int argc, char** argv) {
    DeviceSimulatorConfig config;
    // Set before the options are read, so --no-scan-on-start can override it. If both scan options
    // are given, the last one wins.
    config.scanOnStart = true;
    std::string gesture = "demo";
    std::string countFile;
    bool printLeds = false;
    bool exitOnEof = false;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument and advances i past it, so each call consumes one argument. A
        // branch that needs its text more than once must store it, as --software does.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError("option " + option + " needs a value");
            return argv[++i];
        };
        if (option == "--help" || option == "-h") {
            // Arguments are handled in order, so an invalid option placed before --help still ends
            // in a usage error.
            std::fputs(kHelp, stdout);
            return 0;
        } else if (option == "--hardware") {
            config.hardwareVersion = static_cast<int>(parseInteger(option, value(), 0, 255));
        } else if (option == "--software") {
            const std::string text = value();
            const auto dot = text.find('.');
            // "2.1" gives dot = 1, hence major "2" and minor "1". For "2", dot is npos, so substr
            // takes the whole text and the minor version becomes 0. "2." is refused because its
            // minor part is empty.
            config.softwareVersion =
                static_cast<int>(parseInteger(option, text.substr(0, dot), 0, 255));
            config.softwareMinor =
                dot == std::string::npos
                    ? 0
                    : static_cast<int>(parseInteger(option, text.substr(dot + 1), 0, 255));
        } else if (option == "--octaves") {
            config.octaves = static_cast<int>(parseInteger(option, value(), 1, 16));
        } else if (option == "--lowest-key") {
            config.lowestKey = static_cast<int>(parseInteger(option, value(), 0, 12));
        } else if (option == "--key-mask") {
            const std::string text = value();
            std::size_t start = 0;
            // A repeated --key-mask replaces the earlier list instead of adding to it.
            config.keyMasks.clear();
            // The <= lets an empty last item through to parseInteger, which refuses it: in "0fff,"
            // the second item starts at 5, equal to the size. With < the trailing comma would pass
            // unnoticed.
            while (start <= text.size()) {
                const auto comma = text.find(',', start);
                const std::string item = text.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                // 0x1FFF has bits 0 to 12 set, the highest key index being 12.
                config.keyMasks.push_back(
                    static_cast<std::uint16_t>(parseInteger(option, item, 0, 0x1FFF, 16)));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (option == "--leds") {
            config.rgbLeds = true;
        } else if (option == "--rate") {
            const std::string text = value();
            char* end = nullptr;
            const double rate = std::strtod(text.c_str(), &end);
            // Written as !(rate > 0.0) so that NaN, which strtod accepts, is refused along with
            // zero and negative rates.
            if (text.empty() || *end != '\0' || !(rate > 0.0) || rate > 100000.0)
                usageError("invalid value for --rate: '" + text + "'");
            config.scanRateHz = rate;
        } else if (option == "--frame-counter") {
            config.firstFrameCounter =
                static_cast<std::uint32_t>(parseInteger(option, value(), 0, 4294967295LL));
        } else if (option == "--gesture") {
            gesture = value();
            if (gesture != "demo" && gesture != "press" && gesture != "slide" &&
                gesture != "rock" && gesture != "chord" && gesture != "none")
                usageError("invalid value for --gesture: '" + gesture + "'");
        } else if (option == "--scan-on-start") {
            config.scanOnStart = true;
        } else if (option == "--no-scan-on-start") {
            config.scanOnStart = false;
        } else if (option == "--print-leds") {
            printLeds = true;
        } else if (option == "--count-file") {
            countFile = value();
        } else if (option == "--exit-on-eof") {
            exitOnEof = true;
        } else {
            usageError("unknown option '" + option + "'");
        }
    }
    // Checked only after all options are read, because --octaves may follow --key-mask.
    if (static_cast<int>(config.keyMasks.size()) > config.octaves)
        usageError("--key-mask lists more boards than --octaves");

    // The handlers are in place before the path is printed, so a program that waits for that line
    // can send signals at once.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction stopScanning {};
    stopScanning.sa_handler = onStopScanningSignal;
    sigemptyset(&stopScanning.sa_mask);
    sigaction(SIGUSR1, &stopScanning, nullptr);
    // With SIGPIPE ignored, writing to a closed standard output fails with an error instead of
    // ending the process before the counters are written.
    std::signal(SIGPIPE, SIG_IGN);

    DeviceSimulator simulator(config);
    if (!simulator.open()) {
        std::fprintf(stderr, "sonatiles-devicesim: could not create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", simulator.ptyPath().c_str());
    // Standard output is fully buffered when it is a pipe, so without this flush a reader waiting
    // for the path could wait indefinitely.
    std::fflush(stdout);

    using Kind = DeviceSimulator::GestureKind;
    if (gesture != "none") {
        // The names were checked during option parsing, so the final branch is reached only for
        // "demo".
        const Kind kind = gesture == "press"   ? Kind::Press
                          : gesture == "slide" ? Kind::Slide
                          : gesture == "rock"  ? Kind::Rock
                          : gesture == "chord" ? Kind::Chord
                                               : Kind::Demo;
        simulator.playGesture(kind, 12, 1.0, true);
    }

    // Index of the first LED command not yet printed, shared by the loop and the last pass after
    // close. It relies on ledCommands() keeping earlier entries in place.
    std::size_t ledsPrinted = 0;
    bool inputOpen = exitOnEof;
    while (stopSignal == 0) {
        if (inputOpen) {
            struct pollfd entry {
                STDIN_FILENO, POLLIN, 0
            };
            // The 20 ms limit keeps the signal flags and LED output served while no input arrives.
            // Input is read only to find its end, and the bytes are dropped.
            if (::poll(&entry, 1, 20) > 0) {
                char buffer[256];
                const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
                // A count of 0 is the end of input. EINTR and EAGAIN are passing conditions, so
                // the loop carries on and looks again.
                if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN))
                    break;
            }
        } else {
            ::usleep(20000);
        }
        if (stopScanningSignal != 0) {
            // Cleared before acting, so a SIGUSR1 arriving during setScanning is handled on the
            // next pass. Several signals within one pass count as one.
            stopScanningSignal = 0;
            simulator.setScanning(false);
        }
        if (printLeds) {
            const auto leds = simulator.ledCommands();
            for (; ledsPrinted < leds.size(); ++ledsPrinted)
                printLed(leds[ledsPrinted]);
            std::fflush(stdout);
        }
    }

    const std::size_t commands = simulator.receivedCommands().size();
    simulator.close();
    if (printLeds) {
        // Prints the LED commands recorded since the loop's last pass, which would otherwise be
        // lost on exit.
        const auto leds = simulator.ledCommands();
        for (; ledsPrinted < leds.size(); ++ledsPrinted)
            printLed(leds[ledsPrinted]);
        std::fflush(stdout);
    }
    if (!countFile.empty()) {
        std::ofstream out(countFile, std::ios::trunc);
        out << "framesSent " << simulator.framesSent() << "\n"
            << "centroidFramesSent " << simulator.centroidFramesSent() << "\n"
            << "commandsReceived " << commands << "\n";
        // A failed open leaves the stream in a failed state and turns the writes into no-ops, so
        // this one test covers opening as well.
        if (!out) {
            std::fprintf(stderr, "sonatiles-devicesim: could not write %s\n", countFile.c_str());
            return 1;
        }
    }
    return 0;
}
