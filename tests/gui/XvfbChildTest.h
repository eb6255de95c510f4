#pragma once

// Runs one test of this program again in a child process on a private X
// server, for what needs a real display in the windows' own process (the
// framework's alert boxes measure the screen): the test starts the server
// and the child, and the child, seeing kChildVariable, runs the test's body.
//
// Used from the test's thread only.

#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace xtest {

constexpr const char* kChildVariable = "SONATILES_TEST_IN_XVFB";

// Whether this process is the child that runs a test's body on the server.
inline bool inXvfbChild() {
    return std::getenv(kChildVariable) != nullptr;
}

// The display the child runs on.
inline std::string childDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

struct ChildTestResult {
    bool passed = false;
    std::string output;
};

// Starts an X server and runs the current test in a copy of this program
// there; passed when the child ran the test and it passed.
inline ChildTestResult runCurrentTestUnderXvfb() {
    ChildTestResult result;
    XvfbServer server;
    if (!server.running()) {
        result.output = "Xvfb did not start";
        return result;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();

    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        result.output = "cannot find this program";
        return result;
    }
    const std::string log = ::testing::TempDir() + "xvfb-child-" + std::to_string(::getpid()) +
                            "-" + test->name() + ".log";
    ChildProcess::Options options = ChildProcess::Options::outputTo(log);
    options.environment = {"DISPLAY=" + server.display(), std::string(kChildVariable) + "=1"};
    ChildProcess child;
    std::remove(log.c_str());
    if (!child.start({self, "--gtest_filter=" + name}, options)) {
        result.output = "cannot start the child: " + child.error();
        return result;
    }
    const bool ended = child.waitForExit(std::chrono::seconds(90));
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    std::remove(log.c_str());
    result.passed = ended && child.exitCode() == 0 &&
                    result.output.find("[  PASSED  ] 1 test") != std::string::npos;
    return result;
}

} // namespace xtest

// The body of a test that needs a display runs only in the child; the test
// itself starts it there and reports its outcome.
#define SONATILES_RUN_UNDER_XVFB()                                                                 \
    do {                                                                                           \
        if (!::xtest::inXvfbChild()) {                                                             \
            const ::xtest::ChildTestResult child = ::xtest::runCurrentTestUnderXvfb();             \
            EXPECT_TRUE(child.passed) << child.output;                                             \
            return;                                                                                \
        }                                                                                          \
    } while (false)
