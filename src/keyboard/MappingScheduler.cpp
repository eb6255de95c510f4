#include "keyboard/MappingScheduler.h"

#include "keyboard/KeyPositionTracker.h"
#include "keyboard/PianoKeyboard.h"
#include "keyboard/ScheduledMapping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {
// Milliseconds to wait for an action due in `seconds` (> 0), rounded up, so
// the thread sleeps until the action is due instead of spinning through the
// last fraction of a millisecond. Capped at the largest wait the event
// accepts; the loop simply waits again if still not due.
int waitMilliseconds(Timestamp seconds) {
    const double ms = std::ceil(seconds * 1000.0);
    constexpr double maxWait = static_cast<double>(std::numeric_limits<int>::max());
    return ms >= maxWait ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// The innermost WakeBatch alive on this thread, if any.
thread_local MappingScheduler::WakeBatch* currentBatch = nullptr;
// Whether this thread is performing actions (holds a perform lock). A batch
// that ends inside a mapping run leaves its work to the loop already running.
thread_local bool performingHere = false;

// Marks the calling thread as performing for the life of the scope.
struct PerformingScope {
    PerformingScope() { performingHere = true; }
    ~PerformingScope() { performingHere = false; }
    PerformingScope(const PerformingScope&) = delete;
    PerformingScope& operator=(const PerformingScope&) = delete;
};
} // namespace

MappingScheduler::WakeBatch::WakeBatch(MappingScheduler& scheduler)
    : scheduler_(scheduler), outer_(currentBatch), active_(true) {
    for (const WakeBatch* batch = outer_; batch != nullptr; batch = batch->outer_)
        if (&batch->scheduler_ == &scheduler_ && batch->active_)
            active_ = false;
    currentBatch = this;
}

MappingScheduler::WakeBatch::~WakeBatch() {
    currentBatch = outer_;
    if (active_ && queued_)
        scheduler_.performBatch();
}

MappingScheduler::MappingScheduler(PianoKeyboard& keyboard, const juce::String& name)
    : juce::Thread(name), keyboard_(keyboard), immediateRing_(kInitialImmediateCapacity) {
    // Made now, so that not even a mapping's first re-run allocates.
    spareTimedNodes_.reserve(kInitialImmediateCapacity);
    TimedQueue maker;
    for (std::size_t i = 0; i < kInitialSpareTimedNodes; ++i)
        spareTimedNodes_.push_back(maker.extract(maker.emplace(0.0, ScheduledAction{})));
}

MappingScheduler::~MappingScheduler() {
    stop();

    // The thread has ended. Only mappings handed over for deletion are ours to
    // destroy; a mapping may be named by more than one pending action, and must
    // be destroyed once.
    std::vector<ScheduledMapping*> toDelete;
    {
        const juce::ScopedLock timedLock(timedLock_);
        const juce::ScopedLock immediateLock(immediateLock_);
        while (immediateCount_ > 0) {
            const ScheduledAction action = popImmediate();
            if (action.kind != ActionKind::UnregisterAndDelete || action.mapping == nullptr)
                continue;
            if (std::find(toDelete.begin(), toDelete.end(), action.mapping) == toDelete.end())
                toDelete.push_back(action.mapping);
        }
        timedQueue_.clear();
    }
    registry_.clear();

    if (!toDelete.empty())
        keyboard_.applyPendingChanges();
    for (ScheduledMapping* mapping : toDelete)
        delete mapping;
}

void MappingScheduler::start() {
    if (!isThreadRunning())
        startThread();
}

void MappingScheduler::stop() {
    // The running flag is only set once the thread body begins; a thread that
    // was started but has not reached its body yet must be stopped as well, or
    // it would go on running on a destroyed object.
    if (!running_.load(std::memory_order_relaxed) && !isThreadRunning())
        return;
    signalThreadShouldExit();
    wakeEvent_.signal();
    stopThread(-1);
    running_.store(false, std::memory_order_relaxed);
}

void MappingScheduler::registerMapping(ScheduledMapping* mapping) {
    enqueueImmediate(mapping, ActionKind::Register);
}

