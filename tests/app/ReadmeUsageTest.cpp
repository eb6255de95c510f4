#include "app/ChildProcess.h"
#include "app/EndToEndSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The lines of the README's fenced block that begins with the line `first`;
// empty when there is none.
std::vector<std::string> readmeBlockStartingWith(const std::string& first) {
    std::ifstream readme(SONATILES_README);
    std::string line;
    while (std::getline(readme, line)) {
        if (line.rfind("```", 0) != 0)
            continue;
        std::vector<std::string> block;
        while (std::getline(readme, line) && line.rfind("```", 0) != 0)
            block.push_back(line);
        if (!block.empty() && block.front() == first)
            return block;
    }
    return {};
}

// Every line a program prints with --help, and its exit code.
std::vector<std::string> helpOf(const std::string& program, int& exitCode) {
    ChildProcess::Options options;
    options.output = ChildProcess::Stream::pipe();
    ChildProcess child({program, "--help"}, options);
    std::vector<std::string> lines;
    exitCode = -1;
    if (!child.started())
        return {"cannot run " + program + ": " + child.error()};
    std::string line;
    while (child.readLine(line, e2e::kStartTimeout) == ChildProcess::ReadResult::Line)
        lines.push_back(line);
    if (child.waitForExit(e2e::kStartTimeout))
        exitCode = child.exitCode();
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Each program's usage block in the README is exactly what the program
// prints with --help, so the two cannot drift apart.
TEST(ReadmeUsage, EveryUsageBlockIsTheProgramsOwnHelp) {
    struct Case {
        const char* name;
        std::string program;
        const char* firstLine;
    };
    const Case cases[] = {
        {"sonatiles", e2e::sonatilesProgram().getFullPathName().toStdString(),
         "Usage: sonatiles [options]"},
        {"device simulator", e2e::devicesimProgram(), "Usage: sonatiles-devicesim [options]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> block = readmeBlockStartingWith(c.firstLine);
        ASSERT_FALSE(block.empty()) << "README.md has no block beginning \"" << c.firstLine << '"';
        int exitCode = -1;
        const std::vector<std::string> help = helpOf(c.program, exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(joined(block), joined(help));
    }
}

} // namespace
