/*
 * Drives ChildProcess with small real programs such as sh, cat and sleep, and checks what a caller
 * can observe: lines read, exit codes, wait statuses and error texts. A typical test starts the
 * child, checks that it started, reads its piped output and only then waits for the exit, after
 * which the pid is -1 and the wait status tells an exit from a signal. Ordinary runs are rows of a
 * table; failed starts, files, the input pipe, cancelling, stopping, restarting and signals have
 * tests of their own. Each test owns its children and folders, but the signal test also changes
 * this process's own signal state and must put it back.
 */
#include "app/ChildProcess.h"
#include "app/ControllerTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Stream = ChildProcess::Stream;
using ReadResult = ChildProcess::ReadResult;

// An upper bound for things expected to happen, so a passing test seldom waits this long. Reads
// that are meant to time out pass about 20 ms instead.
constexpr std::chrono::milliseconds kTimeout{10000};

ChildProcess::Options outputOnAPipe() {
    ChildProcess::Options options;
    options.output = Stream::pipe();
    return options;
}

// Every line of the child's output until it ends.
std::vector<std::string> allLines(ChildProcess& child) {
    // The timeout applies to each line, not to the whole output. Any result other than Line ends
    // the loop, a timeout included, so callers also check waitForExit to know that the child
    // really ended.
    std::vector<std::string> lines;
    std::string line;
    while (child.readLine(line, kTimeout) == ReadResult::Line)
        lines.push_back(line);
    return lines;
}

// Programs run to their end, with what they print and how they exit.
struct RunCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters and digits.
    const char* name;
    std::vector<std::string> arguments;
    // Changes the options before the start; null when a piped output and the defaults are enough.
    std::function<void(ChildProcess::Options&)> configure;
    std::vector<std::string> lines;
    int exitCode;
};

class ChildProcessRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ChildProcessRuns, PrintsAndExitsAsTheProgramDoes) {
    const RunCase& c = GetParam();
    ChildProcess::Options options = outputOnAPipe();
    if (c.configure)
        c.configure(options);
    ChildProcess child(c.arguments, options);
    ASSERT_TRUE(child.started()) << child.error();
    // The output is read before the wait, because a child that fills its pipe blocks until someone
    // reads and would never reach its exit.
    EXPECT_EQ(allLines(child), c.lines);
    ASSERT_TRUE(child.waitForExit(kTimeout));
    EXPECT_EQ(child.exitCode(), c.exitCode);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), -1);
}