void MappingScheduler::scheduleNow(ScheduledMapping* mapping) {
    enqueueImmediate(mapping, ActionKind::Run);
}

void MappingScheduler::scheduleAt(ScheduledMapping* mapping, Timestamp timestamp) {
    // A NaN key would break the ordering of the timed queue.
    if (mapping == nullptr || std::isnan(timestamp))
        return;
    queueTimed(mapping, timestamp);
}

std::uint32_t MappingScheduler::queueTimed(ScheduledMapping* mapping, Timestamp timestamp) {
    const juce::ScopedLock timedLock(timedLock_);
    const juce::ScopedLock immediateLock(immediateLock_);
    const bool wake = timedQueue_.empty() || timestamp < timedQueue_.begin()->first;
    // A multimap inserts after any entries with an equal key.
    const std::uint32_t sequence = counter_;
    insertTimed(timestamp, ScheduledAction{mapping, sequence, ActionKind::Run});
    ++counter_;
    if (wake)
        wakeForRequest();
    return sequence;
}

void MappingScheduler::queueRerun(ScheduledMapping* mapping, Timestamp timestamp,
                                  RegistryEntry& entry) {
    const juce::ScopedLock timedLock(timedLock_);
    const juce::ScopedLock immediateLock(immediateLock_);
    const ScheduledAction action{mapping, counter_, ActionKind::Run};
    // The scheduler thread looks at the timed queue again before it sleeps;
    // a re-run queued at the end of a WakeBatch that falls due before
    // whatever the sleeping thread waits for has to wake it.
    if (getCurrentThread() != this &&
        (timedQueue_.empty() || timestamp < timedQueue_.begin()->first))
        wakeForRequest();
    if (entry.rerunQueued) {
        // The node is ours to move: nothing else removes queue entries.
        auto node = timedQueue_.extract(entry.rerunEntry);
        node.key() = timestamp;
        node.mapped() = action;
        entry.rerunEntry = timedQueue_.insert(std::move(node));
    } else {
        entry.rerunEntry = insertTimed(timestamp, action);
    }
    ++counter_;
    entry.hasRerun = true;
    entry.rerunQueued = true;
    entry.rerunSequence = action.sequence;
}

void MappingScheduler::dropRerun(RegistryEntry& entry) {
    if (entry.rerunQueued) {
        const juce::ScopedLock timedLock(timedLock_);
        spareTimedNodes_.push_back(timedQueue_.extract(entry.rerunEntry));
    }
    entry.hasRerun = false;
    entry.rerunQueued = false;
}

void MappingScheduler::unregisterMapping(ScheduledMapping* mapping) {
    enqueueImmediate(mapping, ActionKind::Unregister);
}

void MappingScheduler::unregisterAndDelete(ScheduledMapping* mapping) {
    enqueueImmediate(mapping, ActionKind::UnregisterAndDelete);
}

void MappingScheduler::enqueueImmediate(ScheduledMapping* mapping, ActionKind kind) {
    if (mapping == nullptr)
        return;

    {
        const juce::ScopedLock sl(immediateLock_);
        pushImmediate(ScheduledAction{mapping, counter_, kind});
        ++counter_;
    }
    wakeForRequest();
}

void MappingScheduler::pushImmediate(const ScheduledAction& action) {
    if (immediateCount_ == immediateRing_.size()) {
        // Full: the thread has fallen far behind. Grow instead of dropping,
        // oldest first, so the order of the queue is kept.
        std::vector<ScheduledAction> grown(immediateRing_.size() * 2);
        for (std::size_t i = 0; i < immediateCount_; ++i)
            grown[i] = immediateRing_[(immediateHead_ + i) % immediateRing_.size()];
        immediateRing_.swap(grown);
        immediateHead_ = 0;
    }
    immediateRing_[(immediateHead_ + immediateCount_) % immediateRing_.size()] = action;
    ++immediateCount_;
}

