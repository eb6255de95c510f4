#pragma once

#include <cstdint>

// One event of a key position tracker: what happened (kind), the tracker's
// state at that moment (for a state change, the new state) and its feature
// bits at that moment. A plain 12-byte record so that it can be stored in a
// stream ring without allocation.
struct KeyPositionTrackerNotification {
    // 1 state changed, 2 press velocity available, 3 release velocity
    // available, 4 onset complete.
    std::int32_t kind = 0;
    std::int32_t state = 0;
    // Bit set: 1 press velocity, 2 release velocity, 4 onset complete.
    std::int32_t features = 0;
};

static_assert(sizeof(KeyPositionTrackerNotification) == 12,
              "KeyPositionTrackerNotification must stay a 12-byte record");
