/*
 * Decides idle or active once per position insert, driven by the moving window rather than by the
 * input, so that the sum it reads already covers the new sample. The newest position and the
 * window mean choose between waking an idle key and counting quiet samples toward idle. Only a
 * changed decision is inserted in the output stream, while decision_ mirrors it for other threads.
 */
#include "keyboard/KeyIdleDetector.h"

#include <cmath>

KeyIdleDetector::KeyIdleDetector(Node<float>* input)
    : Node<int>(10), input_(input), window_(input) {
    listenTo(window_.triggerSource());
}

void KeyIdleDetector::clear() {
    Node<int>::clear();
    idleCount_ = 0;
    decision_.store(Undecided, std::memory_order_relaxed);
}

void KeyIdleDetector::onTrigger(TriggerSource* source, Timestamp timestamp) {
    if (source != window_.triggerSource() || input_ == nullptr || input_->empty() ||
        window_.empty())
        return;

    const float position = input_->latestValue();
    const std::pair<int, float> sample = window_.latestValue();
    if (sample.first < kWindowLength)
        return;
    const float mean = sample.second / static_cast<float>(sample.first);

    if (decision() == Idle) {
        // The mean lags the key: after ten samples at 0, one at 0.6 gives 0.06 and the key stays
        // idle, a second gives 0.12 and it wakes.
        if (position >= kActivityThreshold && mean >= 2.0f * kActivityThreshold) {
            // Counting quiet samples starts afresh with each activation, so an
            // active key always needs a full run of quiet samples to go idle.
            idleCount_ = 0;
            decision_.store(Active, std::memory_order_relaxed);
            insert(Active, timestamp);
        }
        return;
    }

    // Undecided or active.
    if (mean >= 2.0f * kActivityThreshold) {
        idleCount_ = 0;
        return;
    }
    // A low mean alone is not rest: one sample that scatters too much restarts the run of 20.
    if (deviationAbout(mean) < kDeviationThreshold) {
        ++idleCount_;
        if (idleCount_ == kIdleCountLimit) {
            decision_.store(Idle, std::memory_order_relaxed);
            insert(Idle, timestamp);
        }
    } else {
        idleCount_ = 0;
    }
}

float KeyIdleDetector::deviationAbout(float mean) const {
    if (input_->size() < static_cast<unsigned int>(kWindowLength))
        return 0.0f;
    float total = 0.0f;
    const unsigned int end = input_->endIndex();
    for (unsigned int i = end - kWindowLength; i < end; ++i)
        total += std::fabs(input_->valueAt(i) - mean);
    return total / static_cast<float>(kWindowLength);
}
