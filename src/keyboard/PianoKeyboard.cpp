/*
 * Connects the keys, the clock, the mapping thread and the zones. sendMessage() delivers a message
 * to the internal handlers and then to the OSC sender, all on the caller's thread. Key events take
 * another path: each of the four entry points hands the matching KeyEventListener method to
 * fanOut(), which calls it on the factories whose zone covers the note. The factory table is
 * shared between threads, so each access holds factoriesLock_ for reading or writing.
 */
#include "keyboard/PianoKeyboard.h"

#include "keyboard/KeyEventListener.h"
#include "keyboard/KeyZone.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKey.h"
#include "osc/OscMessageBuilding.h"
#include "osc/OscUdpSender.h"

#include <algorithm>
#include <cstdarg>

// The clock thread starts first and the mapping thread last, so mapping runs begin only once all
// 128 keys are in place.
PianoKeyboard::PianoKeyboard() : scheduler_(std::make_unique<Scheduler>("Scheduler")) {
    scheduler_->startThread();
    for (int note = 0; note < 128; ++note)
        keys_[static_cast<std::size_t>(note)] = new PianoKey(*this, note);
    mappingScheduler_ = std::make_unique<MappingScheduler>(*this, "MappingScheduler");
    mappingScheduler_->start();
}

PianoKeyboard::~PianoKeyboard() {
    // Neither worker thread may reach a key once it is gone, so both stop
    // before the keys are deleted.
    mappingScheduler_->stop();
    scheduler_->stop();
    for (PianoKey*& key : keys_) {
        delete key;
        key = nullptr;
    }
    mappingScheduler_.reset();
}

PianoKey* PianoKeyboard::key(int noteNumber) const {
    // The cast folds both bounds into one test: -1 becomes 4294967295 and fails it just as 128
    // does.
    if (static_cast<unsigned int>(noteNumber) >= keys_.size())
        return nullptr;
    return keys_[static_cast<std::size_t>(noteNumber)];
}

Timestamp PianoKeyboard::currentTimestamp() const {
    return scheduler_->currentTimestamp();
}

void PianoKeyboard::sendMessage(const char* path, const char* types, ...) {
    va_list args;
    va_start(args, types);
    lo_message message = newOscMessage(types, args);
    va_end(args);
    if (message == nullptr)
        return;

    // Tags and arguments are both read back from the built message, so they match each other. The
    // message is freed at the end of this call, so a handler that needs an argument later has to
    // copy it.
    const char* builtTypes = oscMessageTypes(message);
    dispatchMessage(path, builtTypes, lo_message_get_argc(message), lo_message_get_argv(message),
                    nullptr);
    if (oscSender_ != nullptr)
        oscSender_->send(path, builtTypes, message);
    lo_message_free(message);
}

void PianoKeyboard::setDisplayRange(int lowest, int highest) {
    lowest = std::clamp(lowest, 0, 127);
    highest = std::clamp(highest, 0, 127);
    // A reversed range collapses onto its lower end: 60 and 40 become 60 and 60.
    if (highest < lowest)
        highest = lowest;
    displayLowestKey_ = lowest;
    displayHighestKey_ = highest;
    if (display_ != nullptr)
        display_->setKeyboardRange(lowest, highest);
}

void PianoKeyboard::setMappingFactory(KeyZone* zone, KeyEventListener* factory) {
    const juce::ScopedWriteLock sl(factoriesLock_);
    factories_[zone] = factory;
}

void PianoKeyboard::removeMappingFactory(KeyZone* zone) {
    // The write lock waits for fan-outs running on other threads, so once the entry is erased none
    // of them is still calling this factory.
    const juce::ScopedWriteLock sl(factoriesLock_);
    factories_.erase(zone);
}

KeyEventListener* PianoKeyboard::mappingFactory(KeyZone* zone) const {
    const juce::ScopedReadLock sl(factoriesLock_);
    // A miss must leave the map untouched, as operator[] would insert an entry while only the read
    // lock is held.
    const auto found = factories_.find(zone);
    return found == factories_.end() ? nullptr : found->second;
}

// The first flag is the note state; the second is key motion for touch events and touch state for
// motion events. The read lock stays held through the calls, so another thread cannot change the
// table during the loop.
void PianoKeyboard::fanOut(FanOut operation, int noteNumber, bool first, bool second,
                           Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                           KeyPositionTracker* positionTracker) {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (const auto& [zone, factory] : factories_)
        if (zone != nullptr && factory != nullptr && zone->respondsToNote(noteNumber))
            (factory->*operation)(noteNumber, first, second, touchBuffer, positionBuffer,
                                  positionTracker);
}

void PianoKeyboard::touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                               Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                               KeyPositionTracker* positionTracker) {
    fanOut(&KeyEventListener::touchBegan, noteNumber, midiNoteIsOn, keyMotionActive, touchBuffer,
           positionBuffer, positionTracker);
}

void PianoKeyboard::touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                               Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                               KeyPositionTracker* positionTracker) {
    fanOut(&KeyEventListener::touchEnded, noteNumber, midiNoteIsOn, keyMotionActive, touchBuffer,
           positionBuffer, positionTracker);
}

void PianoKeyboard::keyMotionActive(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                                    KeyPositionTracker* positionTracker) {
    fanOut(&KeyEventListener::keyMotionActive, noteNumber, midiNoteIsOn, touchIsActive, touchBuffer,
           positionBuffer, positionTracker);
}

void PianoKeyboard::keyMotionIdle(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                                  Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                                  KeyPositionTracker* positionTracker) {
    fanOut(&KeyEventListener::keyMotionIdle, noteNumber, midiNoteIsOn, touchIsActive, touchBuffer,
           positionBuffer, positionTracker);
}