MappingScheduler::ScheduledAction MappingScheduler::popImmediate() {
    const ScheduledAction action = immediateRing_[immediateHead_];
    immediateHead_ = (immediateHead_ + 1) % immediateRing_.size();
    --immediateCount_;
    return action;
}

void MappingScheduler::performBatch() {
    // Not once the thread is stopping: what is left is discarded with it.
    if (!performingHere && running_.load(std::memory_order_relaxed) && !threadShouldExit() &&
        performLock_.try_lock()) {
        {
            const PerformingScope performing;
            ScheduledAction action;
            while (takeImmediateForBatch(action))
                perform(action, false);
        }
        performLock_.unlock();
    }
    // A removal, or everything when the thread was busy performing.
    if (hasImmediate())
        wakeIfSleeping();
}

bool MappingScheduler::takeImmediateForBatch(ScheduledAction& action) {
    const juce::ScopedLock sl(immediateLock_);
    if (immediateCount_ == 0)
        return false;
    const ActionKind kind = immediateRing_[immediateHead_].kind;
    if (kind == ActionKind::Unregister || kind == ActionKind::UnregisterAndDelete)
        return false;
    action = popImmediate();
    return true;
}

void MappingScheduler::wakeForRequest() {
    for (WakeBatch* batch = currentBatch; batch != nullptr; batch = batch->outer_)
        if (&batch->scheduler_ == this && batch->active_) {
            batch->queued_ = true;
            return;
        }
    wakeIfSleeping();
}

void MappingScheduler::wakeIfSleeping() {
    // The request was queued under a queue lock before this load, and the
    // thread sets the flag before it takes those locks for its last look: if
    // that look missed the request, the flag is seen set here.
    if (sleeping_.load() && sleeping_.exchange(false)) {
        wakeSignals_.fetch_add(1, std::memory_order_relaxed);
        wakeEvent_.signal();
    }
}

bool MappingScheduler::takeImmediate(ScheduledAction& action) {
    const juce::ScopedLock sl(immediateLock_);
    if (immediateCount_ == 0)
        return false;
    action = popImmediate();
    return true;
}

bool MappingScheduler::hasImmediate() {
    const juce::ScopedLock sl(immediateLock_);
    return immediateCount_ > 0;
}

bool MappingScheduler::runNextDueTimed(Timestamp& timeToNext) {
    ScheduledAction action;
    {
        const juce::ScopedLock sl(timedLock_);
        if (!timedActionDue(timeToNext))
            return false;
        const auto earliest = timedQueue_.begin();
        action = earliest->second;
        // Kept for the next timed action, which is most often the re-run
        // that this one asks for.
        spareTimedNodes_.push_back(timedQueue_.extract(earliest));
    }
    perform(action, true);
    return true;
}

MappingScheduler::TimedQueue::iterator
MappingScheduler::insertTimed(Timestamp timestamp, const ScheduledAction& action) {
    if (spareTimedNodes_.empty())
        return timedQueue_.emplace(timestamp, action);
    TimedQueue::node_type node = std::move(spareTimedNodes_.back());
    spareTimedNodes_.pop_back();
    node.key() = timestamp;
    node.mapped() = action;
    return timedQueue_.insert(std::move(node));
}

bool MappingScheduler::timedActionDue(Timestamp& timeToNext) {
    if (timedQueue_.empty()) {
        timeToNext = 0.0;
        return false;
    }
    timeToNext = timedQueue_.begin()->first - keyboard_.currentTimestamp();
    return timeToNext <= 0.0;
}

void MappingScheduler::run() {
    running_.store(true, std::memory_order_relaxed);

    while (!threadShouldExit()) {
        Timestamp timeToNext = 0.0;
        {
            const std::lock_guard<std::mutex> locked(performLock_);
            const PerformingScope performing;
            ScheduledAction action;
            while (takeImmediate(action))
                perform(action, false);
            while (!threadShouldExit() && runNextDueTimed(timeToNext)) {
            }
        }

        if (threadShouldExit())
            break;

        // From here on requests signal the event. A last look at both queues
        // catches those queued before the flag was set, which did not. A
        // signal left over from a request already dealt with is cleared
        // first, so that it does not cost a pass for nothing.
        sleeping_.store(true);
        wakeEvent_.reset();
        // The exit request's signal may be the one just cleared.
        bool work = threadShouldExit() || hasImmediate();
        if (!work) {
            const juce::ScopedLock sl(timedLock_);
            work = timedActionDue(timeToNext);
        }
        if (!work) {
            wakeEvent_.wait(timeToNext > 0.0 ? waitMilliseconds(timeToNext) : -1);
            wakeUps_.fetch_add(1, std::memory_order_relaxed);
        }
        sleeping_.store(false);
    }
}

