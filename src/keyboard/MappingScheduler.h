#pragma once

#include "core/Timestamp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <juce_core/juce_core.h>
#include <map>
#include <mutex>
#include <vector>

class ScheduledMapping;
class PianoKeyboard;

// The one thread on which every mapping computes. Mappings ask to be run as
// soon as possible or at a timestamp; the thread runs those requests in order
// and is the only place where mappings are deleted, after everything queued
// for them before their removal has been dealt with.
//
// The thread is woken only when it is asleep: requests that arrive while it
// is running, or about to sleep, are seen by its next look at the queues
// without a signal. A WakeBatch gathers the requests of one burst of input
// and, at its end, performs them right there on the input thread while the
// scheduler thread is idle, saving that thread a wake per burst. Actions are
// performed one at a time whichever thread performs them (a mapping never
// runs on two threads at once), in the same order and with the same dropping
// of stale actions; removals are left to the scheduler thread, which stays
// the only thread that deletes mappings, and so are the timed re-runs.
class MappingScheduler : public juce::Thread {
public:
    enum class ActionKind { Register, Run, Unregister, UnregisterAndDelete };

    // Any thread other than the scheduler's, holding no lock at its end.
    // While one is alive on a thread, the requests that thread makes of this
    // scheduler are queued without waking its thread. The scope's end, if
    // anything was queued, performs the queued actions on the calling thread
    // up to the first removal, unless the scheduler thread is performing
    // actions itself; it then wakes that thread, if it is asleep, for what is
    // left. Nested scopes for the same scheduler wait for the outermost one.
    // Put one around everything one read of input turns into mapping work;
    // do not wait inside one for the mappings to have run.
    class WakeBatch {
    public:
        explicit WakeBatch(MappingScheduler& scheduler);
        ~WakeBatch();
        WakeBatch(const WakeBatch&) = delete;
        WakeBatch& operator=(const WakeBatch&) = delete;

    private:
        friend class MappingScheduler;
        MappingScheduler& scheduler_;
        WakeBatch* const outer_; // the scope this one hides, on this thread
        bool active_;            // false when an outer scope holds this scheduler
        bool queued_ = false;
    };

    struct ScheduledAction {
        ScheduledMapping* mapping = nullptr;
        std::uint32_t sequence = 0;
        ActionKind kind = ActionKind::Run;
    };

    // The keyboard is used only to read the current timestamp.
    explicit MappingScheduler(PianoKeyboard& keyboard,
                              const juce::String& name = "MappingScheduler");
    // Stops the thread; deletes the mappings named by pending
    // UnregisterAndDelete actions and discards everything else.
    ~MappingScheduler() override;

    // Owner's thread (the keyboard hub, at construction and destruction).
    void start();
    void stop();

    // Any thread, including the scheduler thread itself.
    void registerMapping(ScheduledMapping* mapping);
    void scheduleNow(ScheduledMapping* mapping);
    void scheduleAt(ScheduledMapping* mapping, Timestamp timestamp);
    void unregisterMapping(ScheduledMapping* mapping);
    // After this call the caller must not touch the mapping again.
    void unregisterAndDelete(ScheduledMapping* mapping);

    void run() override;

private:
    friend struct MappingSchedulerTestAccess;

    void enqueueImmediate(ScheduledMapping* mapping, ActionKind kind);
    // The end of a WakeBatch: performs what it queued (see WakeBatch), then
    // wakes the thread for anything left.
    void performBatch();
    // Under immediateLock_: takes the oldest immediate action unless it is a
    // removal, which stays queued for the scheduler thread.
    bool takeImmediateForBatch(ScheduledAction& action);
    // After a request was queued: wakes the thread if it is asleep, unless
    // the calling thread holds a WakeBatch for this scheduler, which then
    // wakes it at its end.
    void wakeForRequest();
    // Signals the event if the thread is asleep, at most once per sleep.
    void wakeIfSleeping();
    // Any thread: whether the immediate queue holds an action.
    bool hasImmediate();
    // Immediate queue, under immediateLock_: appends, growing the ring when
    // it is full (the one case that allocates), and takes the oldest.
    void pushImmediate(const ScheduledAction& action);
    ScheduledAction popImmediate();
    // Scheduler thread: takes the oldest immediate action, under the
    // immediate-queue lock. False when the queue is empty.
    bool takeImmediate(ScheduledAction& action);
    // Scheduler thread: performs one due timed action, if there is one.
    // Otherwise leaves in timeToNext the seconds until the earliest timed
    // action, or 0 when there is none, and returns false.
    bool runNextDueTimed(Timestamp& timeToNext);
    // Under timedLock_: inserts into the timed queue, in a spare node when
    // there is one.
    using TimedQueue = std::multimap<Timestamp, ScheduledAction>;
    TimedQueue::iterator insertTimed(Timestamp timestamp, const ScheduledAction& action);
    // Under timedLock_: whether the earliest timed action is due, leaving in
    // timeToNext the seconds until it (0 when the queue is empty).
    bool timedActionDue(Timestamp& timeToNext);
    // Holding performLock_ and no other lock.
    void perform(const ScheduledAction& action, bool fromTimedQueue);
    struct RegistryEntry;

