/*
 * Turns a stream of key positions into the phases of a stroke, working inside the input's insert.
 * Each position that is not missing passes through onTrigger(), which first settles announcements
 * left waiting by earlier samples, then tests the press and release thresholds, and last updates
 * the running maximum and minimum that reveal peaks and troughs. changeState() sends any feature
 * notifications before the state change itself. Landmarks are found by searching back through the
 * input's history, so they are known only after they have passed. reset() must come before a new
 * stroke, because an empty notification stream is what marks the first sample.
 */
#include "keyboard/KeyPositionTracker.h"

#include "core/LogSink.h"

#include <algorithm>

namespace {

// Positions at which a press and a release are recognised.
constexpr float kPressPosition = 0.8f;
// Lower than the press position, so a key hovering between the two does not flicker: at 0.75 a
// Pressing key is not yet Releasing, and a Releasing key is not yet Pressing again.
constexpr float kReleasePosition = 0.7f;
// A peak lower than this is not a press attempt.
constexpr float kMinimumPeak = 0.075f;
// How far a peak or trough must stand out from the last accepted extremum,
// and how far the key must come back from it (shrinking with the number of
// samples since the extreme).
constexpr float kHysteresis = 0.02f;
// A release ends at a trough below this position.
constexpr float kReleaseFinishPosition = 0.2f;
// Slope limits in position per second.
constexpr float kPressStartSlope = 0.5f;
constexpr float kEarlierStrokeSlope = 2.5f;
constexpr float kReleaseStartSlope = -0.2f;
// Bounds of the backward searches, counted in slope or value evaluations.
constexpr unsigned int kPressStartSearch = 51;
constexpr unsigned int kEarlierStrokeSearch = 21;
constexpr unsigned int kReleaseStartSearch = 101;
// Limits the work done inside one position insert when the wanted level lies far back or was never
// reached.
constexpr unsigned int kCrossingSearch = 1001;

} // namespace

KeyPositionTracker::KeyPositionTracker(Node<float>* input)
    : Node<KeyPositionTrackerNotification>(30), input_(input) {}

// Emptying the notification stream is essential: onTrigger() takes an empty stream as the sign
// that a stroke begins. The input's history and the engaged state are left alone, so an engaged
// tracker goes on following.
void KeyPositionTracker::reset() {
    clear();
    pressStart_ = Point::none();
    pressFinish_ = Point::none();
    releaseStart_ = Point::none();
    releaseFinish_ = Point::none();
    currentMin_ = Point::none();
    currentMax_ = Point::none();
    lastExtremum_ = missingFloat();
    state_.store(Initial, std::memory_order_relaxed);
    features_.store(0, std::memory_order_relaxed);
    escapementThreshold_ = 0.65f;
    releaseThreshold_ = 0.5f;
    pendingPressVelocityIndex_ = 0;
    pendingReleaseVelocityIndex_ = 0;
    releaseCheckPending_ = false;
}

// With a null input engaged_ stays false, which is why disengage() can use input_ without testing
// it.
void KeyPositionTracker::engage() {
    if (engaged_ || input_ == nullptr)
        return;
    listenTo(input_->triggerSource());
    engaged_ = true;
}

void KeyPositionTracker::disengage() {
    if (!engaged_)
        return;
    stopListening(input_->triggerSource());
    engaged_ = false;
}

std::pair<Timestamp, float> KeyPositionTracker::pressVelocity(float threshold) const {
    const std::pair<Timestamp, float> unknown(missingTimestamp(), missingFloat());
    if (isMissing(pressStart_.timestamp) || input_ == nullptr || input_->empty())
        return unknown;

    // The velocity spans the samples from i - 2 to i + 1, so the search starts two after the
    // oldest sample still held and stops before the newest. It also skips ahead when the press
    // start has already dropped out of the buffer.
    unsigned int i = std::max(pressStart_.index, input_->beginIndex() + 2);
    const unsigned int last = input_->endIndex() - 1;
    for (; i < last; ++i) {
        if (pressFinish_.index != 0 && i >= pressFinish_.index)
            return unknown;
        if (input_->valueAt(i) > threshold) {
            // Example: positions 0.5, 0.6, 0.7, 0.8 one millisecond apart and a threshold of 0.65
            // stop at 0.7, giving 0.3 / 0.003 s = 100 per second.
            const float rise = input_->valueAt(i + 1) - input_->valueAt(i - 2);
            const Timestamp span = input_->timestampAt(i + 1) - input_->timestampAt(i - 2);
            return {input_->timestampAt(i), static_cast<float>(rise / span)};
        }
    }
    return unknown;
}

