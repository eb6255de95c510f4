#include "keyboard/KeyPositionTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

Timestamp at(unsigned int index) {
    return 0.001 * index;
}

// One notification as seen by a follower of the tracker: the input index
// whose insert produced it, its fields and its timestamp index.
struct Seen {
    unsigned int inputIndex;
    int kind;
    int state;
    int features;
    unsigned int timeIndex;

    bool operator==(const Seen& o) const {
        return inputIndex == o.inputIndex && kind == o.kind && state == o.state &&
               features == o.features && timeIndex == o.timeIndex;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{input " << s.inputIndex << ", kind " << s.kind << ", state " << s.state
              << ", features " << s.features << ", t " << s.timeIndex << "}";
}

class NotificationRecorder : public TriggerDestination {
public:
    NotificationRecorder(KeyPositionTracker& tracker, Node<float>& input)
        : tracker_(tracker), input_(input) {
        listenTo(tracker_.triggerSource());
    }
    void onTrigger(TriggerSource* source, Timestamp t) override {
        if (source != tracker_.triggerSource())
            return;
        const KeyPositionTrackerNotification& n = tracker_.latestValue();
        seen.push_back(Seen{input_.endIndex() - 1, n.kind, n.state, n.features,
                            static_cast<unsigned int>(std::lround(t * 1000.0))});
        EXPECT_EQ(t, tracker_.latestTimestamp());
    }
    std::vector<int> states() const {
        std::vector<int> result;
        for (const Seen& s : seen)
            if (s.kind == KeyPositionTracker::StateChange)
                result.push_back(s.state);
        return result;
    }
    std::vector<Seen> seen;

private:
    KeyPositionTracker& tracker_;
    Node<float>& input_;
};

using KPT = KeyPositionTracker;

class KeyPositionTrackerTest : public ::testing::Test {
protected:
    explicit KeyPositionTrackerTest(unsigned int capacity = 8192) : input(capacity) {
        tracker.reset();
    }

    // Inserts positions 1 ms apart and returns what the tracker printed.
    std::string feed(const std::vector<float>& positions) {
        testing::internal::CaptureStdout();
        for (float p : positions)
            input.insert(p, at(input.endIndex()));
        return testing::internal::GetCapturedStdout();
    }
    // Samples at rest inserted before the tracker is engaged, as when the key
    // engages it once motion has been detected.
    void restThenEngage(int rest) {
        feed(std::vector<float>(static_cast<size_t>(rest), 0.0f));
        tracker.engage();
    }

    Node<float> input;
    KeyPositionTracker tracker{&input};
    NotificationRecorder recorder{tracker, input};
};

// Indices 10..19 rise to the bottom; 0.85 at 17 passes the press position.
const std::vector<float> kPress = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.85f, 0.95f, 1.0f};
// Indices 20..28 come back up; 0.65 at 22 is below the release position and
// 0.4 at 24 the first sample below the release threshold.
const std::vector<float> kRelease = {0.9f, 0.8f, 0.65f, 0.55f, 0.4f, 0.3f, 0.2f, 0.1f, 0.05f};

std::vector<float> concat(std::vector<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The notifications of a full stroke up to the lowest point.
const std::vector<Seen> kStroke = {
    {10, KPT::StateChange, KPT::Rising, 0, 10},
    {17, KPT::OnsetComplete, KPT::Rising, 4, 17},
    {17, KPT::PressVelocityAvailable, KPT::Rising, 5, 17},
    {17, KPT::StateChange, KPT::Pressing, 5, 17},
    // The peak at 19 is recognised one sample later and dated at the peak.
    {20, KPT::StateChange, KPT::Pressed, 5, 19},
    {22, KPT::StateChange, KPT::Releasing, 5, 22},
    // The second consecutive sample below 0.5.
    {25, KPT::ReleaseVelocityAvailable, KPT::Releasing, 7, 25},
};

std::vector<Seen> strokeThen(std::vector<Seen> more) {
    std::vector<Seen> all = kStroke;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

struct StrokeCase {
    const char* name;
    int rest; // samples at rest before the tracker is engaged
    std::vector<float> positions;
    std::vector<Seen> expected;
};

std::ostream& operator<<(std::ostream& os, const StrokeCase& c) {
    return os << c.name;
}

class KeyPositionTrackerStrokes : public KeyPositionTrackerTest,
                                  public ::testing::WithParamInterface<StrokeCase> {};

TEST_P(KeyPositionTrackerStrokes, NotificationsInOrder) {
    const StrokeCase& c = GetParam();
    restThenEngage(c.rest);
    feed(c.positions);
    EXPECT_EQ(recorder.seen, c.expected);
    ASSERT_FALSE(c.expected.empty());
    const int lastState = recorder.states().back();
    EXPECT_EQ(tracker.state(), lastState);
    EXPECT_EQ(tracker.features(), c.expected.back().features);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyPositionTrackerStrokes,
    ::testing::Values(
        // The rebound from 0.05 to 0.08 confirms the trough at 28.
        StrokeCase{"FullStrokeWithRebound", 10, concat({kPress, kRelease, {0.08f, 0.1f}}),
                   strokeThen({{29, KPT::StateChange, KPT::Released, 7, 28}})},
        StrokeCase{"FullStrokeWithoutReboundStaysReleasing", 10,
                   concat({kPress, kRelease, std::vector<float>(20, 0.05f)}), kStroke},
        // Peak 0.5 at 14, trough 0.0 at 19, new maximum at 21, peak 0.6 at 22.
        StrokeCase{
            "ShallowPressPeaksAndRisesAgain",
            10,
            {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f, 0.2f, 0.4f, 0.6f, 0.5f},
            {{10, KPT::StateChange, KPT::Rising, 0, 10},
             {15, KPT::OnsetComplete, KPT::Rising, 4, 14},
             {15, KPT::StateChange, KPT::Peaked, 4, 14},
             {21, KPT::StateChange, KPT::Rising, 0, 21},
             {23, KPT::OnsetComplete, KPT::Rising, 4, 22},
             {23, KPT::StateChange, KPT::Peaked, 4, 22}}},
        StrokeCase{"TinyRiseOnlyRises",
                   10,
                   {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.06f, 0.05f, 0.04f, 0.03f,
                    0.02f, 0.01f, 0.0f, 0.0f, 0.0f},
                   {{10, KPT::StateChange, KPT::Rising, 0, 10}}},
        StrokeCase{"TinyRiseFedDirectlyOnlyRises",
                   0,
                   {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.06f, 0.05f, 0.04f, 0.03f,
                    0.02f, 0.01f, 0.0f, 0.0f, 0.0f},
                   {{0, KPT::StateChange, KPT::Rising, 0, 0}}},
        // Back down to 0.3 only, then pressed again: the features start over.
        StrokeCase{"RepeatedPressWithoutFullRelease", 10,
                   concat({kPress, {0.9f, 0.8f, 0.65f, 0.55f, 0.4f, 0.3f, 0.5f, 0.85f, 0.95f}}),
                   strokeThen({{27, KPT::OnsetComplete, KPT::Releasing, 4, 27},
                               {27, KPT::PressVelocityAvailable, KPT::Releasing, 5, 27},
                               {27, KPT::StateChange, KPT::Pressing, 5, 27}})}),
    [](const ::testing::TestParamInfo<StrokeCase>& info) { return std::string(info.param.name); });

TEST_F(KeyPositionTrackerTest, FullStrokeLandmarksAndDiagnostics) {
    restThenEngage(10);
    const std::string out = feed(concat({kPress, kRelease, {0.08f, 0.1f}}));

    // The release begins where the slope over three samples last was not
    // clearly negative (index 20, from 0.85 to 0.9).
    EXPECT_THAT(out, HasSubstr("Found release at index 20 (vel = 16.66"));
    // 0.55 at 23 was the last sample at or above 0.5; the velocity needs two
    // more samples.
    EXPECT_THAT(out, HasSubstr("release available at index 25\n"));
    EXPECT_EQ(out.find("At index"), std::string::npos);

    EXPECT_EQ(tracker.pressStart().index, 8u);
    EXPECT_FLOAT_EQ(tracker.pressStart().position, 0.0f);
    EXPECT_EQ(tracker.pressFinish().index, 19u);
    EXPECT_FLOAT_EQ(tracker.pressFinish().position, 1.0f);
    EXPECT_EQ(tracker.releaseStart().index, 19u);
    EXPECT_EQ(tracker.releaseFinish().index, 28u);
    EXPECT_FLOAT_EQ(tracker.releaseFinish().position, 0.05f);
    EXPECT_EQ(tracker.releaseFinish().timestamp, at(28));

    // First sample above 0.65 is 0.7 at 16; the slope there spans 14..17.
    const auto velocity = tracker.pressVelocity(tracker.escapementThreshold());
    EXPECT_EQ(velocity.first, at(16));
    EXPECT_NEAR(velocity.second, (0.85f - 0.5f) / 0.003f, 0.01f);
    EXPECT_GT(velocity.second, 0.0f);
}

TEST_F(KeyPositionTrackerTest, ReleaseAvailableAtOnceWhenCheckedLate) {
    restThenEngage(10);
    // Falling from 0.75 straight through 0.5: the release check runs at the
    // 0.45 sample, one past the last sample above the threshold.
    feed(kPress);
    std::string out = feed({0.9f, 0.75f, 0.45f});
    EXPECT_THAT(out, HasSubstr("release available at index 23\n"));
    out = feed({0.3f});
    EXPECT_EQ(recorder.seen.back(),
              (Seen{23, KPT::ReleaseVelocityAvailable, KPT::Releasing, 7, 23}));
}

TEST_F(KeyPositionTrackerTest, PressStartFoundBeforeASlowStretch) {
    // A fast rise (6..9), a pause at 0.4 (10..14), then the tracker starts as
    // the key moves on: the press began before the pause.
    feed(
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f});
    tracker.engage();
    const std::string out = feed({0.5f});

    EXPECT_THAT(out, ::testing::StartsWith("At index 11, velocity is 33.33"));
    EXPECT_THAT(out, ::testing::EndsWith("At index 5, velocity is 0\nFound previous location\n"));
    size_t lines = 0;
    for (size_t pos = out.find("At index "); pos != std::string::npos;
         pos = out.find("At index ", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 7u); // indices 11 down to 6 above 2.5, then 5
    EXPECT_EQ(tracker.pressStart().index, 4u);
    EXPECT_EQ(tracker.pressStart().timestamp, at(4));
}

TEST_F(KeyPositionTrackerTest, PressVelocityUnknownWithoutPressStartOrNextSample) {
    auto velocity = tracker.pressVelocity(0.65f);
    EXPECT_TRUE(std::isnan(velocity.first));
    EXPECT_TRUE(std::isnan(velocity.second));

    // Fewer than four samples when the tracker starts: no press start.
    tracker.engage();
    feed({0.1f, 0.5f, 0.9f, 1.0f});
    EXPECT_TRUE(tracker.pressStart().missing());
    EXPECT_TRUE(std::isnan(tracker.pressVelocity(0.65f).second));
}

TEST_F(KeyPositionTrackerTest, PressVelocityNeedsTheSampleAfterTheCrossing) {
    restThenEngage(10);
    feed({0.1f, 0.3f, 0.5f, 0.7f});
    EXPECT_TRUE(std::isnan(tracker.pressVelocity(0.65f).first));
    feed({0.9f});
    const auto velocity = tracker.pressVelocity(0.65f);
    EXPECT_EQ(velocity.first, at(13));
    EXPECT_NEAR(velocity.second, (0.9f - 0.3f) / 0.003f, 0.01f);
    // Past the press finish the crossing does not count.
    feed({1.0f, 0.9f});
    ASSERT_EQ(tracker.state(), KPT::Pressed);
    EXPECT_TRUE(std::isnan(tracker.pressVelocity(0.95f).first));
}

TEST_F(KeyPositionTrackerTest, EngageAndDisengageStartAndStopFollowing) {
    EXPECT_FALSE(tracker.engaged());
    feed(concat({std::vector<float>(10, 0.0f), {0.1f, 0.2f}}));
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(tracker.state(), KPT::Initial);

    tracker.engage();
    tracker.engage();
    EXPECT_TRUE(tracker.engaged());
    feed({0.3f});
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0], (Seen{12, KPT::StateChange, KPT::Rising, 0, 12}));

    tracker.disengage();
    tracker.disengage();
    EXPECT_FALSE(tracker.engaged());
    feed(concat({kPress, kRelease}));
    EXPECT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(tracker.state(), KPT::Rising);
}

TEST_F(KeyPositionTrackerTest, ResetForgetsTheStroke) {
    restThenEngage(10);
    feed(concat({kPress, kRelease}));
    ASSERT_FALSE(tracker.empty());

    tracker.reset();
    EXPECT_TRUE(tracker.empty());
    EXPECT_EQ(tracker.state(), KPT::Initial);
    EXPECT_EQ(tracker.features(), 0);
    for (const KPT::Point& point :
         {tracker.pressStart(), tracker.pressFinish(), tracker.releaseStart(),
          tracker.releaseFinish(), tracker.currentMin(), tracker.currentMax()}) {
        EXPECT_TRUE(point.missing());
        EXPECT_EQ(point.index, 0u);
    }
    EXPECT_TRUE(std::isnan(tracker.pressVelocity(0.65f).first));
    EXPECT_FLOAT_EQ(tracker.escapementThreshold(), 0.65f);
    EXPECT_FLOAT_EQ(tracker.releaseThreshold(), 0.5f);

    // Still engaged: the next sample starts a new stroke.
    recorder.seen.clear();
    feed({0.1f});
    EXPECT_EQ(recorder.states(), std::vector<int>{KPT::Rising});
}

TEST_F(KeyPositionTrackerTest, MissingPositionsAreIgnored) {
    restThenEngage(10);
    feed({0.1f, 0.3f, missingFloat(), 0.5f, 0.85f, missingFloat(), 1.0f, 0.9f});
    EXPECT_EQ(recorder.states(), (std::vector<int>{KPT::Rising, KPT::Pressing, KPT::Pressed}));
}

// A short ring that has wrapped many times: every backward search must stop
// at the oldest stored sample.
class KeyPositionTrackerShortRing : public KeyPositionTrackerTest {
protected:
    KeyPositionTrackerShortRing() : KeyPositionTrackerTest(8) {}
};

TEST_F(KeyPositionTrackerShortRing, SearchesStayInsideTheStoredRange) {
    std::vector<float> rise;
    for (int k = 0; k < 30; ++k)
        rise.push_back(0.02f * static_cast<float>(k));
    feed(rise); // 0 .. 0.58, steadily rising
    tracker.engage();
    EXPECT_NO_THROW(feed({0.6f}));
    // The press start search ran out of samples and took the oldest usable one.
    EXPECT_EQ(tracker.pressStart().index, input.beginIndex() + 1);

    std::string out;
    EXPECT_NO_THROW(out = feed({0.8f, 0.95f, 1.0f}));
    // A steady fall: every slope in the ring is clearly negative.
    for (int k = 0; k < 30 && tracker.state() != KPT::Releasing; ++k)
        EXPECT_NO_THROW(out += feed({1.0f - 0.015f * static_cast<float>(k)}));
    EXPECT_EQ(out.find("Found release"), std::string::npos);
    EXPECT_EQ(recorder.states(),
              (std::vector<int>{KPT::Rising, KPT::Pressing, KPT::Pressed, KPT::Releasing}));
    EXPECT_EQ(tracker.releaseStart().index, input.beginIndex() + 1);
    // The key never went back to 0.65 inside the ring: no escapement time.
    EXPECT_NO_THROW(tracker.pressVelocity(0.65f));
    EXPECT_NO_THROW(feed(std::vector<float>(20, 0.3f)));
}

} // namespace
