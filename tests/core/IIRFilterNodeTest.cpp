/*
 * Checks a recursive filter node against a plain double-precision loop, and the bandpass design
 * against its closed formulas. The filter pulls: samples wait in the input node until calculate()
 * consumes those past the filter's own read position, unless automatic calculation is on and input
 * triggers do it. The usual sequence is to set coefficients, feed the input, calculate and compare
 * the stored outputs. Several tests use a two-sample sum because its output shows directly whether
 * an old sample was remembered.
 */
#include "core/IIRFilterNode.h"

#include "core/FilterDesign.h"
#include "core/TriggerProbe.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<float> toFloat(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}

// y[n] = sum b[k] x[n-k] - sum a[k] y[n-1-k], in double precision.
std::vector<double> referenceResponse(const std::vector<float>& b, const std::vector<float>& a,
                                      const std::vector<float>& x) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        double acc = 0.0;
        // Terms from before the first sample count as zero, so n = 0 uses only b[0] and no
        // feedback. The feedback list starts at y[n-1]; its leading 1 is not stored.
        for (std::size_t k = 0; k < b.size() && k <= n; ++k)
            acc += double(b[k]) * x[n - k];
        for (std::size_t k = 0; k < a.size() && k + 1 <= n; ++k)
            acc -= double(a[k]) * y[n - 1 - k];
        y[n] = acc;
    }
    return y;
}

std::vector<float> impulse(std::size_t length) {
    std::vector<float> x(length, 0.0f);
    x[0] = 1.0f;
    return x;
}

// A step with a wobble on top, so every tap meets a different value.
std::vector<float> wobble(std::size_t length) {
    std::vector<float> x(length);
    for (std::size_t n = 0; n < length; ++n)
        x[n] = (n >= 3 ? 0.5f : 0.0f) + 0.4f * static_cast<float>(std::sin(0.7 * n + 0.3));
    return x;
}

// The 0.005 spacing matches the 200 Hz rate the bandpass case is designed for.
void feed(Node<float>& node, const std::vector<float>& values, Timestamp start = 0.0) {
    for (std::size_t n = 0; n < values.size(); ++n)
        node.insert(values[n], start + 0.005 * n);
}

std::vector<float> outputs(const Node<float>& node) {
    std::vector<float> out;
    for (unsigned int i = node.beginIndex(); i < node.endIndex(); ++i)
        out.push_back(node.valueAt(i));
    return out;
}

struct ResponseCase {
    std::string name;
    std::vector<float> b, a, x;
};

std::vector<ResponseCase> responseCases() {
    std::vector<double> bandB, bandA;
    designBandpass(9.0, 0.707, 200.0, bandB, bandA);
    return {
        {"VibratoBandpassImpulse", toFloat(bandB), toFloat(bandA), impulse(30)},
        {"Biquad", {0.5f, 0.25f, -0.125f}, {-0.3f, 0.1f}, wobble(30)},
        {"FourTapFir", {0.25f, 0.5f, -0.25f, 1.0f}, {}, wobble(30)},
        {"Identity", {1.0f}, {}, wobble(30)},
        {"ThreeFeedbackTaps", {0.2f}, {-0.5f, 0.25f, -0.125f}, wobble(30)},
    };
}

class IIRFilterResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(IIRFilterResponseTest, MatchesTheDifferenceEquation) {
    const ResponseCase& c = GetParam();
    // 64 slots keep all 30 samples until calculate() runs; the filter's default 30 slots then hold
    // exactly one output per sample, so index 0 is still readable.
    Node<float> input(64);
    IIRFilterNode<float> filter(&input);
    filter.setCoefficients(c.b, c.a);
    feed(input, c.x, 1.0);

