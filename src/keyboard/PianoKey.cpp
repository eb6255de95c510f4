/*
 * Turns one key's touch frames, key positions and MIDI notes into calls on the shared keyboard,
 * outgoing messages and display updates. Touch frames get finger ids before they are stored, so
 * each frame's ids depend on the one stored before it. Idle and Active decisions arrive as
 * triggers and switch the position tracker off and on; its state changes come back through the
 * same trigger entry and are only logged. Listeners are handed pointers to the key's own buffers
 * and tracker, so the order of announcing, storing and clearing decides what they can read.
 */
#include "keyboard/PianoKey.h"

#include "core/LogSink.h"
#include "keyboard/KeyEventListener.h"
#include "keyboard/KeyLedOutput.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKeyboard.h"

#include <algorithm>

namespace {

// Squared distance between two touches, so 0.2 against 0.5 costs 0.09. A negative location marks
// an empty slot, and a pair with one costs a flat 100, which outweighs small distances: real
// touches are paired with each other first.
float matchCost(float previous, float current) {
    if (previous >= 0.0f && current >= 0.0f) {
        const float d = previous - current;
        return d * d;
    }
    return 100.0f;
}

// Finds the assignment of `slots` previous-frame slots to distinct slots of
// the new frame with the smallest total cost. Candidates are tried in
// lexicographic order and only a strictly smaller cost replaces the best, so
// ties go to the first. Result: best[k] is the new slot given to old slot k.
void bestMatching(const KeyTouchFrame& previous, const KeyTouchFrame& frame, int slots,
                  int (&best)[3]) {
    int candidate[3] = {0, 1, 2};
    float bestCost = 0.0f;
    bool first = true;
    // The candidate starts sorted, so next_permutation visits every order of the first `slots`
    // entries: 2 orders for two slots, 6 for three. Entries beyond `slots` never move.
    do {
        float cost = 0.0f;
        for (int k = 0; k < slots; ++k)
            cost += matchCost(previous.locs[k], frame.locs[candidate[k]]);
        // The first candidate is accepted whatever it costs, which guarantees that best is filled
        // in.
        if (first || cost < bestCost) {
            bestCost = cost;
            std::copy(candidate, candidate + 3, best);
            first = false;
        }
    } while (std::next_permutation(candidate, candidate + slots));
}

void printPoint(const char* label, const KeyPositionTracker::Point& point) {
    LogSink::outf("  %s = (%u, %g, %g)", label, point.index, static_cast<double>(point.position),
                  point.timestamp);
}

} // namespace

PianoKey::PianoKey(PianoKeyboard& keyboard, int noteNumber)
    : keyboard_(keyboard), noteNumber_(noteNumber) {
    // Only the idle detector is followed from the start; the position tracker is followed while
    // the key is active.
    listenTo(idleDetector_.triggerSource());
    positionTracker_.reset();
}

PianoKey::~PianoKey() {
    // Stop following before the members we follow are destroyed.
    stopListening(positionTracker_.triggerSource());
    stopListening(idleDetector_.triggerSource());
}

void PianoKey::assignTouchIds(const KeyTouchFrame* previous, KeyTouchFrame& frame) {
    // The count is used to index the three-slot arrays, so it is limited in the caller's frame
    // before anything else.
    frame.count = std::clamp(frame.count, 0, 3);
    if (previous == nullptr) {
        frame.nextId = 0;
        for (int i = 0; i < frame.count; ++i)
            frame.ids[i] = frame.nextId++;
        return;
    }

    const KeyTouchFrame& p = *previous;
    // Numbering carries on from the previous frame, so a new finger never receives an id already
    // given out during this touch.
    frame.nextId = p.nextId;
    // With an unchanged count, ids stay with their slots and positions are not compared.
    if (p.count == frame.count) {
        for (int i = 0; i < frame.count; ++i)
            frame.ids[i] = p.ids[i];
    } else if (p.count < frame.count) {
        // A finger was added: old slots (empty ones included) are matched to
        // the new frame's touches; whatever meets an empty old slot is new.
        int match[3];
        // Example: old locs {0.5, -1} with ids {0, -1} and nextId 1, new locs {0.2, 0.52}. Keeping
        // the order costs 0.09 + 100, swapping costs 0.0004 + 100, so the swap wins: new slot 1
        // keeps id 0 and new slot 0 takes id 1.
        bestMatching(p, frame, frame.count, match);
        for (int k = 0; k < frame.count; ++k) {
            const int j = match[k];
            frame.ids[j] = p.ids[k];
            if (frame.ids[j] < 0)
                frame.ids[j] = frame.nextId++;
        }
    } else {
        // A finger was lifted: an old touch matched to an empty new slot ended.
        int match[3];
        // All three slots take part, so that an ended touch has an empty slot to go to. Old locs
        // {0.2, 0.5, -1} against new {0.48, -1, -1} match old slot 1 to new slot 0, which inherits
        // its id; the touch at 0.2 ends.
        bestMatching(p, frame, 3, match);
        for (int k = 0; k < 3; ++k) {
            const int j = match[k];
            if (j < frame.count)
                frame.ids[j] = p.ids[k];
        }
    }
}

