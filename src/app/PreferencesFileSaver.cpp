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
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // The pending save writes this change too, at its own time.
        if (pending_)
            return;
        due_ = Clock::now() + delay_;
        pending_ = true;
    }
    wake_.notify_one();
}

void PreferencesFileSaver::run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        if (!pending_) {
            wake_.wait(lock, [this] { return pending_ || stopping_; });
            continue;
        }
        // The time of a pending save never moves.
        if (wake_.wait_until(lock, due_, [this] { return stopping_; }))
            break;
        // A change from here on schedules a save of its own, since the
        // posted one may run before it.
        pending_ = false;
        lock.unlock();
        juce::MessageManager::callAsync([alive = alive_, save = save_] {
            if (alive->load())
                save();
        });
        lock.lock();
    }
}
