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
class MidiOutputRouter;
class SonatileDevice;
class MidiKeyboardSegment;
class MappingFactory;
class MappingScheduler;
class KeyPositionTracker;

// The centre of the keyboard model: owns the 128 keys, the clock and the
// mapping thread, is the internal message bus, and fans key events out to the
// mapping factories of the zones that cover a key.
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
    void setMidiOutput(MidiOutputRouter* router) { midiOutput_ = router; }
    MidiOutputRouter* midiOutput() const { return midiOutput_; }
    void setSensorDevice(SonatileDevice* device) { sensorDevice_ = device; }
    SonatileDevice* sensorDevice() const { return sensorDevice_; }

    // Clamps to 0-127 (highest no lower than lowest), stores, and passes the
    // range on to the display. Message thread.
    void setDisplayRange(int lowest, int highest);
    int displayLowestKey() const { return displayLowestKey_; }
    int displayHighestKey() const { return displayHighestKey_; }

    // Zone registration, under the write lock. Message thread.
    void setMappingFactory(MidiKeyboardSegment* zone, MappingFactory* factory);
    void removeMappingFactory(MidiKeyboardSegment* zone);
    // The factory serving a zone, or null. Any thread.
    MappingFactory* mappingFactory(MidiKeyboardSegment* zone) const;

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

    // Held while one input event is applied to the keys: a sensor key update,
    // an emulated touch, or one incoming MIDI message routed to the zones.
    // Taken before the MIDI input controller's zones lock.
    juce::CriticalSection keyDataLock;

private:
    using FanOut = void (MappingFactory::*)(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                                            KeyPositionTracker*);
    void fanOut(FanOut operation, int noteNumber, bool first, bool second,
                Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                KeyPositionTracker* positionTracker);

    std::array<PianoKey*, 128> keys_{};
    KeyboardDisplay* display_ = nullptr;
    OscUdpSender* oscSender_ = nullptr;
    MidiOutputRouter* midiOutput_ = nullptr;
    SonatileDevice* sensorDevice_ = nullptr;
    int displayLowestKey_ = 0;
    int displayHighestKey_ = 0;

    std::unique_ptr<Scheduler> scheduler_;
    std::map<MidiKeyboardSegment*, MappingFactory*> factories_;
    juce::ReadWriteLock factoriesLock_;
    std::unique_ptr<MappingScheduler> mappingScheduler_;
};