// The start of a touch is announced before its first frame is stored, so listeners called here do
// not find that frame in the buffer yet. The ids are written into the caller's frame.
void PianoKey::touchInsertFrame(KeyTouchFrame& frame, Timestamp timestamp) {
    if (!touchIsActive()) {
        keyboard_.sendMessage("/sonatiles/on", "i", noteNumber_);
        keyboard_.touchBegan(noteNumber_, midiNoteIsOn(), keyMotionActive(), &touchBuffer_,
                             &positionBuffer_, &positionTracker_);
    }
    touchIsActive_.store(true, std::memory_order_release);

    // The previous frame must be read before the new one is inserted. An empty buffer means a new
    // touch, whose ids start at 0.
    assignTouchIds(touchBuffer_.empty() ? nullptr : &touchBuffer_.latestValue(), frame);
    touchBuffer_.insert(frame, timestamp);

    if (KeyboardDisplay* display = keyboard_.display())
        display->setTouchForKey(noteNumber_, frame);
}

// Does nothing unless a touch is active. The end is announced while the buffer still holds the
// touch's frames; clearing it afterwards makes the next touch number its fingers from 0.
void PianoKey::touchOff(Timestamp timestamp) {
    if (!touchIsActive())
        return;
    keyboard_.touchEnded(noteNumber_, midiNoteIsOn(), keyMotionActive(), &touchBuffer_,
                         &positionBuffer_, &positionTracker_);
    touchBuffer_.insert(KeyTouchFrame(), timestamp);
    touchIsActive_.store(false, std::memory_order_release);
    touchBuffer_.clear();
    keyboard_.sendMessage("/sonatiles/off", "i", noteNumber_);
    if (KeyboardDisplay* display = keyboard_.display())
        display->clearTouchForKey(noteNumber_);
}

void PianoKey::insertKeyPosition(float position, Timestamp timestamp) {
    positionBuffer_.insert(position, timestamp);
    // Every position is stored, but the display is updated only when more than 0.015 s has passed
    // since the last update: after one at 1.000, a position at 1.010 is skipped and one at 1.016
    // is shown.
    if (timestamp - lastDisplayUpdate_ > 0.015) {
        lastDisplayUpdate_ = timestamp;
        KeyboardDisplay* display = keyboard_.display();
        if (display != nullptr && noteNumber_ <= 127)
            display->setAnalogValueForKey(noteNumber_, position);
    }
}

// The note's state is stored first because sendPreonset reads the channel and velocity back from
// it. The preonset message goes out between the factory's two calls, and only if the key has touch
// data.
void PianoKey::midiNoteOn(KeyZone* zone, int velocity, int channel, Timestamp timestamp) {
    midiNoteIsOn_.store(true, std::memory_order_relaxed);
    midiChannel_.store(channel, std::memory_order_relaxed);
    midiVelocity_.store(velocity, std::memory_order_relaxed);
    midiOnTimestamp_.store(timestamp, std::memory_order_relaxed);

    KeyEventListener* factory = keyboard_.mappingFactory(zone);
    if (factory != nullptr)
        factory->midiNoteOn(noteNumber_, touchIsActive(), keyMotionActive(), &touchBuffer_,
                            &positionBuffer_, &positionTracker_);
    if (!touchBuffer_.empty())
        sendPreonset();
    if (factory != nullptr)
        factory->noteWillBegin(noteNumber_, channel, velocity);
    keyboard_.sendMessage("/midi/noteon", "iii", noteNumber_, channel, velocity);

    KeyboardDisplay* display = keyboard_.display();
    if (display != nullptr && noteNumber_ <= 127)
        display->setMidiActiveForKey(noteNumber_, true);
}

