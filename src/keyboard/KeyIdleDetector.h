#pragma once

#include "core/Accumulator.h"
#include "core/Node.h"

#include <atomic>

// Decides whether a key is in motion or at rest from its continuous position
// stream. Each output sample is a new decision (Active or Idle); a sample is
// inserted only when the decision changes.
//
// The detector follows a 10-sample moving sum of the positions rather than
// the positions themselves. A key at rest (10-sample mean below 0.1 and mean
// absolute deviation below 0.02 for 20 consecutive samples) becomes idle; an
// idle key becomes active once the mean reaches 0.1 and the newest position
// is at least 0.05. A fresh (undecided) detector can only become idle first.
//
// Threads: everything runs on the thread that inserts key positions (the
// sensor thread), inside the position insert. decision() may be read from any
// thread.
class KeyIdleDetector : public Node<int> {
public:
    enum { Idle = 0, Active = 1, Undecided = 2 };

    // Builds the moving window on input (not owned; may be null, in which case
    // the detector never decides) and follows the window.
    explicit KeyIdleDetector(Node<float>* input);

    // Empties the decision stream and returns to undecided. The moving window
    // keeps its contents. Called on the sensor thread.
    void clear() override;

    // The current decision: Idle, Active or Undecided. Any thread.
    int decision() const { return decision_.load(std::memory_order_relaxed); }

    // Called by the window on the sensor thread after every position insert.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;

private:
    static constexpr int kWindowLength = 10;
    static constexpr float kActivityThreshold = 0.05f;
    static constexpr float kDeviationThreshold = 0.02f;
    static constexpr int kIdleCountLimit = 20;

    // Mean absolute deviation of the newest kWindowLength input samples about
    // mean; 0 while the input holds fewer samples.
    float deviationAbout(float mean) const;

    Node<float>* input_;
    Accumulator<float, kWindowLength> window_;
    int idleCount_ = 0;
    std::atomic<int> decision_{Undecided};
};
