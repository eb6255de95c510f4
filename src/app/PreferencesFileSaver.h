#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Runs a save on the message thread a fixed delay after the first change
// that is not saved yet. Later changes join the pending save and never push
// it back, so a steady stream of changes is written once a delay, and none
// waits longer than one delay (plus the message thread's latency) for its
// save. Its thread sleeps without limit while no save is pending, and with a
// timeout only until the pending one is due; it then posts the save to the
// message thread and sleeps again.
class PreferencesFileSaver : private juce::Thread {
public:
    using Save = std::function<void()>;

    // Message thread. Starts the thread; `save` runs on the message thread.
    PreferencesFileSaver(int delayMs, Save save);
    // Message thread. Stops and joins the thread; a save that is pending, or
    // posted but not run yet, is dropped (the owner writes what is left).
    ~PreferencesFileSaver() override;
    PreferencesFileSaver(const PreferencesFileSaver&) = delete;
    PreferencesFileSaver& operator=(const PreferencesFileSaver&) = delete;

    // Something changed: when no save is pending, one is due a delay from
    // now; a pending save keeps its time. Any thread (the message thread, and
    // whichever thread writes a preference); it takes the saver's own lock
    // only, allocates nothing, and wakes the thread only when no save was
    // pending.
    void changed();

private:
    using Clock = std::chrono::steady_clock;

    void run() override;

    const Clock::duration delay_;
    const Save save_;
    // Cleared by the destructor, on the message thread, where the posted
    // saves look at it before they run.
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    std::mutex lock_; // guards pending_, stopping_ and due_
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    Clock::time_point due_;
};
