#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>

#include <pthread.h>

// A worker thread of the sensor device: a named framework thread that, when
// started, calls its bound function once with the thread itself as argument.
// The function looks at threadShouldExit() and the device's own stop flags and
// returns when it should stop. The thread can be started again after it ended.
//
// A function may sleep in a blocking system call (the I/O thread's read of the
// port) inside a BlockingCall scope: a stop request then interrupts the call
// with a signal (kWakeSignal, whose handler does nothing), so that the function
// sees the request at once instead of waking on a timer to look for it.
class DeviceThread : public juce::Thread {
public:
    using Function = std::function<void(DeviceThread*)>;

    // Interrupts a blocking call of a device thread. Its default action is to
    // be ignored, so a stray one harms nothing.
    static constexpr int kWakeSignal = SIGURG;

    // Owner's thread. The thread is not started here. The first one built
    // installs the handler of kWakeSignal (without SA_RESTART).
    DeviceThread(const juce::String& name, Function function);
    // Owner's thread: asks the function to end and waits for it without limit.
    ~DeviceThread() override;

    // Owner's thread (the device's controller thread, or the device's other
    // thread when it stops scanning). Asks the thread to end, wakes it from
    // wait() and from a blocking call, and waits at most timeoutMs (-1: no
    // limit) for it to end. Never call it from the thread itself. True when
    // the thread is not running afterwards.
    bool requestStopAndWait(int timeoutMs);

    // True when called on this thread.
    bool isCurrentThread() const;

    // Marks a blocking system call on this thread that a stop request may
    // interrupt (it then fails with EINTR). Only the thread itself opens one,
    // around that call alone: the signal may interrupt whatever call the
    // thread makes while the scope is open. Opening and closing it take the
    // thread's blocking-call lock, which a stop request holds only while it
    // sends the signal (so the signal never reaches a thread that has left).
    class BlockingCall {
    public:
        explicit BlockingCall(DeviceThread& thread);
        ~BlockingCall();
        BlockingCall(const BlockingCall&) = delete;
        BlockingCall& operator=(const BlockingCall&) = delete;

    private:
        DeviceThread& thread_;
    };

    void run() override;

private:
    Function function_;
    // Guards both below.
    std::mutex blockingCallLock_;
    pthread_t nativeThread_{};
    bool inBlockingCall_ = false;

    JUCE_DECLARE_NON_COPYABLE(DeviceThread)
};
