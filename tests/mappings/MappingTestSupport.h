#pragma once

#include "WaitUntil.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/Mapping.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Reaches into a mapping scheduler: the sequence counter, so that its
// wrap-around can be tested without queuing four billion actions; the timed
// queue, to see which mappings still ask for re-runs; and the wake-ups.
struct MappingSchedulerTestAccess {
    static void setCounter(MappingScheduler& scheduler, std::uint32_t value) {
        const juce::ScopedLock sl(scheduler.immediateLock_);
        scheduler.counter_ = value;
    }
    static std::size_t timedQueueSize(MappingScheduler& scheduler) {
        const juce::ScopedLock sl(scheduler.timedLock_);
        return scheduler.timedQueue_.size();
    }
    // Times a request signalled the thread awake.
    static std::uint64_t wakeSignals(const MappingScheduler& scheduler) {
        return scheduler.wakeSignals_.load();
    }
    // Times the thread woke from a wait: for a timed re-run, a request or
    // anything else.
    static std::uint64_t wakeUps(const MappingScheduler& scheduler) {
        return scheduler.wakeUps_.load();
    }
    // Whether the thread has settled into a wait (or is about to).
    static bool sleeping(const MappingScheduler& scheduler) { return scheduler.sleeping_.load(); }
};

namespace mapping_test {

constexpr int kGenerousTimeoutMs = 10000;

using test_support::waitUntil;

// What the test mappings report. Outlives the mappings, so it can be read
// after the scheduler has destroyed them.
struct Probe {
    struct Run {
        std::string label;
        Timestamp time;
        std::thread::id thread;
    };

    std::atomic<int> destroyed{0};
    std::atomic<int> resends{0};
    std::atomic<int> resendsWhileMuted{0};
    std::atomic<int> triggers{0};
    std::atomic<TriggerSource*> lastTriggerSource{nullptr};

    void addRun(const std::string& label, Timestamp time) {
        const std::lock_guard<std::mutex> guard(mutex);
        runs.push_back(Run{label, time, std::this_thread::get_id()});
    }
    void addDestruction() {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            destructionThreads.push_back(std::this_thread::get_id());
        }
        ++destroyed;
    }
    std::vector<Run> runsCopy() const {
        const std::lock_guard<std::mutex> guard(mutex);
        return runs;
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> result;
        for (const Run& run : runsCopy())
            result.push_back(run.label);
        return result;
    }
    int runCount(const std::string& label) const {
        int count = 0;
        for (const Run& run : runsCopy())
            count += run.label == label ? 1 : 0;
        return count;
    }
    std::vector<std::thread::id> destructionThreadsCopy() const {
        const std::lock_guard<std::mutex> guard(mutex);
        return destructionThreads;
    }

private:
    mutable std::mutex mutex;
    std::vector<Run> runs;
    std::vector<std::thread::id> destructionThreads;
};

// A mapping that records its runs, triggers, resends and destruction in a
// probe. process() answers with `nextRun` (called with the run's timestamp)
// when set, else 0.
class TestMapping : public Mapping {
public:
    using NextRun = std::function<Timestamp(TestMapping&, Timestamp now)>;

    TestMapping(PianoKeyboard& keyboard, Probe& probe, std::string label,
                Node<KeyTouchFrame>* touchBuffer = nullptr,
                KeyPositionTracker* positionTracker = nullptr)
        : Mapping(keyboard, nullptr, 60, touchBuffer, nullptr, positionTracker), probe_(probe),
          label_(std::move(label)) {}
    ~TestMapping() override { probe_.addDestruction(); }

    void setNextRun(NextRun nextRun) { nextRun_ = std::move(nextRun); }
    const std::string& label() const { return label_; }

    void onTrigger(TriggerSource* source, Timestamp) override {
        probe_.lastTriggerSource = source;
        ++probe_.triggers;
    }

    Timestamp process() override {
        const Timestamp now = keyboard_.currentTimestamp();
        probe_.addRun(label_, now);
        return nextRun_ ? nextRun_(*this, now) : 0.0;
    }

    void resendCurrentValue() override {
        ++probe_.resends;
        if (isMuted())
            ++probe_.resendsWhileMuted;
    }

private:
    Probe& probe_;
    const std::string label_;
    NextRun nextRun_;
};

// Queues a run of `marker` (registered for it) and waits for it: every
// immediate action queued on `scheduler` before this call has then been
// performed. The marker is the caller's and is unregistered again.
inline bool drain(MappingScheduler& scheduler, TestMapping& marker, const Probe& probe) {
    const int before = probe.runCount(marker.label());
    scheduler.registerMapping(&marker);
    scheduler.scheduleNow(&marker);
    const bool ran = waitUntil([&] { return probe.runCount(marker.label()) > before; });
    scheduler.unregisterMapping(&marker);
    return ran;
}

} // namespace mapping_test
