#pragma once

#include <string>
#include <vector>

// The options of the sonatiles program, parsed from its command line.
//
// Stateless apart from the parsed values; any thread.
class CommandLineOptions {
public:
    bool headless = false;
    bool demo = false;
    bool log = false;
    bool help = false;
    bool version = false;
    // --devicesim PATH: the simulator program for --demo; "" to look for it.
    std::string devicesimPath;
    // Why the command line was refused; "" when it was accepted.
    std::string error;

    // args excludes the program name. Unknown options, missing values and
    // stray arguments set `error`.
    static CommandLineOptions parse(const std::vector<std::string>& args);

    // The text printed by --help.
    static const char* helpText();
};
