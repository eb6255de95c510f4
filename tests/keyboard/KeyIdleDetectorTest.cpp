#include "keyboard/KeyIdleDetector.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

namespace {

// A stretch of constant key position, optionally with a small deterministic
// ripple of 0, +noise, +2 noise.
struct Segment {
    float value;
    int count;
    float noise = 0.0f;
};

using Decisions = std::vector<std::pair<unsigned int, int>>; // (input index, decision)

// Records every decision the detector inserts, with the input index that
// caused it.
class DecisionRecorder : public TriggerDestination {
public:
    DecisionRecorder(KeyIdleDetector& detector, Node<float>& input)
        : detector_(detector), input_(input) {
        listenTo(detector_.triggerSource());
    }
    void onTrigger(TriggerSource* source, Timestamp) override {
        if (source == detector_.triggerSource())
            decisions.emplace_back(input_.endIndex() - 1, detector_.latestValue());
    }
    Decisions decisions;

private:
    KeyIdleDetector& detector_;
    Node<float>& input_;
};

class KeyIdleDetectorTest : public ::testing::Test {
protected:
    void feed(const std::vector<Segment>& segments) {
        for (const Segment& segment : segments)
            for (int k = 0; k < segment.count; ++k) {
                const unsigned int i = input.endIndex();
                input.insert(segment.value + segment.noise * static_cast<float>(i % 3), 0.001 * i);
            }
    }

    Node<float> input{8192};
    KeyIdleDetector detector{&input};
    DecisionRecorder recorder{detector, input};
};

struct IdleCase {
    const char* name;
    std::vector<Segment> samples;
    Decisions expected;
    int finalDecision;
};

std::ostream& operator<<(std::ostream& os, const IdleCase& c) {
    return os << c.name;
}

class KeyIdleDetectorCases : public KeyIdleDetectorTest,
                             public ::testing::WithParamInterface<IdleCase> {};

TEST_P(KeyIdleDetectorCases, DecisionsAtTheExpectedSamples) {
    const IdleCase& c = GetParam();
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Undecided);
    feed(c.samples);
    EXPECT_EQ(recorder.decisions, c.expected);
    EXPECT_EQ(detector.decision(), c.finalDecision);
    if (!c.expected.empty()) {
        EXPECT_EQ(detector.latestValue(), c.finalDecision);
    }
}

// Sample k (counting from 1) has input index k - 1. The window is first full
// at the 10th sample; the 20th quiet test after that is the 29th sample.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyIdleDetectorCases,
    ::testing::Values(
        IdleCase{"RestingWithNoiseGoesIdleAt29thSampleAndStays",
                 {{0.0f, 200, 0.001f}},
                 {{28, KeyIdleDetector::Idle}},
                 KeyIdleDetector::Idle},
        // The 4th sample at 0.3 lifts the mean to 0.12; after 3 it is 0.09.
        IdleCase{"PressedFromIdleGoesActiveWhenMeanReachesThreshold",
                 {{0.0f, 40, 0.001f}, {0.3f, 100, 0.001f}},
                 {{28, KeyIdleDetector::Idle}, {43, KeyIdleDetector::Active}},
                 KeyIdleDetector::Active},
        IdleCase{"HeldDownNeverGoesIdle", {{0.9f, 300, 0.001f}}, {}, KeyIdleDetector::Undecided},
        // A quiet key resting slightly down is idle just the same.
        IdleCase{"RestingSlightlyDownGoesIdle",
                 {{0.09f, 40, 0.001f}},
                 {{28, KeyIdleDetector::Idle}},
                 KeyIdleDetector::Idle},
        // Mean 0.1005 with a newest sample of 0.045: not a press.
        IdleCase{"HighMeanWithLowNewestSampleStaysIdle",
                 {{0.0f, 40}, {0.24f, 4}, {0.045f, 1}, {0.0f, 40}},
                 {{28, KeyIdleDetector::Idle}},
                 KeyIdleDetector::Idle},
        // Released at index 60: the last 0.3 leaves the window at 69, and the
        // 20th quiet sample after that is index 88.
        IdleCase{"PressedAndReleasedGoesIdleAfterTwentyQuietSamples",
                 {{0.0f, 40, 0.001f}, {0.3f, 20, 0.001f}, {0.0f, 60, 0.001f}},
                 {{28, KeyIdleDetector::Idle},
                  {43, KeyIdleDetector::Active},
                  {88, KeyIdleDetector::Idle}},
                 KeyIdleDetector::Idle},
        // Noise above the deviation limit keeps the key undecided.
        IdleCase{"NoisyRestNeverGoesIdle", {{0.0f, 200, 0.05f}}, {}, KeyIdleDetector::Undecided},
        // A short nudge that lifts the mean to 0.1 for one sample only. The
        // quiet-sample count that made the key idle must not carry over into
        // the active phase, or the key would stay active for ever.
        IdleCase{"BriefActivationNeedsAFullQuietRunToGoIdle",
                 {{0.098f, 40}, {0.12f, 1}, {0.09f, 1}, {0.098f, 60}},
                 {{28, KeyIdleDetector::Idle},
                  {40, KeyIdleDetector::Active},
                  {60, KeyIdleDetector::Idle}},
                 KeyIdleDetector::Idle}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

TEST_F(KeyIdleDetectorTest, ClearReturnsToUndecided) {
    feed({{0.0f, 40, 0.001f}});
    ASSERT_EQ(detector.decision(), KeyIdleDetector::Idle);

    detector.clear();
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Undecided);
    EXPECT_TRUE(detector.empty());

    // Undecided again: a press is not reported, only a new run of quiet
    // samples decides (the moving window keeps its contents).
    feed({{0.5f, 30}});
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Undecided);
    EXPECT_TRUE(detector.empty());
    feed({{0.0f, 40}});
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Idle);
    // The last 0.5 sample (index 69) leaves the window at 79; the 20th quiet
    // sample from there is index 98.
    EXPECT_EQ(recorder.decisions.back(), std::make_pair(98u, int(KeyIdleDetector::Idle)));
}

TEST_F(KeyIdleDetectorTest, ClearRestartsTheQuietCount) {
    feed({{0.0f, 20}}); // 11 quiet samples counted so far
    detector.clear();
    feed({{0.0f, 19}});
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Undecided);
    feed({{0.0f, 1}});
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Idle);
}

TEST(KeyIdleDetectorNoInput, NeverDecides) {
    KeyIdleDetector detector(nullptr);
    detector.onTrigger(nullptr, 0.0);
    EXPECT_EQ(detector.decision(), KeyIdleDetector::Undecided);
    EXPECT_EQ(detector.capacity(), 10u);
}

} // namespace