void PianoKey::sendPreonset() {
    const KeyTouchFrame frame = touchBuffer_.latestValue();
    int lowestSlot = 0;
    // Ids are handed out in rising order, so the lowest one belongs to the longest-held touch.
    // With ids {2, 1} and a count of 2, slot 1 is reported; with one touch or none, slot 0.
    for (int i = 1; i < frame.count && i < 3; ++i)
        if (frame.ids[i] < frame.ids[lowestSlot])
            lowestSlot = i;
    keyboard_.sendMessage(
        "/sonatiles/preonset", "iiiiiiffiffifff", noteNumber_, midiChannel(), midiVelocity(),
        frame.count, lowestSlot, frame.ids[0], static_cast<double>(frame.locs[0]),
        static_cast<double>(frame.sizes[0]), frame.ids[1], static_cast<double>(frame.locs[1]),
        static_cast<double>(frame.sizes[1]), frame.ids[2], static_cast<double>(frame.locs[2]),
        static_cast<double>(frame.sizes[2]), static_cast<double>(frame.locH));
}

void PianoKey::midiNoteOff(KeyZone* zone, Timestamp timestamp) {
    midiNoteIsOn_.store(false, std::memory_order_relaxed);
    midiOffTimestamp_.store(timestamp, std::memory_order_relaxed);

    if (KeyEventListener* factory = keyboard_.mappingFactory(zone))
        factory->midiNoteOff(noteNumber_, touchIsActive(), keyMotionActive(), &touchBuffer_,
                             &positionBuffer_, &positionTracker_);
    // Must come before the channel is reset below, or the message would carry -1.
    keyboard_.sendMessage("/midi/noteoff", "ii", noteNumber_, midiChannel());
    midiVelocity_.store(0, std::memory_order_relaxed);
    midiChannel_.store(-1, std::memory_order_relaxed);

    KeyboardDisplay* display = keyboard_.display();
    if (display != nullptr && noteNumber_ <= 127)
        display->setMidiActiveForKey(noteNumber_, false);
}

// Both sources arrive here and are told apart by pointer. The key's lock is held throughout the
// handling, including the calls to the keyboard.
void PianoKey::onTrigger(TriggerSource* source, Timestamp) {
    const juce::ScopedLock sl(keyLock_);
    if (source == idleDetector_.triggerSource()) {
        if (!idleDetector_.empty())
            handleIdleDecision(idleDetector_.latestValue());
    } else if (source == positionTracker_.triggerSource()) {
        if (!positionTracker_.empty() &&
            positionTracker_.latestValue().kind == KeyPositionTracker::StateChange)
            printTrackerState();
    }
}

// Listeners hear of the idle state before the tracker is disengaged. On becoming active, the key
// follows the tracker before resetting and engaging it. Any other decision is ignored.
void PianoKey::handleIdleDecision(int decision) {
    if (decision == KeyIdleDetector::Idle) {
        LogSink::outf("Key %d --> Idle", noteNumber_);
        keyboard_.keyMotionIdle(noteNumber_, midiNoteIsOn(), touchIsActive(), &touchBuffer_,
                                &positionBuffer_, &positionTracker_);
        positionTracker_.disengage();
        stopListening(positionTracker_.triggerSource());
        if (KeyLedOutput* leds = keyboard_.ledOutput())
            leds->setLedColour(noteNumber_, 0.0f, 0.0f, 0.0f);
    } else if (decision == KeyIdleDetector::Active) {
        LogSink::outf("Key %d --> Active", noteNumber_);
        keyboard_.keyMotionActive(noteNumber_, midiNoteIsOn(), touchIsActive(), &touchBuffer_,
                                  &positionBuffer_, &positionTracker_);
        listenTo(positionTracker_.triggerSource());
        positionTracker_.reset();
        positionTracker_.engage();
    }
}

void PianoKey::printTrackerState() {
    const int state = positionTracker_.latestValue().state;
    LogSink::outf("Key %d --> State %d", noteNumber_, state);
    // The time and velocity are taken where the press crosses the tracker's current escapement
    // threshold.
    auto printEscapement = [this] {
        const auto velocity =
            positionTracker_.pressVelocity(positionTracker_.escapementThreshold());
        LogSink::outf("  escapement time = %g velocity = %g", velocity.first,
                      static_cast<double>(velocity.second));
    };
    switch (state) {
    case KeyPositionTracker::Rising:
        printPoint("start", positionTracker_.pressStart());
        break;
    case KeyPositionTracker::Peaked:
        printPoint("max", positionTracker_.currentMax());
        break;
    case KeyPositionTracker::Pressing:
        printEscapement();
        break;
    case KeyPositionTracker::Pressed:
        printPoint("start", positionTracker_.pressStart());
        printPoint("finish", positionTracker_.pressFinish());
        printEscapement();
        break;
    case KeyPositionTracker::Releasing:
        printPoint("start", positionTracker_.releaseStart());
        break;
    case KeyPositionTracker::Released:
        printPoint("finish", positionTracker_.releaseFinish());
        break;
    // Other states log only the state line above.
    default:
        break;
    }
}
