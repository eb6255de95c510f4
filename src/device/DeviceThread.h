#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// A worker thread of the sensor device: a named framework thread that, when
// started, calls its bound function once with the thread itself as argument.
// The function polls threadShouldExit() and the device's own stop flags and
// returns when it should stop. The thread can be started again after it ended.
class DeviceThread : public juce::Thread {
public:
    using Function = std::function<void(DeviceThread*)>;

    // Owner's thread. The thread is not started here.
    DeviceThread(const juce::String& name, Function function);
    // Owner's thread: asks the function to end and waits for it without limit.
    ~DeviceThread() override;

    // Owner's thread (the device's controller thread, or the device's other
    // thread when it stops scanning). Asks the thread to end, wakes it from
    // wait(), and waits at most timeoutMs for it to end. Never call it from the
    // thread itself. True when the thread is not running afterwards.
    bool requestStopAndWait(int timeoutMs);

    // True when called on this thread.
    bool isCurrentThread() const;

    void run() override;

private:
    Function function_;

    JUCE_DECLARE_NON_COPYABLE(DeviceThread)
};
