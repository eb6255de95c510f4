#include "device/DeviceThread.h"

#include <algorithm>
#include <csignal>
#include <utility>

namespace {

// How often a stop request repeats the wake signal while the thread is still
// in its blocking call: the signal may have come just before the call began.
constexpr int kWakeRepeatMs = 1;

extern "C" void onDeviceThreadWake(int) {}

void installWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onDeviceThreadWake;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the interrupted call must return.
        action.sa_flags = 0;
        sigaction(DeviceThread::kWakeSignal, &action, nullptr);
    });
}

} // namespace

DeviceThread::DeviceThread(const juce::String& name, Function function)
    : juce::Thread(name), function_(std::move(function)) {
    installWakeHandler();
}

DeviceThread::~DeviceThread() {
    if (!isCurrentThread())
        requestStopAndWait(-1);
}

bool DeviceThread::requestStopAndWait(int timeoutMs) {
    if (isCurrentThread())
        return false;
    signalThreadShouldExit();
    notify();
    // Not stopThread(): it kills a thread that misses the deadline, leaving its
    // locks taken. A late thread is waited for again by the next stop.
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(blockingCallLock_);
            if (inBlockingCall_)
                pthread_kill(nativeThread_, kWakeSignal);
        }
        const double left = deadline - juce::Time::getMillisecondCounterHiRes();
        const int step =
            timeoutMs < 0 ? kWakeRepeatMs : std::min(kWakeRepeatMs, static_cast<int>(left));
        if (waitForThreadToExit(std::max(0, step)))
            return true;
        if (timeoutMs >= 0 && left <= 0.0)
            return false;
    }
}

bool DeviceThread::isCurrentThread() const {
    return juce::Thread::getCurrentThread() == this;
}

void DeviceThread::run() {
    if (function_)
        function_(this);
}

DeviceThread::BlockingCall::BlockingCall(DeviceThread& thread) : thread_(thread) {
    const std::lock_guard<std::mutex> lock(thread_.blockingCallLock_);
    thread_.nativeThread_ = pthread_self();
    thread_.inBlockingCall_ = true;
}

DeviceThread::BlockingCall::~BlockingCall() {
    const std::lock_guard<std::mutex> lock(thread_.blockingCallLock_);
    thread_.inBlockingCall_ = false;
}
