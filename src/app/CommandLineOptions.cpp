/*
 * Turns the argument list into a CommandLineOptions value in one pass from left to right. Parsing
 * stops at the first mistake, with the reason in error and the options read before it still set,
 * so a caller has to look at error first. Nothing is printed or carried out here; help and version
 * are merely flags.
 */
#include "app/CommandLineOptions.h"

CommandLineOptions CommandLineOptions::parse(const std::vector<std::string>& args) {
    CommandLineOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--headless") {
            options.headless = true;
        } else if (option == "--demo") {
            options.demo = true;
        } else if (option == "--log") {
            options.log = true;
        } else if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--version") {
            options.version = true;
        } else if (option == "--devicesim") {
            // The next argument is taken as the path whatever it looks like, even one that starts
            // with a dash; only a missing or empty one is refused.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                options.error = "option --devicesim needs a path";
                return options;
            }
            // Stepping i here keeps the loop from reading the path again as an option of its own.
            options.devicesimPath = args[++i];
        } else if (option.rfind("--devicesim=", 0) == 0) {
            // "--devicesim=" is 12 characters long, so "--devicesim=/tmp/sim" leaves "/tmp/sim".
            options.devicesimPath = option.substr(12);
            if (options.devicesimPath.empty()) {
                options.error = "option --devicesim needs a path";
                return options;
            }
        } else if (!option.empty() && option[0] == '-') {
            options.error = "unknown option '" + option + "'";
            return options;
        } else {
            // An empty argument ends up here too, since the branch above tests for emptiness
            // before it looks at the first character.
            options.error = "unexpected argument '" + option + "'";
            return options;
        }
    }
    return options;
}

const char* CommandLineOptions::helpText() {
    return R"(Usage: sonatiles [options]

Turns a piano keyboard with capacitive touch sensors into an expressive
controller: touch and MIDI in, MIDI and OSC out.

Options:
  --headless        run without any window: apply the preferences and the
                    start-up actions, then obey OSC control until SIGINT
                    (Ctrl-C) or SIGTERM
  --demo            start the touch-sensor device simulator on a
                    pseudo-terminal and open it as the sensor device, so that
                    touches flow with no hardware
  --devicesim PATH  the simulator program for --demo (default: the
                    sonatiles-devicesim built next to this program)
  --log             record MIDI and sensor data to log files in the desktop
                    folder from the start
  --version         print the version and exit
  --help            print this help and exit

Without --headless, sonatiles opens its windows; with no display it says so
and runs headless.
)";
}