    // Queues a timed run and returns its sequence number.
    std::uint32_t queueTimed(ScheduledMapping* mapping, Timestamp timestamp);
    // Holding performLock_: queues the timed re-run asked for by a run of the
    // mapping just performed. The re-run it queued last time, if still
    // waiting, can only be dropped when it falls due (a newer run has been
    // performed since), so its queue node is reused for the new one: the
    // queue holds at most one re-run per mapping and, once warm, a re-run
    // allocates nothing.
    void queueRerun(ScheduledMapping* mapping, Timestamp timestamp, RegistryEntry& entry);
    // Holding performLock_: takes the mapping's waiting re-run out of the timed
    // queue, if there is one.
    void dropRerun(RegistryEntry& entry);
    // True when sequence `stored` was taken at or after `incoming`, allowing
    // for the counter wrapping around.
    static bool isSameOrNewer(std::uint32_t stored, std::uint32_t incoming);

    // Room for the actions queued while the thread is busy: many frames of
    // many touched keys. The ring doubles when full rather than drop an
    // action, so a removal is never lost.
    static constexpr std::size_t kInitialImmediateCapacity = 4096;
    // Timed queue nodes made in advance: a re-run each for several mappings
    // on every key.
    static constexpr std::size_t kInitialSpareTimedNodes = 512;

    PianoKeyboard& keyboard_;
    // The immediate queue: a ring of immediateCount_ actions from
    // immediateHead_, all guarded by immediateLock_.
    std::vector<ScheduledAction> immediateRing_;
    std::size_t immediateHead_ = 0;
    std::size_t immediateCount_ = 0;
    TimedQueue timedQueue_;
    // Nodes of timed actions already taken off the queue, reused by the next
    // ones so that timed runs allocate nothing once warm. Guarded by
    // timedLock_.
    std::vector<TimedQueue::node_type> spareTimedNodes_;
    struct RegistryEntry {
        std::uint32_t lastSequence = 0; // of the last action performed
        // The timed re-run queued by the last run performed, if any. Older
        // timed runs belong to a chain that a newer run has replaced.
        bool hasRerun = false;
        std::uint32_t rerunSequence = 0;
        // Whether that re-run is still in the timed queue, at rerunEntry.
        // Entries leave the timed queue only while actions are performed
        // (under performLock_), so the iterator stays valid until then.
        bool rerunQueued = false;
        TimedQueue::iterator rerunEntry{};
    };
    std::map<ScheduledMapping*, RegistryEntry> registry_; // under performLock_
    std::uint32_t counter_ = 0;                           // guarded by immediateLock_
    juce::CriticalSection immediateLock_;
    juce::CriticalSection timedLock_;
    // Auto-reset, and reset again before the thread's last look at the
    // queues: a signal that lands after that makes the wait return at once,
    // so no request is missed.
    juce::WaitableEvent wakeEvent_{false};
    std::atomic<bool> running_{false};
    // Set by the thread before its last look at the queues ahead of a wait,
    // cleared by the first request that signals it (or by the thread when it
    // wakes). Requests wake the thread only while it is set.
    std::atomic<bool> sleeping_{false};
    // Held while actions are performed, by the scheduler thread or by the
    // end of a WakeBatch (which only tries it, so an input thread never
    // waits for a mapping run): actions are performed one at a time.
    std::mutex performLock_;
    // Times the event was signalled for a request, and times the thread
    // woke from a wait for any reason; read by tests.
    std::atomic<std::uint64_t> wakeSignals_{0};
    std::atomic<std::uint64_t> wakeUps_{0};
};
