/*
 * Checks through LogCapture that LogSink delivers lines complete and to the right stream under
 * concurrent use, and that captures nest.
 */
#include "core/LogSink.h"

#include "core/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

TEST(LogSinkTest, LinesReachTheirStreamWholeFromManyThreads) {
    LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Both branches spell a line the same way, so the formatted and the plain call can
                // be checked against one expected text.
                if (i % 2 == 0)
                    LogSink::outf("thread %d line %d", t, i);
                else
                    LogSink::error("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    // All writers must have finished before the lines are read.
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::string> expectedOut;
    std::set<std::string> expectedErrors;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            (i % 2 == 0 ? expectedOut : expectedErrors)
                .insert("thread " + std::to_string(t) + " line " + std::to_string(i));
    const std::vector<std::string> out = capture.out();
    const std::vector<std::string> errors = capture.errors();
    // Sizes are compared first because a set would hide a line delivered twice: 8 threads with 200
    // lines give 800 per stream.
    EXPECT_EQ(out.size(), expectedOut.size());
    EXPECT_EQ(errors.size(), expectedErrors.size());
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()), expectedOut);
    EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()), expectedErrors);
}

TEST(LogSinkTest, ANestedCaptureHandsTheLinesBackWhenItEnds) {
    LogCapture outer;
    {
        LogCapture inner;
        LogSink::errorf("%s %d%%", "long", 100);
        EXPECT_EQ(inner.errors(), std::vector<std::string>{"long 100%"});
    }
    // With the inner capture gone this reaches the outer one, as a single line of full length. The
    // earlier error line stayed with the inner capture.
    LogSink::out(std::string(5000, 'x'));
    EXPECT_TRUE(outer.errors().empty());
    ASSERT_EQ(outer.out().size(), 1u);
    EXPECT_EQ(outer.out()[0].size(), 5000u);
}
