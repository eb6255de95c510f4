#pragma once

#include "core/Timestamp.h"

#include <atomic>
#include <juce_core/juce_core.h>
#include <set>

class TriggerDestination;

// The sending half of a stream. Edits of the destination set are queued and
// applied at the start of the next delivery, so destinations may subscribe or
// unsubscribe (themselves or others) while being called.
class TriggerSource {
public:
    TriggerSource() = default;
    TriggerSource(const TriggerSource&) = delete;
    TriggerSource& operator=(const TriggerSource&) = delete;
    ~TriggerSource();

    // Deferred edits; any thread. Adding a destination twice holds it once.
    void addFollower(TriggerDestination* destination);
    void removeFollower(TriggerDestination* destination);

    // Calls onTrigger(this, timestamp) on every destination, on the calling
    // thread. Called by the node's producer. Only the delivery lock is held
    // during the calls (edits of the destination set never wait for it).
    void fireTrigger(Timestamp timestamp);

    // Returns once no delivery that was in progress on another thread at the
    // time of the call is still running. A destination that stopped following
    // this source before the call may then be destroyed on any thread: every
    // later delivery applies the removal before it calls anyone. Any thread;
    // the caller must hold no lock that a destination takes while it is
    // called (the mapping scheduler calls it, holding none, before it deletes
    // a mapping).
    void waitForDeliveries();

private:
    friend class TriggerDestination;

    void applyPendingChanges();
    // Called by a destination's destructor: a deferred removal that also keeps
    // a delivery in progress from calling the destroyed object.
    void destinationDestroyed(TriggerDestination* destination);
    bool wasDestroyed(TriggerDestination* destination);

    std::set<TriggerDestination*> destinations_;
    std::set<TriggerDestination*> pendingAdditions_;
    std::set<TriggerDestination*> pendingRemovals_;
    // Destinations destroyed since the last applied edit; skipped by deliveries.
    std::set<TriggerDestination*> destroyed_;
    std::atomic<bool> pendingChanges_{false};
    // Nesting depth of fireTrigger() calls. Pending edits are applied only by
    // the outermost delivery, so a nested delivery (a destination inserting
    // back into the node that triggered it) never invalidates the outer walk.
    std::atomic<int> deliveryDepth_{0};
    juce::CriticalSection lock_;
    // Held by the delivering thread from the start to the end of a delivery
    // (re-entrant, so a nested delivery on the same thread passes). Only
    // waitForDeliveries() waits for it. Taken before lock_.
    juce::CriticalSection deliveryLock_;
};
