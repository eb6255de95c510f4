#pragma once

#include "core/Node.h"
#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"

class KeyPositionTracker;

// What the mapping scheduler runs and, at the end, deletes: a mapping, seen
// from the keyboard layer that owns the mapping thread.
class ScheduledMapping {
public:
    // Runs on the mapping scheduler thread (or on the owner's thread when the
    // scheduler is destroyed with the deletion still pending).
    virtual ~ScheduledMapping() = default;

    // Mapping scheduler thread only: one run; returns when the mapping wants
    // to run again, or exactly 0 for no timed re-run.
    virtual Timestamp run() = 0;
    // The key's streams the mapping follows, or null. Any thread.
    virtual Node<KeyTouchFrame>* touchBuffer() const = 0;
    virtual KeyPositionTracker* positionTracker() const = 0;
};
