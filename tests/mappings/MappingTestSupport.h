#pragma once

#include "WaitUntil.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/Mapping.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

} // namespace mapping_test
