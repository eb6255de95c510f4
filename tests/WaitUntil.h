#pragma once

#include <functional>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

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

// Lets the message loop run for about a millisecond when called on the
// message thread (the tests' main thread, where no loop runs otherwise), so
// that what was posted to it (OSC control commands, timers) runs; elsewhere
// it only sleeps.
inline void runMessageLoopBriefly() {
    juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager != nullptr && manager->isThisTheMessageThread())
        manager->runDispatchLoopUntil(1);
    else
        juce::Thread::sleep(1);
}

// waitUntil that keeps the message loop running meanwhile.
inline bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = kGenerousTimeoutMs) {
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!cond()) {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return cond();
        runMessageLoopBriefly();
    }
    return true;
}

} // namespace test_support
