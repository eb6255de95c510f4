#pragma once

#include "core/Node.h"
#include "core/Timestamp.h"
#include "core/TriggerDestination.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/ScheduledMapping.h"

#include <atomic>

class PianoKeyboard;
class MappingFactory;
class KeyPositionTracker;
class TriggerSource;

// Turns what happens on one key into musical control. One exists per mapping
// factory and per key in use. While engaged it follows the key's touch stream
// and position tracker; it computes only in process(), which the keyboard's
// MappingScheduler calls on its own thread.
//
// Threads: onTrigger() on the thread that feeds the followed streams (the
// sensor thread); process() on the mapping scheduler thread only, which here
// and in the mapping types means a run of the MappingScheduler: on its own
// thread, or on an input thread at the end of a WakeBatch, but never two at
// once and always ordered after what the input thread did before; activate(),
// deactivate(), mute() and unmute() on the factory's caller (sensor, MIDI
// input or message thread); a resend the factory asks for (requestResend) on
// the mapping scheduler thread. engaged, muted and the run interval are atomics
// because these threads read each other's writes; nothing else is shared here.
class Mapping : public TriggerDestination, public ScheduledMapping {
public:
    static constexpr double kDefaultRunInterval = 0.0055;

    // Buffers and tracker belong to the key and may be null; they must outlive
    // the mapping. The position buffer is never followed by this class.
    Mapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
            Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
            KeyPositionTracker* positionTracker);

    // Called after every insert into a followed stream, on the inserting
    // thread. Must only copy what it needs and queue a run.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override = 0;

    // Runs on the mapping scheduler thread (or on the owner's thread when the
    // scheduler is destroyed with the mapping's deletion still pending).
    ~Mapping() override;

    // Marks the mapping engaged, follows the touch buffer and the position
    // tracker where present, then registers with the mapping scheduler and
    // asks for an immediate run. Factory's caller thread.
    virtual void activate();
    // Clears engaged, stops following, then hands the mapping to the scheduler:
    // for deletion if deleteWhenDone (after which it must not be touched, as
    // the scheduler thread may destroy it at any moment), else only to be
    // unregistered. Factory's caller thread.
    virtual void deactivate(bool deleteWhenDone);
    // Puts the run interval back to its default. Factory's caller thread.
    virtual void resetState();
    // Stores seconds if it is greater than 0; otherwise ignores it. Any thread.
    virtual void setRunInterval(double seconds);
    // A muted mapping keeps following and computing but sends no output.
    // Factory's caller thread.
    virtual void mute();
    // Calls resendCurrentValue() first when asked to (still muted at that
    // moment), then clears muted. Factory's caller thread.
    virtual void unmute(bool resendCurrentValue);
    // Sends the current output even while muted. Does nothing here.
    virtual void resendCurrentValue();
    // Has the mapping scheduler thread resend the current output (even while
    // muted) at the mapping's next run, which it queues now. For callers that
    // hold a lock the hub's deliveries come before (a factory's mappings
    // lock); the resend then travels the hub without it. Any thread.
    void requestResend();
    // Mapping scheduler thread only: a requested resend, then process().
    Timestamp run() override;
    // Mapping scheduler thread only. Computes and sends output; returns when
    // the mapping wants to run again, or exactly 0 for no timed re-run. Ask
    // for a re-run only while the output can change with time alone (a fade,
    // a timeout): new input queues its own run, and an idle mapping that
    // keeps asking wakes the scheduler for nothing.
    virtual Timestamp process() = 0;
    // Whether the factory may delete the mapping now. Always true here.
    virtual bool requestRemoval();

    // Read from any thread.
    PianoKeyboard& keyboard() const { return keyboard_; }
    MappingFactory* factory() const { return factory_; }
    int noteNumber() const { return noteNumber_; }
    Node<KeyTouchFrame>* touchBuffer() const override { return touchBuffer_; }
    Node<float>* positionBuffer() const { return positionBuffer_; }
    KeyPositionTracker* positionTracker() const override { return positionTracker_; }
    bool isEngaged() const { return engaged_.load(std::memory_order_relaxed); }
    bool isMuted() const { return muted_.load(std::memory_order_relaxed); }
    double runInterval() const { return runInterval_.load(std::memory_order_relaxed); }

protected:
    PianoKeyboard& keyboard_;
    MappingFactory* const factory_;
    const int noteNumber_;
    Node<KeyTouchFrame>* const touchBuffer_;
    Node<float>* const positionBuffer_;
    KeyPositionTracker* const positionTracker_;

    std::atomic<bool> engaged_{false};
    std::atomic<bool> muted_{false};
    std::atomic<bool> resendRequested_{false};
    std::atomic<double> runInterval_{kDefaultRunInterval};
};
