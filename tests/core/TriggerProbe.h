#pragma once

#include "core/TriggerDestination.h"

#include <functional>
#include <utility>
#include <vector>

// Test destination that records every trigger it receives and can run an
// action from inside the delivery.
class TriggerProbe : public TriggerDestination {
public:
    struct Call {
        TriggerSource* source;
        Timestamp timestamp;
    };

    void onTrigger(TriggerSource* source, Timestamp timestamp) override {
        calls.push_back({source, timestamp});
        if (action)
            action(source, timestamp);
    }

    std::size_t count() const { return calls.size(); }

    std::vector<Call> calls;
    std::function<void(TriggerSource*, Timestamp)> action;
};
