#pragma once

#include "core/Timestamp.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <juce_core/juce_core.h>
#include <map>

class Mapping;
class PianoKeyboard;

// The one thread on which every mapping computes. Mappings ask to be run as
// soon as possible or at a timestamp; the thread runs those requests in order
// and is the only place where mappings are deleted, after everything queued
// for them before their removal has been dealt with.
class MappingScheduler : public juce::Thread {
public:
    enum class ActionKind { Register, Run, Unregister, UnregisterAndDelete };

    struct ScheduledAction {
        Mapping* mapping = nullptr;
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
    void registerMapping(Mapping* mapping);
    void scheduleNow(Mapping* mapping);
    void scheduleAt(Mapping* mapping, Timestamp timestamp);
    void unregisterMapping(Mapping* mapping);
    // After this call the caller must not touch the mapping again.
    void unregisterAndDelete(Mapping* mapping);

    void run() override;

private:
    friend struct MappingSchedulerTestAccess;

    void enqueueImmediate(Mapping* mapping, ActionKind kind);
    // Scheduler thread: takes the oldest immediate action, under the
    // immediate-queue lock. False when the queue is empty.
    bool takeImmediate(ScheduledAction& action);
    // Scheduler thread: performs one due timed action, if there is one.
    // Otherwise leaves in timeToNext the seconds until the earliest timed
    // action, or 0 when there is none, and returns false.
    bool runNextDueTimed(Timestamp& timeToNext);
    // Scheduler thread, no lock held.
    void perform(const ScheduledAction& action, bool fromTimedQueue);
    using TimedQueue = std::multimap<Timestamp, ScheduledAction>;
    struct RegistryEntry;

    // Queues a timed run and returns its sequence number.
    std::uint32_t queueTimed(Mapping* mapping, Timestamp timestamp);
    // Scheduler thread: queues the timed re-run asked for by a run of the
    // mapping just performed. The re-run it queued last time, if still
    // waiting, can only be dropped when it falls due (a newer run has been
    // performed since), so its queue node is reused for the new one: the
    // queue holds at most one re-run per mapping and, once warm, a re-run
    // allocates nothing.
    void queueRerun(Mapping* mapping, Timestamp timestamp, RegistryEntry& entry);
    // Scheduler thread: takes the mapping's waiting re-run out of the timed
    // queue, if there is one.
    void dropRerun(RegistryEntry& entry);
    // True when sequence `stored` was taken at or after `incoming`, allowing
    // for the counter wrapping around.
    static bool isSameOrNewer(std::uint32_t stored, std::uint32_t incoming);

    PianoKeyboard& keyboard_;
    std::deque<ScheduledAction> immediateQueue_;
    TimedQueue timedQueue_;
    struct RegistryEntry {
        std::uint32_t lastSequence = 0; // of the last action performed
        // The timed re-run queued by the last run performed, if any. Older
        // timed runs belong to a chain that a newer run has replaced.
        bool hasRerun = false;
        std::uint32_t rerunSequence = 0;
        // Whether that re-run is still in the timed queue, at rerunEntry.
        // Only the scheduler thread removes entries from the timed queue, so
        // the iterator stays valid until the scheduler takes it out.
        bool rerunQueued = false;
        TimedQueue::iterator rerunEntry{};
    };
    std::map<Mapping*, RegistryEntry> registry_; // scheduler thread only
    std::uint32_t counter_ = 0;                  // guarded by immediateLock_
    juce::CriticalSection immediateLock_;
    juce::CriticalSection timedLock_;
    juce::WaitableEvent wakeEvent_{true};
    std::atomic<bool> running_{false};
};
