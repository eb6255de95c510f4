#pragma once

#include "core/Timestamp.h"
#include "core/TriggerDestination.h"
#include "core/TriggerSource.h"

#include <juce_core/juce_core.h>

// A time-stamped stream that can both follow other streams and be followed.
// Samples are addressed by absolute index: the k-th sample inserted since the
// last clear() has index k for as long as it stays in the ring.
class NodeBase : public TriggerDestination, public TriggerSource {
public:
    NodeBase() = default;
    ~NodeBase() override = default;

    virtual void clear() = 0;
    virtual unsigned int size() const = 0;
    virtual bool empty() const = 0;
    virtual bool full() const = 0;
    virtual unsigned int freeSlots() const = 0;
    virtual unsigned int capacity() const = 0;
    virtual unsigned int beginIndex() const = 0;
    virtual unsigned int endIndex() const = 0;
    // Throws std::out_of_range for an index outside [beginIndex, endIndex).
    virtual Timestamp timestampAt(unsigned int index) const = 0;
    virtual Timestamp latestTimestamp() const = 0;
    virtual Timestamp earliestTimestamp() const = 0;
    virtual unsigned int indexNearestTo(Timestamp t) const = 0;
    virtual unsigned int indexNearestBefore(Timestamp t) const = 0;
    virtual unsigned int indexNearestAfter(Timestamp t) const = 0;

    // The half that followers pass to listenTo().
    TriggerSource* triggerSource() { return this; }

protected:
    // Serialises inserts and clears. Readers take no lock.
    juce::CriticalSection bufferLock_;
};
