/*
 * Lets two sources, refresh ticks and a fallback timer, drive one callback through a shared rate
 * check. Each change of the window restarts the timer if it is idle, and the first tick stops it.
 * Losing the peer stops both.
 */
#include "gui/RefreshTickSchedule.h"

#include "core/MessageThreadCheck.h"

RefreshTickSchedule::RefreshTickSchedule(juce::Component& window, int periodMs,
                                         std::function<void()> callback)
    : window_(window), periodMs_(periodMs), callback_(std::move(callback)) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    window_.addComponentListener(this);
    followPeer();
}

RefreshTickSchedule::~RefreshTickSchedule() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    stopTimer();
    attachment_.reset();
    window_.removeComponentListener(this);
}

void RefreshTickSchedule::followPeer() {
    juce::ComponentPeer* peer = window_.getPeer();
    if (peer == nullptr) {
        stopTimer();
        attachment_.reset();
        attachedPeer_ = nullptr;
        return;
    }
    if (peer != attachedPeer_ || attachment_ == nullptr) {
        attachedPeer_ = peer;
        attachment_.reset();
        attachment_ = std::make_unique<juce::VBlankAttachment>(&window_, [this] { tick(); });
    }
    // Until a tick shows that they come (again).
    if (!isTimerRunning())
        startTimer(static_cast<int>(periodMs_));
}

void RefreshTickSchedule::timerCallback() {
    run();
}

void RefreshTickSchedule::tick() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    stopTimer();
    run();
}

void RefreshTickSchedule::run() {
    const double now = juce::Time::getMillisecondCounterHiRes();
    // With a period of 50 ms the limit is 37.5 ms: 60 Hz ticks at 16.7 and 33.3 ms are dropped,
    // the one at 50 ms runs.
    if (now - lastRunMs_ < periodMs_ * 0.75)
        return;
    lastRunMs_ = now;
    callback_();
}