void KeyPositionTracker::onTrigger(TriggerSource* source, Timestamp timestamp) {
    if (input_ == nullptr || source != input_->triggerSource() || input_->empty())
        return;
    const unsigned int c = input_->endIndex() - 1;
    const float p = input_->latestValue();
    // A sample without a position carries no information about the stroke.
    if (isMissing(p))
        return;

    // First sample since reset().
    if (empty()) {
        // A slope needs four samples. With fewer, the press start and the last extremum stay
        // missing: pressVelocity() then answers NaN, and no peak or trough is accepted until a
        // release start supplies an extremum.
        if (input_->size() >= 4)
            findPressStart();
        changeState(Rising, timestamp);
    }

    // Availabilities that waited for later samples.
    if (pendingPressVelocityIndex_ != 0 && c >= pendingPressVelocityIndex_) {
        setFeature(FeaturePressVelocity);
        notify(PressVelocityAvailable, timestamp);
        pendingPressVelocityIndex_ = 0;
    }
    if (releaseCheckPending_) {
        // Only a position strictly below the threshold lets crossing() look back; at or above it
        // the answer would be 0 again.
        if (p < releaseThreshold_)
            releaseCheck(timestamp, c);
    } else if (pendingReleaseVelocityIndex_ != 0 && c >= pendingReleaseVelocityIndex_) {
        setFeature(FeatureReleaseVelocity);
        notify(ReleaseVelocityAvailable, timestamp);
        pendingReleaseVelocityIndex_ = 0;
    }

    // Threshold transitions.
    const int current = state();
    if ((current == Rising || current == Peaked) && p >= kPressPosition) {
        // A finish left from an earlier press would end the search in pressVelocity() too soon.
        pressFinish_ = Point::none();
        changeState(Pressing, timestamp);
    } else if ((current == Releasing || current == Released) && p >= kPressPosition) {
        // A repeated press without a full release starts at the lowest point
        // since the previous one.
        pressStart_ = currentMin_;
        pressFinish_ = Point::none();
        changeState(Pressing, timestamp);
    } else if ((current == Pressing || current == Pressed) && p < kReleasePosition) {
        // The landmark is stored before changeState() announces the release, so a follower reading
        // releaseStart() on that notification gets the new one.
        if (input_->size() >= 4)
            findReleaseStart();
        changeState(Releasing, timestamp);
    }

    // Running extremes.
    if (currentMax_.missing() || p > currentMax_.position) {
        // A new maximum takes a Peaked key back to Rising, which also clears the features, so the
        // next peak announces the onset again.
        currentMax_ = Point{p, timestamp, c};
        if (state() == Peaked)
            changeState(Rising, timestamp);
    } else if (currentMin_.missing() || p < currentMin_.position) {
        currentMin_ = Point{p, timestamp, c};
    }

    // Peak: the key has come down far enough from a maximum that stands out
    // from the last accepted extremum. Points are only ever taken from this
    // input, so an index beyond c means the input was cleared under us.
    if (!currentMax_.missing() && !isMissing(lastExtremum_) &&
        currentMax_.position - lastExtremum_ >= kHysteresis && c > currentMax_.index &&
        p < currentMax_.position - kHysteresis / static_cast<float>(c - currentMax_.index)) {
        // Raising the last extremum to the peak keeps the same peak from being accepted twice. The
        // tolerance shrinks with time: after a maximum of 0.9, the next sample must be below 0.88,
        // but the fourth only below 0.895.
        lastExtremum_ = currentMax_.position;
        const Timestamp at = laterOfLatestNotification(currentMax_.timestamp);
        if (state() == Pressing) {
            pressFinish_ = currentMax_;
            changeState(Pressed, at);
        } else if (state() == Rising && currentMax_.position >= kMinimumPeak) {
            changeState(Peaked, at);
        }
        // The search for a trough starts afresh from this sample. Its index equals c, so the test
        // below cannot accept a trough on the same sample.
        currentMin_ = Point{p, timestamp, c};
    }

    // Trough: the mirror image.
    if (!currentMin_.missing() && !isMissing(lastExtremum_) &&
        lastExtremum_ - currentMin_.position >= kHysteresis && c > currentMin_.index &&
        p > currentMin_.position + kHysteresis / static_cast<float>(c - currentMin_.index)) {
        lastExtremum_ = currentMin_.position;
        // A shallow trough, say at 0.4, still becomes the last extremum and restarts the maximum,
        // but the key remains Releasing.
        if (state() == Releasing && currentMin_.position < kReleaseFinishPosition) {
            releaseFinish_ = currentMin_;
            changeState(Released, laterOfLatestNotification(currentMin_.timestamp));
        }
        currentMax_ = Point{p, timestamp, c};
    }
}