bool MappingScheduler::isSameOrNewer(std::uint32_t stored, std::uint32_t incoming) {
    // Serial-number comparison: correct while the two were taken less than
    // 2^31 actions apart, including across the counter's wrap from 2^32-1 to 0.
    return static_cast<std::int32_t>(stored - incoming) >= 0;
}

void MappingScheduler::perform(const ScheduledAction& action, bool fromTimedQueue) {
    ScheduledMapping* const mapping = action.mapping;
    if (mapping == nullptr)
        return;

    // The pointer is only a key until the registry says the mapping is alive.
    auto entry = registry_.find(mapping);
    if (entry == registry_.end()) {
        if (action.kind != ActionKind::Register)
            return;
        RegistryEntry fresh;
        fresh.lastSequence = action.sequence;
        entry = registry_.emplace(mapping, fresh).first;
    } else {
        // A timed action taken off the queue that is the mapping's re-run is
        // no longer in the queue.
        if (fromTimedQueue && entry->second.rerunQueued &&
            action.sequence == entry->second.rerunSequence)
            entry->second.rerunQueued = false;
        // A run that was queued before another performed action is stale: a
        // newer run has already been made, and running this one would start a
        // second chain of timed re-runs. Removals are never stale: a timed run
        // queued after the removal can be performed ahead of it (timed actions
        // do not wait behind the immediate queue), and must not cancel it.
        const bool removal =
            action.kind == ActionKind::Unregister || action.kind == ActionKind::UnregisterAndDelete;
        if (!removal && isSameOrNewer(entry->second.lastSequence, action.sequence))
            return;
        // Two runs queued back to back (activation and the first frame, say)
        // would each start a chain of timed re-runs; only the chain of the
        // newest run performed goes on.
        if (fromTimedQueue && entry->second.hasRerun &&
            !isSameOrNewer(action.sequence, entry->second.rerunSequence))
            return;
        entry->second.lastSequence = action.sequence;
    }

    switch (action.kind) {
    case ActionKind::Register:
        break;
    case ActionKind::Run: {
        const Timestamp next = mapping->run();
        // process() may queue actions but never touches the registry, so the
        // entry is still valid.
        if (next != 0.0 && !std::isnan(next))
            queueRerun(mapping, next, entry->second);
        else
            dropRerun(entry->second);
        break;
    }
    case ActionKind::Unregister:
        dropRerun(entry->second);
        registry_.erase(entry);
        break;
    case ActionKind::UnregisterAndDelete:
        dropRerun(entry->second);
        registry_.erase(entry);
        // The mapping unsubscribed from the keyboard's messages when it was
        // deactivated, but that only takes effect at the next delivery, and a
        // delivery may be walking the table on another thread right now.
        // Applying the pending changes waits for it and takes the mapping out,
        // so no message can reach the mapping while it is destroyed.
        keyboard_.applyPendingChanges();
        // Likewise the mapping stopped following its key's streams when it
        // was deactivated, but a trigger delivery that began before that (a
        // touch frame on the sensor thread, say) may still be about to call
        // it. Waiting for the deliveries in progress on those sources makes
        // sure that none can reach the mapping once it is gone.
        if (Node<KeyTouchFrame>* touches = mapping->touchBuffer())
            touches->triggerSource()->waitForDeliveries();
        if (KeyPositionTracker* tracker = mapping->positionTracker())
            tracker->triggerSource()->waitForDeliveries();
        delete mapping;
        break;
    }
}
