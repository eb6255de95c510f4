#pragma once

// Runs a test of the windows' test program on a private X server of its own.
//
// The framework opens its X display once per process, on first use, with
// the DISPLAY of that moment, and other tests of this program may have used
// it already (without a display). So such a test runs its body in a child:
// the test program itself, run again with a filter for this one test, with
// DISPLAY naming a private Xvfb and a marker in its environment. The parent
// passes or fails with the child and shows its output on failure.
//
//   TEST(Suite, Name) {
//       if (!xtest::inChildWithXServer())
//           return; // the parent: the child ran the body and was judged
//       ... the body, with a real X display ...
//   }
//
// Used from the test's thread only.

#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace xtest {

constexpr const char* kChildMarker = "SONATILES_TEST_X_CHILD";

inline bool isXServerChild() {
    const char* marker = std::getenv(kChildMarker);
    return marker != nullptr && std::string(marker) == "1";
}

struct ChildOptions {
    // Given to Xvfb (e.g. {"-extension", "GLX"}: a display without OpenGL).
    std::vector<std::string> serverArguments;
    // No X server at all: DISPLAY names one that does not exist.
    bool withoutServer = false;
    // Receives the child's standard output, for checks in the parent.
    std::string* output = nullptr;
    std::chrono::seconds timeout{100};
};

// True in the child, which then runs the test's body. In the parent, runs
// the child and records its result on the current test, then returns false.
inline bool inChildWithXServer(const ChildOptions& childOptions = {}) {
    if (isXServerChild())
        return true;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();

    std::unique_ptr<XvfbServer> server;
    std::string display = ":65000"; // no server listens there
    if (!childOptions.withoutServer) {
        server = std::make_unique<XvfbServer>(1280, 1024, childOptions.serverArguments);
        if (!server->running()) {
            ADD_FAILURE() << "Xvfb did not start";
            return false;
        }
        display = server->display();
    }
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ChildProcess::Options options;
    options.output = ChildProcess::Stream::pipe();
    options.error = ChildProcess::Stream::inherit();
    options.environment = {"DISPLAY=" + display, std::string(kChildMarker) + "=1"};
    ChildProcess child;
    if (!child.start({self, "--gtest_filter=" + name, "--gtest_color=no"}, options)) {
        ADD_FAILURE() << "cannot run " << self << ": " << child.error();
        return false;
    }
    std::string output, line;
    const auto deadline = std::chrono::steady_clock::now() + childOptions.timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || child.readLine(line, left) != ChildProcess::ReadResult::Line)
            break;
        output += line + "\n";
    }
    const bool ended = child.waitForExit(std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the child did not end\n" << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // A filter that matched nothing would pass without running anything.
    if (child.exitCode() == 0) {
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
    if (childOptions.output != nullptr)
        *childOptions.output = output;
    return false;
}

} // namespace xtest