KeyPositionTracker::Point KeyPositionTracker::pointAt(unsigned int index) const {
    return Point{input_->valueAt(index), input_->timestampAt(index), index};
}

float KeyPositionTracker::slope(unsigned int index) const {
    const float rise = input_->valueAt(index) - input_->valueAt(index - 3);
    const float span =
        static_cast<float>(input_->timestampAt(index) - input_->timestampAt(index - 3));
    return rise / span;
}

unsigned int KeyPositionTracker::crossing(float threshold, bool above) const {
    if (input_->empty())
        return 0;
    const auto satisfies = [threshold, above](float value) {
        return above ? value >= threshold : value <= threshold;
    };
    const unsigned int begin = input_->beginIndex();
    unsigned int i = input_->endIndex() - 1;
    // A newest sample that already satisfies the condition means the level has not been left yet,
    // so there is no crossing to report.
    if (satisfies(input_->valueAt(i)))
        return 0;
    for (unsigned int steps = 0; steps < kCrossingSearch; ++steps) {
        // NaN fails both comparisons, so missing positions are passed over.
        if (satisfies(input_->valueAt(i)))
            return i;
        if (i == begin)
            break;
        --i;
    }
    return 0;
}

void KeyPositionTracker::changeState(int newState, Timestamp timestamp) {
    const int oldState = state();
    // Initial and Rising begin a new onset, so the bits of the previous one must go.
    if (newState <= Rising)
        features_.store(0, std::memory_order_relaxed);

    if (newState == Peaked) {
        if ((features() & FeatureOnsetComplete) == 0) {
            setFeature(FeatureOnsetComplete);
            notify(OnsetComplete, timestamp);
        }
    } else if (newState == Pressing) {
        // A repeated press does not pass through Rising, so its features are cleared here;
        // otherwise its onset would not be announced.
        if (oldState == Releasing || oldState == Released)
            features_.store(0, std::memory_order_relaxed);
        if ((features() & FeatureOnsetComplete) == 0) {
            setFeature(FeatureOnsetComplete);
            notify(OnsetComplete, timestamp);
        }
        const unsigned int c = input_->endIndex() - 1;
        // Finds the last sample at or below the escapement threshold; the velocity there also
        // needs the sample after it. If that was index 40 and the newest is 42, the announcement
        // is made at once.
        const unsigned int escapement = crossing(escapementThreshold_, false);
        if (escapement + 1 > c) {
            pendingPressVelocityIndex_ = escapement + 1;
        } else {
            setFeature(FeaturePressVelocity);
            notify(PressVelocityAvailable, timestamp);
        }
    } else if (newState == Releasing) {
        releaseCheck(timestamp, input_->endIndex() - 1);
    }

    // Stored only now, so the feature notifications above carry the old state. A fast press from
    // Rising sends OnsetComplete and PressVelocityAvailable with Rising, then StateChange with
    // Pressing.
    state_.store(newState, std::memory_order_relaxed);
    notify(StateChange, timestamp);
}