    const float newest = filter.calculate();
    const std::vector<double> expected = referenceResponse(c.b, c.a, c.x);
    ASSERT_EQ(filter.endIndex(), c.x.size());
    EXPECT_EQ(newest, filter.latestValue());
    for (unsigned int n = 0; n < c.x.size(); ++n) {
        EXPECT_NEAR(filter.valueAt(n), expected[n], 2e-5) << "sample " << n;
        EXPECT_DOUBLE_EQ(filter.timestampAt(n), input.timestampAt(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Coefficients, IIRFilterResponseTest, ::testing::ValuesIn(responseCases()),
                         [](const auto& info) { return info.param.name; });

class IIRFilterNodeTest : public ::testing::Test {
protected:
    Node<float> input{4};
    IIRFilterNode<float> filter{&input};
    const std::vector<float> sumOfTwo{1.0f, 1.0f}; // y[n] = x[n] + x[n-1]
};

TEST_F(IIRFilterNodeTest, PassesInputThroughUntilCoefficientsAreSet) {
    EXPECT_EQ(filter.capacity(), 30u);
    feed(input, {1.5f, -2.0f});
    EXPECT_EQ(filter.calculate(), -2.0f);
    EXPECT_EQ(outputs(filter), (std::vector<float>{1.5f, -2.0f}));
}

TEST_F(IIRFilterNodeTest, EmptyFeedforwardKeepsThePreviousCoefficients) {
    filter.setCoefficients({2.0f}, {});
    // The whole call is dropped, feedback included: with 0.5 taken over, the second output would
    // be 6 - 0.5 * 2 = 5.
    filter.setCoefficients({}, {0.5f});
    feed(input, {1.0f, 3.0f});
    filter.calculate();
    EXPECT_EQ(outputs(filter), (std::vector<float>{2.0f, 6.0f}));
}

TEST_F(IIRFilterNodeTest, SettingCoefficientsRestartsFromRest) {
    filter.setCoefficients(sumOfTwo, {});
    feed(input, {1.0f, 2.0f});
    filter.calculate();
    // Even identical coefficients wipe the history, or the next output would be 4 + 2 = 6.
    filter.setCoefficients(sumOfTwo, {});
    input.insert(4.0f, 1.0);
    EXPECT_EQ(filter.calculate(), 4.0f);
}

TEST_F(IIRFilterNodeTest, AutoCalculateCatchesUpThenFollowsAndTriggersItsFollowers) {
    Node<float> other(4);
    TriggerProbe probe;
    probe.listenTo(filter.triggerSource());
    filter.setCoefficients(sumOfTwo, {});
    feed(input, {1.0f, 2.0f, 3.0f});

    // Switching on consumes the three waiting samples at once and fires one trigger per output.
    filter.setAutoCalculate(true);
    EXPECT_EQ(outputs(filter), (std::vector<float>{1.0f, 3.0f, 5.0f}));
    EXPECT_EQ(probe.count(), 3u);

    filter.listenTo(other.triggerSource());
    other.insert(50.0f, 7.0); // not the input: ignored
    input.insert(4.0f, 8.0);
    filter.setAutoCalculate(true);       // already on: nothing more
    // With no new input, calculate() returns the latest output, 4 + 3 = 7, and fires nothing, so
    // the probe stays at 4 calls.
    EXPECT_EQ(filter.calculate(), 7.0f); // nothing left to consume
    EXPECT_EQ(outputs(filter), (std::vector<float>{1.0f, 3.0f, 5.0f, 7.0f}));
    ASSERT_EQ(probe.count(), 4u);
    EXPECT_DOUBLE_EQ(probe.calls[3].timestamp, 8.0);
    EXPECT_DOUBLE_EQ(filter.latestTimestamp(), 8.0);
}

TEST_F(IIRFilterNodeTest, RestartsFromRestWhenTheInputDroppedUnseenSamples) {
    filter.setCoefficients(sumOfTwo, {});
    feed(input, {1.0f, 2.0f, 3.0f});
    filter.calculate();
    feed(input, {10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f}); // indices 3..8, 5..8 kept
    ASSERT_EQ(input.beginIndex(), 5u);

    // The filter stood at index 3, but 3 and 4 are gone. It resumes at 5 with zero history, giving
    // 12 and then 13 + 12 = 25; joining across the gap would start with 12 + 3 = 15.
    filter.calculate();
    EXPECT_EQ(outputs(filter), (std::vector<float>{1.0f, 3.0f, 5.0f, 12.0f, 25.0f, 27.0f, 29.0f}));
}

TEST_F(IIRFilterNodeTest, RestartsFromRestWhenTheInputWasCleared) {
    filter.setCoefficients(sumOfTwo, {});
    feed(input, {1.0f, 2.0f, 3.0f});
    filter.calculate();
    input.clear();
    feed(input, {5.0f, 6.0f}); // indices 0..1, behind the filter's position

    // The input now ends at 2 while the filter expects 3. It rereads from 0, and 5 rather than 5 +
    // 3 = 8 shows that the history was dropped.
    filter.calculate();
    EXPECT_EQ(outputs(filter), (std::vector<float>{1.0f, 3.0f, 5.0f, 5.0f, 11.0f}));
}

TEST_F(IIRFilterNodeTest, ClearEmptiesOutputAndHistoriesButKeepsThePosition) {
    filter.setCoefficients(sumOfTwo, {});
    feed(input, {1.0f, 2.0f});
    filter.calculate();
    filter.clear();
    EXPECT_TRUE(filter.empty());

    input.insert(4.0f, 1.0);
    // Only index 2 is consumed. A position reset to 0 would replay 1 and 2, and a surviving
    // history would give 4 + 2 = 6.
    filter.calculate();
    EXPECT_EQ(outputs(filter), (std::vector<float>{4.0f}));
}

TEST(FilterDesignTest, BandpassCoefficients) {
    const double fc = 9.0, q = 0.707, fs = 200.0;
    // Wrong sizes and filler values show that the design replaces the contents of both vectors
    // instead of appending.
    std::vector<double> b{9, 9, 9, 9, 9}, a{9};
    designBandpass(fc, q, fs, b, a);
    ASSERT_EQ(b.size(), 3u);
    ASSERT_EQ(a.size(), 2u);

    const double k = std::tan(M_PI * fc / fs);
    const double n = 1.0 / (1.0 + k / q + k * k);
    EXPECT_DOUBLE_EQ(b[0], n * k / q);
    EXPECT_EQ(b[1], 0.0);
    EXPECT_DOUBLE_EQ(b[2], -n * k / q);
    EXPECT_DOUBLE_EQ(a[0], 2.0 * n * (k * k - 1.0));
    EXPECT_DOUBLE_EQ(a[1], n * (1.0 - k / q + k * k));

    // Unity gain at the centre frequency, none at DC or Nyquist.
    auto gain = [&](double frequency) {
        // z1 is one sample of delay at this frequency: 1 at DC and -1 at Nyquist. Both make z1 *
        // z1 equal 1, so b[0] and b[2] cancel.
        const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * frequency / fs);
        return std::abs((b[0] + b[1] * z1 + b[2] * z1 * z1) / (1.0 + a[0] * z1 + a[1] * z1 * z1));
    };
    EXPECT_NEAR(gain(fc), 1.0, 1e-12);
    EXPECT_NEAR(gain(0.0), 0.0, 1e-12);
    EXPECT_NEAR(gain(fs / 2), 0.0, 1e-12);
    EXPECT_LT(gain(fc * 3), 0.5);
}

} // namespace
