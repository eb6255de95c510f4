#include "core/Scheduler.h"

#include <cmath>
#include <limits>
#include <utility>

namespace {
// A single wait on the event is capped at the largest int the event accepts;
// the loop simply waits again when a far-away entry is still not due.
int clampedWaitMilliseconds(double waitMs) {
    constexpr double maxWait = static_cast<double>(std::numeric_limits<int>::max());
    return waitMs >= maxWait ? std::numeric_limits<int>::max() : static_cast<int>(waitMs);
}
} // namespace

Scheduler::Scheduler(const juce::String& name) : juce::Thread(name) {}

Scheduler::~Scheduler() {
    stop();
}

Timestamp Scheduler::currentTimestamp() const {
    if (!running.load())
        return 0.0;
    return (juce::Time::getMillisecondCounterHiRes() - startMs.load()) / 1000.0;
}

double Scheduler::startMilliseconds() const {
    return startMs.load();
}

bool Scheduler::isClockRunning() const {
    return running.load();
}

void Scheduler::schedule(void* owner, Action action, Timestamp due) {
    // Calling an empty action would throw on the scheduler thread and end the
    // program; a NaN due time would break the ordering of the queue.
    if (!action || std::isnan(due))
        return;

    const juce::ScopedLock sl(lock);
    const bool wake = queue.empty() || queue.begin()->first > due;
    // The multimap inserts after any entries with an equal key.
    queue.emplace(due, Entry{owner, std::move(action)});
    if (wake)
        wakeEvent.signal();
}

void Scheduler::unschedule(void* owner, Timestamp due) {
    const juce::ScopedLock sl(lock);

    auto it = queue.begin();
    if (due != 0) {
        it = queue.lower_bound(due);
        if (it == queue.end() || it->first != due)
            return;
    }

    while (it != queue.end()) {
        if (it->second.owner == owner)
            it = queue.erase(it);
        else
            ++it;
    }
}

void Scheduler::stop() {
    // The exit request is made even when the body has not set running yet: a
    // thread that was started but not yet scheduled must not go on to run on a
    // destroyed object. The body checks the request before it first waits.
    signalThreadShouldExit();
    wakeEvent.signal();
    stopThread(-1);
    running = false;
}

void Scheduler::run() {
    const juce::ScopedLock sl(lock);
    startMs = juce::Time::getMillisecondCounterHiRes();
    running = true;

    while (!threadShouldExit()) {
        if (queue.empty()) {
            const juce::ScopedUnlock unlocked(lock);
            wakeEvent.wait(-1);
        } else {
            // Time to the earliest due time, rounded to the nearest millisecond.
            const double waitMs = std::floor(queue.begin()->first * 1000.0 + startMs.load() -
                                             juce::Time::getMillisecondCounterHiRes() + 0.5);
            if (waitMs > 0) {
                const int waitFor = clampedWaitMilliseconds(waitMs);
                const juce::ScopedUnlock unlocked(lock);
                wakeEvent.wait(waitFor);
            }
        }

        wakeEvent.reset();
        if (threadShouldExit())
            break;

        if (queue.empty())
            continue;

        const Timestamp now = currentTimestamp();
        const auto entry = queue.begin();
        if (entry->first > now + 0.001)
            continue;

        // The action may add entries while it runs (the lock is re-entrant);
        // map iterators stay valid across insertions, so the entry that ran is
        // the one removed afterwards.
        Action action = entry->second.action;
        void* const owner = entry->second.owner;
        const Timestamp again = action();
        queue.erase(entry);
        if (again > 0)
            queue.emplace(again, Entry{owner, std::move(action)});
    }
}