// Some expected values need working out. printf receives a\nb and turns the \n into a line end, so
// "a" is a full line while "b" has no end and is not returned. The count of 1 for HOME shows that
// the entry was replaced, not added a second time. echo adds a line end to PATH, so wc counts one
// more than its length: "/bin" would give 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessRuns,
    ::testing::Values(
        RunCase{"FoundOnThePath", {"sh", "-c", "echo one; echo two"}, nullptr, {"one", "two"}, 0},
        RunCase{"ExitCodeKept", {"sh", "-c", "echo bye; exit 3"}, nullptr, {"bye"}, 3},
        RunCase{"LastLineWithoutItsEndIsNotALine", {"printf", "a\\nb"}, nullptr, {"a"}, 0},
        RunCase{
            "StandardErrorDropped", {"sh", "-c", "echo out; echo err >&2"}, nullptr, {"out"}, 0},
        RunCase{"StandardInputEmpty", {"sh", "-c", "cat; echo end"}, nullptr, {"end"}, 0},
        // The child's environment is ours with the given names replaced.
        RunCase{"EnvironmentReplacedByName",
                {"sh", "-c", "echo \"$HOME\"; env | grep -c '^HOME='; echo \"$PATH\" | wc -c"},
                [](ChildProcess::Options& o) { o.environment = {"HOME=/nowhere/home"}; },
                {"/nowhere/home", "1", std::to_string(std::string(std::getenv("PATH")).size() + 1)},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, AProgramThatCannotRunFailsTheStartWithTheReason) {
    TempFolder folder;
    const juce::File file = folder.child("plain.sh");
    ASSERT_TRUE(file.replaceWithText("#!/bin/sh\necho should not run\n"));
    ASSERT_TRUE(file.setExecutePermission(false));
    const std::string plainFile = file.getFullPathName().toStdString();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool searchPath;
        const char* reason;
    };
    // With searchPath off, "sh" is taken as a file in the current folder, which is why a program
    // that is on the path still gives "No such file". The plain file is given by its full path, so
    // there the missing execute permission decides.
    const Case cases[] = {
        {"not on the path", {"sonatiles-no-such-program"}, true, "No such file"},
        {"a bare name without the path", {"sh", "-c", "true"}, false, "No such file"},
        {"not executable", {plainFile}, false, "Permission denied"},
        {"no arguments", {}, true, "no program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess::Options options;
        options.searchPath = c.searchPath;
        ChildProcess child(c.arguments, options);
        EXPECT_FALSE(child.started());
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.pid(), -1);
        EXPECT_NE(child.error().find(c.reason), std::string::npos) << child.error();
        // A restart after a failed start tries the same arguments, and reports failure too.
        EXPECT_FALSE(child.restartIfEnded());
    }
    // A file that cannot be opened for a stream is a failed start as well.
    ChildProcess::Options options;
    // "true" itself can be run, so the reason found below can only come from opening the output
    // file.
    options.output = Stream::file("/nonexistent-folder/out.txt");
    ChildProcess child({"true"}, options);
    EXPECT_FALSE(child.started());
    EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

TEST(ChildProcess, FilesAreEmptiedOrAppendedTo) {
    TempFolder folder;
    const std::string path = folder.child("out.txt").getFullPathName().toStdString();
    // Writes the text once to each of standard output and standard error, so the file's content
    // shows which of them reached it. A failed ASSERT leaves only this lambda, not the test.
    const auto run = [&](ChildProcess::Options options, const char* text) {
        ChildProcess child({"sh", "-c", std::string("echo ") + text + "; echo " + text + " >&2"},
                           options);
        ASSERT_TRUE(child.started()) << child.error();
        ASSERT_TRUE(child.waitForExit(kTimeout));
    };
    // Only the output goes to the file, and each start empties it: after "first" and "second" just
    // one "second" is left. outputTo then appends and takes both streams, which adds "third"
    // twice.
    ChildProcess::Options fresh;
    fresh.output = Stream::file(path);
    run(fresh, "first");
    run(fresh, "second");
    EXPECT_EQ(folder.child("out.txt").loadFileAsString(), "second\n");
    run(ChildProcess::Options::outputTo(path), "third");
    EXPECT_EQ(folder.child("out.txt").loadFileAsString(), "second\nthird\nthird\n");
}

TEST(ChildProcess, InputPipeFeedsTheChildUntilClosed) {
    ChildProcess::Options options = outputOnAPipe();
    options.input = Stream::pipe();
    ChildProcess child({"cat"}, options);
    ASSERT_TRUE(child.started()) << child.error();
    ASSERT_GE(child.inputFd(), 0);
    const std::string text = "through the pipe\n";
    // The line comes back while the input is still open, which shows that the child is fed as it
    // runs and not only once the pipe closes.
    ASSERT_EQ(::write(child.inputFd(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    std::string line;
    ASSERT_EQ(child.readLine(line, kTimeout), ReadResult::Line);
    EXPECT_EQ(line, "through the pipe");
    // cat ends when it sees the end of its input. Without this close it would keep waiting, and
    // the next read would time out instead of returning Ended.
    child.closeInput();
    EXPECT_EQ(child.inputFd(), -1);
    EXPECT_EQ(child.readLine(line, kTimeout), ReadResult::Ended);
    ASSERT_TRUE(child.waitForExit(kTimeout));
    EXPECT_EQ(child.exitCode(), 0);
}

TEST(ChildProcess, ReadingStopsWhenCancelledOrOutOfTime) {
    ChildProcess child({"sleep", "30"}, outputOnAPipe());
    ASSERT_TRUE(child.started()) << child.error();
    std::string line;
    EXPECT_EQ(child.readLine(line, std::chrono::milliseconds(20)), ReadResult::TimedOut);
    int asked = 0;
    // The condition is asked repeatedly while no output comes. It answers false, false, then true,
    // and the count of 3 shows that it is not asked again after that.
    EXPECT_EQ(child.readLine(line, kTimeout, [&] { return ++asked == 3; }), ReadResult::Cancelled);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(child.running());
    // Stopped, the child's output is gone as well.
    child.stop();
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.readLine(line, kTimeout), ReadResult::Ended);
    // The wait status outlives the stop. A child ended by a signal has no exit code, hence the -1.
    EXPECT_TRUE(WIFSIGNALED(child.waitStatus()));
    EXPECT_EQ(WTERMSIG(child.waitStatus()), SIGTERM);
    EXPECT_EQ(child.exitCode(), -1);
}

TEST(ChildProcess, StopEndsAChildThatIgnoresTheSignalWithSigkill) {
    ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                       outputOnAPipe());
    std::string line;
    // "ready" is printed after the trap is set. Stopping before that line could let SIGTERM end
    // the shell, and the SIGKILL step would go untested.
    ASSERT_EQ(child.readLine(line, kTimeout), ReadResult::Line);
    child.stop(SIGTERM, std::chrono::milliseconds(50));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), -1);
    EXPECT_TRUE(WIFSIGNALED(child.waitStatus()));
    EXPECT_EQ(WTERMSIG(child.waitStatus()), SIGKILL);
}

