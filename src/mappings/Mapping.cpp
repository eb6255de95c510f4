/*
 * Carries a mapping from activation to its handover for deletion. activate() connects it to the
 * key's streams and queues a first run, and deactivate() undoes this in the same order before the
 * scheduler lets go of it. In between, the scheduler enters through run(), which serves a pending
 * resend and then calls the subclass's process().
 */
#include "mappings/Mapping.h"

#include "keyboard/KeyPositionTracker.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"

Mapping::Mapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                 Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                 KeyPositionTracker* positionTracker)
    : keyboard_(keyboard), factory_(factory), noteNumber_(noteNumber), touchBuffer_(touchBuffer),
      positionBuffer_(positionBuffer), positionTracker_(positionTracker) {}

// The base destructor withdraws the mapping from every source it still follows.
Mapping::~Mapping() = default;

void Mapping::activate() {
    engaged_.store(true, std::memory_order_relaxed);
    if (touchBuffer_ != nullptr)
        listenTo(touchBuffer_->triggerSource());
    if (positionTracker_ != nullptr)
        listenTo(positionTracker_->triggerSource());

    MappingScheduler& scheduler = keyboard_.mappingScheduler();
    scheduler.registerMapping(this);
    // Queued without waiting for a trigger, so a mapping on a key that is already touched or
    // moving still gets its first run.
    scheduler.scheduleNow(this);
}

void Mapping::deactivate(bool deleteWhenDone) {
    engaged_.store(false, std::memory_order_relaxed);
    if (touchBuffer_ != nullptr)
        stopListening(touchBuffer_->triggerSource());
    if (positionTracker_ != nullptr)
        stopListening(positionTracker_->triggerSource());

    MappingScheduler& scheduler = keyboard_.mappingScheduler();
    if (deleteWhenDone)
        scheduler.unregisterAndDelete(this); // last use of this object
    else
        scheduler.unregisterMapping(this);
}

void Mapping::resetState() {
    runInterval_.store(kDefaultRunInterval, std::memory_order_relaxed);
}

void Mapping::setRunInterval(double seconds) {
    // Also rejects NaN, which is not greater than 0.
    if (seconds > 0.0)
        runInterval_.store(seconds, std::memory_order_relaxed);
}

void Mapping::mute() {
    muted_.store(true, std::memory_order_relaxed);
}

void Mapping::unmute(bool resendCurrentValue) {
    // The resend comes before the flag is cleared, so resendCurrentValue() has to send even while
    // muted. The parameter hides the method of the same name, hence this->.
    if (resendCurrentValue)
        this->resendCurrentValue();
    muted_.store(false, std::memory_order_relaxed);
}

void Mapping::resendCurrentValue() {}

void Mapping::requestResend() {
    // Set before the run is queued, so that run finds the request.
    resendRequested_.store(true, std::memory_order_release);
    keyboard_.mappingScheduler().scheduleNow(this);
}

Timestamp Mapping::run() {
    // The exchange reads and clears the flag in one step: three requests before a run give one
    // resend, and a request arriving after it stays set for the next run.
    if (resendRequested_.exchange(false, std::memory_order_acq_rel))
        resendCurrentValue();
    return process();
}

bool Mapping::requestRemoval() {
    return true;
}
