#pragma once

#include <functional>
#include <juce_core/juce_core.h>

namespace test_support {

constexpr int kGenerousTimeoutMs = 10000;

// Polls cond every millisecond until it holds or the timeout passes; the
// waits of the tests are generous, for loaded machines.
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs = kGenerousTimeoutMs) {
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!cond()) {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return cond();
        juce::Thread::sleep(1);
    }
    return true;
}

} // namespace test_support
