/*
 * Turns bursts of changes into single saves. changed() moves a deadline under the lock, run()
 * sleeps until that deadline has truly passed, then posts a copy of the save to the message
 * thread. The posted call shares ownership of the alive flag, so it can still test the flag after
 * this object is gone.
 */
#include "app/PreferencesFileSaver.h"

#include <juce_events/juce_events.h>

#include <utility>

PreferencesFileSaver::PreferencesFileSaver(int delayMs, Save save)
    : juce::Thread("Prefs saver"), delay_(std::chrono::milliseconds(delayMs)),
      save_(std::move(save)) {
    startThread();
}

PreferencesFileSaver::~PreferencesFileSaver() {
    alive_->store(false);
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    waitForThreadToExit(-1);
}

void PreferencesFileSaver::changed() {
    bool wasPending = false;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        due_ = Clock::now() + delay_;
        wasPending = pending_;
        pending_ = true;
    }
    // A pending save is pushed back without a wake: the thread finds the new
    // time when the old one comes.
    if (!wasPending)
        wake_.notify_one();
}

void PreferencesFileSaver::run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        if (!pending_) {
            wake_.wait(lock, [this] { return pending_ || stopping_; });
            continue;
        }
        const Clock::time_point due = due_;
        if (wake_.wait_until(lock, due, [this] { return stopping_; }))
            break;
        // With a delay of 500 ms and changes at 0 and 300, the thread wakes at 500, finds 800 and
        // waits again.
        if (Clock::now() < due_)
            continue; // pushed back meanwhile
        // Cleared before unlocking, so a change made during the posting counts as new and gets its
        // own save.
        pending_ = false;
        lock.unlock();
        juce::MessageManager::callAsync([alive = alive_, save = save_] {
            if (alive->load())
                save();
        });
        lock.lock();
    }
}
