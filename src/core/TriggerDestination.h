#pragma once

#include "core/Timestamp.h"

#include <juce_core/juce_core.h>
#include <set>

class TriggerSource;

// Anything that follows a stream. After every insert into a followed node,
// onTrigger() is called on the inserting thread.
class TriggerDestination {
public:
    TriggerDestination() = default;
    TriggerDestination(const TriggerDestination&) = delete;
    TriggerDestination& operator=(const TriggerDestination&) = delete;

    // Called on the thread that inserted into `source`, with no lock held.
    virtual void onTrigger(TriggerSource* source, Timestamp timestamp);

    // Withdraws this destination from every source it follows.
    virtual ~TriggerDestination();

    // Start or stop following a source. The source applies the change at its
    // next delivery, so both may be called from inside onTrigger(). Null is
    // ignored. Any thread.
    void listenTo(TriggerSource* source);
    void stopListening(TriggerSource* source);

private:
    friend class TriggerSource;

    std::set<TriggerSource*> sources_;
    juce::CriticalSection sourcesLock_;
};