TEST(ChildProcess, WaitingTooLongKillsAndARestartRunsTheProgramAgain) {
    ChildProcess child({"sh", "-c", "echo run; sleep 30"}, outputOnAPipe());
    std::string line;
    ASSERT_EQ(child.readLine(line, kTimeout), ReadResult::Line);
    EXPECT_TRUE(child.restartIfEnded()); // still running: nothing happens
    // A second start would have printed "run" again, so silence here means the first child was
    // left alone.
    EXPECT_EQ(child.readLine(line, std::chrono::milliseconds(20)), ReadResult::TimedOut);
    // Running out of time in waitForExit kills the child, so the restart below finds it ended.
    EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(20)));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(WTERMSIG(child.waitStatus()), SIGKILL);
    EXPECT_FALSE(child.sendSignal(SIGTERM));

    ASSERT_TRUE(child.restartIfEnded());
    EXPECT_TRUE(child.running());
    ASSERT_EQ(child.readLine(line, kTimeout), ReadResult::Line);
    EXPECT_EQ(line, "run");
    EXPECT_TRUE(child.sendSignal(SIGTERM));
    ASSERT_TRUE(child.waitForExit(kTimeout));
    EXPECT_EQ(WTERMSIG(child.waitStatus()), SIGTERM);
}

// A thread that blocks signals, or a process that ignores SIGPIPE (as a
// program that writes to sockets may), still starts children that these
// signals end.
TEST(ChildProcess, TheChildStartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
    struct Case {
        const char* name;
        int signal;
        bool ignore; // ignored in this process rather than blocked in this thread
    };
    const Case cases[] = {{"blocked", SIGUSR1, false}, {"ignored SIGPIPE", SIGPIPE, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sigset_t blocked, previousMask;
        sigemptyset(&blocked);
        sigaddset(&blocked, c.signal);
        // Both are zeroed, so the ignoring action carries no flags and an empty mask.
        struct sigaction ignore {
        }, previousAction{};
        ignore.sa_handler = SIG_IGN;
        // Set before the start because a blocked mask and an ignored signal both pass through fork
        // and exec; ChildProcess has to undo them for the child.
        if (c.ignore)
            ASSERT_EQ(sigaction(c.signal, &ignore, &previousAction), 0);
        else
            ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
        // The shell signals itself, for SIGPIPE with "kill -13 $$". It gets as far as the echo
        // only if the signal was still blocked or ignored, so an empty output means it took
        // effect.
        ChildProcess child({"sh", "-c", "kill -" + std::to_string(c.signal) + " $$; echo survived"},
                           outputOnAPipe());
        // Restored before the first ASSERT that follows, since a failing one returns at once and
        // would leave the changed signal state to later tests.
        if (c.ignore)
            sigaction(c.signal, &previousAction, nullptr);
        else
            pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        ASSERT_TRUE(child.started()) << child.error();
        EXPECT_TRUE(allLines(child).empty());
        ASSERT_TRUE(child.waitForExit(kTimeout));
        EXPECT_TRUE(WIFSIGNALED(child.waitStatus()));
        EXPECT_EQ(WTERMSIG(child.waitStatus()), c.signal);
    }
}

} // namespace
