#include "device/DeviceThread.h"

#include <utility>

DeviceThread::DeviceThread(const juce::String& name, Function function)
    : juce::Thread(name), function_(std::move(function)) {}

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
    return waitForThreadToExit(timeoutMs);
}

bool DeviceThread::isCurrentThread() const {
    return juce::Thread::getCurrentThread() == this;
}

void DeviceThread::run() {
    if (function_)
        function_(this);
}
