#pragma once

#include "core/Timestamp.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>

// Worker thread that owns the system clock and runs timed actions.
//
// The clock counts seconds from the moment the thread body starts (read from
// the high-resolution millisecond counter); it reads 0 before that and after
// stop(). An action is a callable returning the time at which it wants to run
// again, or 0 (or less) to run no more. The thread sleeps on an event until the
// earliest entry is due, runs it with the lock held, and requeues it when asked.
//
// The owner starts the thread with startThread(). Stopping is final.
class Scheduler : public juce::Thread {
public:
    using Action = std::function<Timestamp()>;

    // Owner's thread. The thread is not started here.
    explicit Scheduler(const juce::String& name);
    // Owner's thread: stops and joins the thread; entries still queued are
    // discarded without running.
    ~Scheduler() override;

    // Any thread, lock-free. Seconds since the thread body started; 0 before it
    // started and after stop().
    Timestamp currentTimestamp() const;
    // Any thread, lock-free. The high-resolution millisecond counter value taken
    // when the thread body started (0 before that).
    double startMilliseconds() const;
    // Any thread, lock-free. True from the start of the thread body until stop().
    bool isClockRunning() const;

    // Any thread, including from inside an action. Queues action to run at due,
    // after entries already queued for the same time, and wakes the thread if
    // this is now the earliest entry. An empty action, or a due time that is not
    // a number, is rejected and not queued.
    void schedule(void* owner, Action action, Timestamp due);
    // Any thread, including from inside an action (which must not cancel its
    // own entry). With due 0, removes every entry of owner. Otherwise finds the
    // first entry due exactly at due and, from there to the end of the queue,
    // removes the entries of owner; if nothing is due exactly then, removes
    // nothing.
    void unschedule(void* owner, Timestamp due = 0);

    // Owner's thread, never from inside an action. Tells the thread to exit,
    // wakes it and waits for it without time limit. Safe to call more than once,
    // before the thread was started, or while its body has not begun yet.
    void stop();

    // The scheduler thread's body.
    void run() override;

private:
    struct Entry {
        void* owner;
        Action action;
    };

    juce::CriticalSection lock;
    juce::WaitableEvent wakeEvent{true};
    std::atomic<bool> running{false};
    std::atomic<double> startMs{0.0};
    // Ordered by due time; entries with equal keys keep their insertion order.
    std::multimap<Timestamp, Entry> queue;

    JUCE_DECLARE_NON_COPYABLE(Scheduler)
};
