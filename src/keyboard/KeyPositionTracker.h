#pragma once

#include "core/Node.h"
#include "keyboard/KeyPositionTrackerNotification.h"

#include <atomic>
#include <utility>

// Follows one key stroke on a key's continuous position stream (0 at rest,
// about 1 at the bottom): where the press started, when the key passed the
// escapement region, the peak of the press, the start and end of the
// release. Each phase is announced as a notification in the tracker's own
// stream (capacity 30), which the key and the mappings follow.
//
// States: Initial -> Rising (first sample after reset) -> Peaked (a peak of
// at least 0.075 that stays below 0.8) -> Rising again on a new maximum;
// Rising or Peaked -> Pressing when the key reaches 0.8; Pressing -> Pressed
// at the peak after it; Pressing or Pressed -> Releasing when the key falls
// below 0.7; Releasing -> Released at a trough below 0.2; Releasing or
// Released -> Pressing when the key reaches 0.8 again.
//
// Threads: the tracker runs on the thread that inserts key positions (the
// sensor thread), inside the position insert. reset(), engage() and
// disengage() are called by the key on that same thread; the points and
// pressVelocity() are read there too (by the key and by the followers of the
// notification stream). state() and features() may be read from any thread.
// The tracker prints a few diagnostic lines on standard output when it finds
// press and release landmarks.
class KeyPositionTracker : public Node<KeyPositionTrackerNotification> {
public:
    enum State { Initial = 0, Rising, Peaked, Pressing, Pressed, Releasing, Released };
    enum Kind {
        StateChange = 1,
        PressVelocityAvailable = 2,
        ReleaseVelocityAvailable = 3,
        OnsetComplete = 4
    };
    enum Feature { FeaturePressVelocity = 1, FeatureReleaseVelocity = 2, FeatureOnsetComplete = 4 };

    // A landmark of the stroke: a position sample with its time and absolute
    // index in the input. Missing points hold NaN, NaN and index 0.
    struct Point {
        float position;
        Timestamp timestamp;
        unsigned int index;

        bool missing() const { return isMissing(position) || isMissing(timestamp); }
        static Point none() { return Point{missingFloat(), missingTimestamp(), 0}; }
    };

    // input is the key's position stream (not owned). The tracker starts
    // disengaged and in the reset state; the owner calls reset() before use.
    explicit KeyPositionTracker(Node<float>* input);

    // Forgets the stroke: empties the notification stream, clears every
    // point, returns to Initial with no features. Sensor thread.
    void reset();
    // Start / stop following the input. Idempotent. Sensor thread (the change
    // takes effect at the input's next insert).
    void engage();
    void disengage();
    bool engaged() const { return engaged_; }

    // The time at which the current press first rose above threshold and the
    // press velocity there (position per second); both NaN when they cannot
    // be estimated. Sensor thread.
    std::pair<Timestamp, float> pressVelocity(float threshold) const;

    int state() const { return state_.load(std::memory_order_relaxed); }
    int features() const { return features_.load(std::memory_order_relaxed); }
    float escapementThreshold() const { return escapementThreshold_; }
    float releaseThreshold() const { return releaseThreshold_; }

    Point pressStart() const { return pressStart_; }
    Point pressFinish() const { return pressFinish_; }
    Point releaseStart() const { return releaseStart_; }
    Point releaseFinish() const { return releaseFinish_; }
    Point currentMin() const { return currentMin_; }
    Point currentMax() const { return currentMax_; }

    // Called by the input on the sensor thread after every position insert
    // while engaged.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;

private:
    Point pointAt(unsigned int index) const;
    // Rate of change over the three samples before index, position per
    // second. Needs index >= input's beginIndex + 3.
    float slope(unsigned int index) const;
    // The newest index at which the input was at or above (above = true) or
    // at or below threshold, looking at most 1001 samples back. 0 when none
    // is found or when the newest sample already satisfies the condition.
    unsigned int crossing(float threshold, bool above) const;

    void changeState(int newState, Timestamp timestamp);
    void notify(int kind, Timestamp timestamp);
    void setFeature(int feature);
    void releaseCheck(Timestamp timestamp, unsigned int newest);
    void findPressStart();
    void findReleaseStart();
    // The later of t and the newest notification's timestamp, so that the
    // notification stream stays in time order.
    Timestamp laterOfLatestNotification(Timestamp t) const;

    Node<float>* input_;
    bool engaged_ = false;

    std::atomic<int> state_{Initial};
    std::atomic<int> features_{0};

    Point pressStart_ = Point::none();
    Point pressFinish_ = Point::none();
    Point releaseStart_ = Point::none();
    Point releaseFinish_ = Point::none();
    Point currentMin_ = Point::none();
    Point currentMax_ = Point::none();
    float lastExtremum_ = missingFloat();

    float escapementThreshold_ = 0.65f;
    float releaseThreshold_ = 0.5f;
    unsigned int pendingPressVelocityIndex_ = 0;
    unsigned int pendingReleaseVelocityIndex_ = 0;
    bool releaseCheckPending_ = false;
};
