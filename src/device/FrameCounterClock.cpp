#include "device/FrameCounterClock.h"

#include <juce_core/juce_core.h>

FrameCounterClock::FrameCounterClock(Timestamp startTimestamp)
    : startMilliseconds_(juce::Time::getMillisecondCounterHiRes()),
      startTimestamp_(startTimestamp) {}

Timestamp FrameCounterClock::now() const {
    return (juce::Time::getMillisecondCounterHiRes() - startMilliseconds_) / 1000.0 +
           startTimestamp_;
}

Timestamp FrameCounterClock::timestampFor(std::uint32_t counter) {
    return timestampFor(counter, now());
}

Timestamp FrameCounterClock::timestampFor(std::uint32_t counterValue, Timestamp currentTime) {
    const std::int64_t counter = counterValue;
    if (history_.empty()) {
        history_.insert(Entry(counter, currentTime), currentTime);
        return currentTime;
    }
    if (history_.size() == 1) {
        if (history_.latestValue().first == counter)
            return currentTime;
        history_.insert(Entry(counter, currentTime), currentTime);
        return currentTime;
    }

    const auto [newestCounter, newestTime] = history_.latestValue();
    const std::int64_t oldestCounter = history_.valueAt(history_.beginIndex()).first;
    if (newestCounter == counter)
        return newestTime;

    // Frames since the newest one, modulo 65536 and never negative: a 32-bit
    // counter that jumps back by more than 65536 (it wrapped, or the device
    // restarted counting) then predicts a time ahead, which is held at now,
    // instead of a time before the newest frame that later frames would never
    // catch up from. Counters are 64-bit here so that nothing overflows.
    std::int64_t elapsedFrames = (kCounterModulus - newestCounter + counter) % kCounterModulus;
    if (elapsedFrames < 0)
        elapsedFrames += kCounterModulus;
    const Timestamp predicted = static_cast<double>(elapsedFrames) * interval_ + newestTime;

    std::int64_t span = (newestCounter - oldestCounter + kCounterModulus) % kCounterModulus;
    if (span <= 0)
        span = 1;
    interval_ =
        (history_.latestTimestamp() - history_.earliestTimestamp()) / static_cast<double>(span);

    const Timestamp result = predicted < currentTime ? predicted : currentTime;
    history_.insert(Entry(counter, result), currentTime);
    return result;
}
