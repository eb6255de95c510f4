#pragma once

#include "core/Node.h"
#include "core/Scheduler.h"
#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"
#include "osc/OscDispatcher.h"

#include <array>
#include <juce_core/juce_core.h>
#include <map>
#include <memory>

class PianoKey;
class KeyboardDisplay;
class OscUdpSender;
class MidiSender;
class KeyLedOutput;
class KeyZone;
class KeyEventListener;
class MappingScheduler;
class KeyPositionTracker;

// Locks of the engine and their order. A thread that holds a lock of this
// list takes only locks further down it; the other headers refer here.
//
//  1. The UDP receiver's listener lock (OscDispatcher::listenerLock of
//     OscUdpReceiver): held while a received message is delivered, so the
//     control interface and the touch emulator run under it.
//  2. The hub's keyDataLock: held while one input event is applied to the
//     keys (a sensor key update, an emulated touch, one incoming MIDI message
//     routed to the zones).
//  3. The MIDI input controller's zones lock (MidiInputController::zonesLock_).
//  4. The hub's listener lock (OscDispatcher::listenerLock of PianoKeyboard):
//     held for a whole internal delivery. Handlers run under it and may reach
//     keys, zones and factories: a standalone zone plays the touch it is told
//     of ("/sonatiles/on") as a note, which creates mappings; a release angle
//     mapping removes itself on "/midi/noteoff".
//  5. The hub's zone-to-factory table lock (read-write) and a zone's
//     splitter list lock (read-write), held while a key event is fanned out.
//  6. A factory's mappings lock (SonatileBaseMappingFactory::mappingsLock_).
//     Because deliveries come before it, a factory never sends a message
//     while holding it: a mapping that leaves sends its last value (vibrato's
//     return to 0) from deactivate(), so factories take mappings out of their
//     map under the lock and deactivate them after releasing it.
//  7. The mapping scheduler's timed-queue lock, then its immediate-queue lock.
//     The scheduler holds neither while it calls a mapping.
// Leaves, held only briefly and with nothing further taken under them: a
// dispatcher's pending-subscription lock (after its listener lock and after
// a handler's paths lock), trigger sources' follower locks, a converter's lock,
// the router's port lock, the OSC sender's lock.

// The centre of the keyboard model: owns the 128 keys, the clock and the
// mapping thread, is the internal message bus, and fans key events out to the
// mapping factories of the zones that cover a key. It knows zones and factories
// only by their key-facing interfaces (KeyZone, KeyEventListener), and the MIDI
// output only as a MidiSender.
class PianoKeyboard : public OscDispatcher {
public:
    PianoKeyboard();
    ~PianoKeyboard();
    PianoKeyboard(const PianoKeyboard&) = delete;
    PianoKeyboard& operator=(const PianoKeyboard&) = delete;

    // The key for a MIDI note number, or null outside 0-127. Any thread.
    PianoKey* key(int noteNumber) const;

    // Seconds since the scheduler thread started; 0 while it does not run.
    // Any thread.
    Timestamp currentTimestamp() const;

    Scheduler& scheduler() { return *scheduler_; }
    MappingScheduler& mappingScheduler() { return *mappingScheduler_; }

    // Builds one message from the type tags and the arguments that follow
    // them ("i" int, "f" double-promoted float, "s" string, "b" lo_blob),
    // delivers it to the internal handlers of exactly this path, and copies it
    // to the OSC sender. Runs entirely on the calling thread: the sensor, MIDI
    // input, mapping scheduler or message thread.
    void sendMessage(const char* path, const char* types, ...);

    // Plain pointers, not owned; set by the application controller and the
    // device on the message thread.
    void setDisplay(KeyboardDisplay* display) { display_ = display; }
    KeyboardDisplay* display() const { return display_; }
    void setOscSender(OscUdpSender* sender) { oscSender_ = sender; }
    OscUdpSender* oscSender() const { return oscSender_; }
    void setMidiOutput(MidiSender* output) { midiOutput_ = output; }
    MidiSender* midiOutput() const { return midiOutput_; }
    // The LEDs under the keys (the sensor device), or null. Read by keys on
    // the sensor thread.
    void setLedOutput(KeyLedOutput* leds) { ledOutput_ = leds; }
    KeyLedOutput* ledOutput() const { return ledOutput_; }

    // Clamps to 0-127 (highest no lower than lowest), stores, and passes the
    // range on to the display. Message thread.
    void setDisplayRange(int lowest, int highest);
    int displayLowestKey() const { return displayLowestKey_; }
    int displayHighestKey() const { return displayHighestKey_; }

    // Zone registration, under the write lock. Message thread.
    void setMappingFactory(KeyZone* zone, KeyEventListener* factory);
    void removeMappingFactory(KeyZone* zone);
    // The factory serving a zone, or null. Any thread.
    KeyEventListener* mappingFactory(KeyZone* zone) const;

    // Fan-out to the factories of every zone covering the note, under the read
    // lock. Called by keys on the sensor thread.
    void touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker);
    void touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker);
    void keyMotionActive(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                         Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                         KeyPositionTracker* positionTracker);
    void keyMotionIdle(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                       Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                       KeyPositionTracker* positionTracker);

    // Holds the hub's keyDataLock for its lifetime. The lock is held while
    // one input event is applied to the keys: a sensor key update, an
    // emulated touch, or one incoming MIDI message routed to the zones. Taken
    // before the MIDI input controller's zones lock and the hub's listener
    // lock (lock order at the top of this header). Any thread; re-entrant.
    class KeyDataScope {
    public:
        explicit KeyDataScope(const PianoKeyboard& keyboard) : lock_(keyboard.keyDataLock_) {}
        KeyDataScope(const KeyDataScope&) = delete;
        KeyDataScope& operator=(const KeyDataScope&) = delete;

    private:
        const juce::ScopedLock lock_;
    };

private:
    mutable juce::CriticalSection keyDataLock_;

    using FanOut = void (KeyEventListener::*)(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                                              KeyPositionTracker*);
    void fanOut(FanOut operation, int noteNumber, bool first, bool second,
                Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                KeyPositionTracker* positionTracker);

    std::array<PianoKey*, 128> keys_{};
    KeyboardDisplay* display_ = nullptr;
    OscUdpSender* oscSender_ = nullptr;
    MidiSender* midiOutput_ = nullptr;
    KeyLedOutput* ledOutput_ = nullptr;
    int displayLowestKey_ = 0;
    int displayHighestKey_ = 0;

    std::unique_ptr<Scheduler> scheduler_;
    std::map<KeyZone*, KeyEventListener*> factories_;
    juce::ReadWriteLock factoriesLock_;
    std::unique_ptr<MappingScheduler> mappingScheduler_;
};