void KeyPositionTracker::notify(int kind, Timestamp timestamp) {
    insert(KeyPositionTrackerNotification{kind, state(), features()}, timestamp);
}

void KeyPositionTracker::setFeature(int feature) {
    features_.fetch_or(feature, std::memory_order_relaxed);
}

// A release is recognised below 0.7 but its velocity belongs to 0.5. At 0.68 the check is
// therefore left pending, and onTrigger() repeats it once a position falls under the threshold.
void KeyPositionTracker::releaseCheck(Timestamp timestamp, unsigned int newest) {
    const unsigned int lastAbove = crossing(releaseThreshold_, true);
    if (lastAbove == 0) {
        // Still above the release threshold: look again on later samples.
        releaseCheckPending_ = true;
        return;
    }
    // Two samples must follow the last one at or above the threshold. If that was index 100 and
    // the newest is 101, the announcement waits for index 102.
    if (lastAbove + 2 <= newest) {
        LogSink::outf("release available, at index = %u, most recent position = %g", lastAbove,
                      static_cast<double>(input_->latestValue()));
        setFeature(FeatureReleaseVelocity);
        notify(ReleaseVelocityAvailable, timestamp);
    } else {
        LogSink::outf("release available at index %u", lastAbove + 2);
        pendingReleaseVelocityIndex_ = lastAbove + 2;
    }
    releaseCheckPending_ = false;
}

// Walks back while the key was rising at 0.5 per second or more and takes the sample before the
// first slower point. At one sample per millisecond that limit is a rise of 0.0015 over the three
// intervals of a slope. The caller must make sure that the input holds four samples.
void KeyPositionTracker::findPressStart() {
    const unsigned int floor = input_->beginIndex() + 3;
    unsigned int i = input_->endIndex() - 1;
    for (unsigned int steps = 0; i >= floor && steps < kPressStartSearch; ++steps) {
        if (slope(i) < kPressStartSlope)
            break;
        --i;
    }
    pressStart_ = pointAt(i - 1);
    lastExtremum_ = pressStart_.position;

    // A fast stroke just before a slow stretch means the press began earlier.
    bool fastStrokeSeen = false;
    // Continues from where the first search stopped. If no fast stroke followed by a slow point
    // turns up within the bound, the first result stands.
    for (unsigned int steps = 0; i >= floor && steps < kEarlierStrokeSearch; ++steps) {
        const float s = slope(i);
        if (s > kEarlierStrokeSlope) {
            LogSink::outf("At index %u, velocity is %g", i, static_cast<double>(s));
            fastStrokeSeen = true;
        }
        if (s < kPressStartSlope && fastStrokeSeen) {
            LogSink::outf("At index %u, velocity is %g", i, static_cast<double>(s));
            pressStart_ = pointAt(i - 1);
            lastExtremum_ = pressStart_.position;
            LogSink::out("Found previous location");
            break;
        }
        --i;
    }
}

// Walks back through the fall to the newest point where the key was still, rising or sinking
// slower than 0.2 per second. Like findPressStart(), it needs four samples in the input.
void KeyPositionTracker::findReleaseStart() {
    const unsigned int floor = input_->beginIndex() + 3;
    unsigned int i = input_->endIndex() - 1;
    for (unsigned int steps = 0; i >= floor && steps < kReleaseStartSearch; ++steps) {
        const float s = slope(i);
        if (s > kReleaseStartSlope) {
            LogSink::outf("Found release at index %u (vel = %g)", i, static_cast<double>(s));
            break;
        }
        --i;
    }
    releaseStart_ = pointAt(i - 1);
    releaseFinish_ = Point::none();
    // The trough that ends the release is measured from here, so it must lie at least 0.02 below
    // the release start.
    lastExtremum_ = releaseStart_.position;
}

// A peak is recognised after the fact: one at 1.000 s, noticed when a notification of 1.002 s is
// already in the stream, is stamped 1.002 s.
Timestamp KeyPositionTracker::laterOfLatestNotification(Timestamp t) const {
    if (empty())
        return t;
    return std::max(t, latestTimestamp());
}
