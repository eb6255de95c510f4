#include "core/TriggerSource.h"

#include "core/TriggerDestination.h"

TriggerSource::~TriggerSource() {
    const juce::ScopedLock sl(lock_);
    applyPendingChanges();
    // The destination's own lock is not taken here: it may be the thread that
    // is destroying us while holding it.
    for (TriggerDestination* destination : destinations_)
        destination->sources_.erase(this);
    destinations_.clear();
}

void TriggerSource::addFollower(TriggerDestination* destination) {
    if (destination == nullptr)
        return;
    const juce::ScopedLock sl(lock_);
    if (destinations_.count(destination) == 0) {
        pendingAdditions_.insert(destination);
        pendingChanges_.store(true, std::memory_order_release);
    }
    pendingRemovals_.erase(destination);
}

void TriggerSource::removeFollower(TriggerDestination* destination) {
    const juce::ScopedLock sl(lock_);
    if (destinations_.count(destination) != 0) {
        pendingRemovals_.insert(destination);
        pendingChanges_.store(true, std::memory_order_release);
    }
    pendingAdditions_.erase(destination);
}

void TriggerSource::destinationDestroyed(TriggerDestination* destination) {
    const juce::ScopedLock sl(lock_);
    removeFollower(destination);
    if (destinations_.count(destination) != 0)
        destroyed_.insert(destination);
}

bool TriggerSource::wasDestroyed(TriggerDestination* destination) {
    const juce::ScopedLock sl(lock_);
    return destroyed_.count(destination) != 0;
}

void TriggerSource::applyPendingChanges() {
    for (TriggerDestination* destination : pendingAdditions_)
        destinations_.insert(destination);
    for (TriggerDestination* destination : pendingRemovals_)
        destinations_.erase(destination);
    pendingAdditions_.clear();
    pendingRemovals_.clear();
    destroyed_.clear();
    pendingChanges_.store(false, std::memory_order_release);
}

void TriggerSource::waitForDeliveries() {
    const juce::ScopedLock sl(deliveryLock_);
}

void TriggerSource::fireTrigger(Timestamp timestamp) {
    // The destinations are walked without lock_, so edits never wait for a
    // delivery; the delivery lock only lets a thread that is about to destroy
    // a former destination wait until no walk can still be calling it.
    const juce::ScopedLock delivering(deliveryLock_);
    if (deliveryDepth_ == 0 && pendingChanges_.load(std::memory_order_acquire)) {
        const juce::ScopedLock sl(lock_);
        applyPendingChanges();
    }
    // Kept balanced even if a destination throws, or later edits would never
    // be applied again.
    struct DepthGuard {
        std::atomic<int>& depth;
        explicit DepthGuard(std::atomic<int>& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(deliveryDepth_);
    for (TriggerDestination* destination : destinations_) {
        // Only a pending edit can mean that this destination was destroyed
        // during the delivery; otherwise this stays a flag test.
        if (pendingChanges_.load(std::memory_order_acquire) && wasDestroyed(destination))
            continue;
        destination->onTrigger(this, timestamp);
    }
}
