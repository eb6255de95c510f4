#pragma once

#include "keyboard/KeyTouchFrame.h"
#include "osc/OscHandler.h"

#include <array>
#include <atomic>

class PianoKeyboard;
class OscUdpReceiver;

// Plays touches into the keyboard without sensor hardware. Other programs
// send OSC messages that describe fingers on keys:
//   "/emulation0/note" N "/" F       f position, f horizontal: finger F (1-3)
//                                    of note offset N is down or moving
//   "/emulation0/note" N "/" F "/"…  one argument, i 0 or f 0.0: finger F is
//   "/emulation0/note" N "/" F "z"…  lifted
// (paths as the receiver delivers them, without "/sonatiles"). The MIDI note
// is N plus the lowest MIDI note. Up to three touches per key are kept in
// order of their position along the key, each with a stable identifier, and
// every change is delivered to the key as a touch frame (or a touch-off when
// the last finger lifts) under the hub's keyDataLock, as the sensor device
// delivers its frames. Malformed and out-of-range messages are ignored.
class SonatileOscEmulator : public OscHandler {
public:
    static constexpr int kDefaultLowestMidiNote = 48;

    // Clears every frame and subscribes to "/emulation0*" on the receiver.
    SonatileOscEmulator(PianoKeyboard& keyboard, OscUdpReceiver& receiver);
    ~SonatileOscEmulator() override;

    // Added to the note offset of every message. A change ends every
    // emulated touch (a touch-off to each touched key), as the sensor
    // device's does: the lifts that follow name other keys. Any thread (the
    // controller's message thread); takes the hub's keyDataLock.
    void setLowestMidiNote(int note);
    int lowestMidiNote() const { return lowestMidiNote_.load(std::memory_order_relaxed); }

    // The emulated current frame of a MIDI note (a cleared frame for notes
    // outside 0-127). Any thread; takes the hub's keyDataLock.
    KeyTouchFrame frame(int note) const;

    // OSC receiver's server thread (or any thread that delivers through the
    // receiver). Returns true when the message changed or re-sent a key.
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

private:
    static constexpr int kNotes = 128;
    static constexpr int kFingers = 3;

    void clearFrame(int note);
    // The note is the offset plus the lowest MIDI note, read under
    // keyDataLock so that it is the one the frames were made for.
    bool fingerDown(long offset, int finger, float position, float horizontal);
    bool fingerUp(long offset, int finger);
    // Whether the offset names a key (0-127), whose note goes in `note`.
    bool noteFor(long offset, int& note) const;
    // The key's touch ended: its frame is cleared and the key told.
    void endTouch(int note);
    void insertTouch(KeyTouchFrame& f, int id, float position, float horizontal);
    void updateTouch(KeyTouchFrame& f, int index, float position, float horizontal);
    static void removeTouch(KeyTouchFrame& f, int index);
    static void setHorizontal(KeyTouchFrame& f, float position, float horizontal);
    void deliverFrame(int note);

    PianoKeyboard& keyboard_;
    std::atomic<int> lowestMidiNote_{kDefaultLowestMidiNote};
    // Guarded by the hub's keyDataLock.
    std::array<KeyTouchFrame, kNotes> frames_{};
    std::array<std::array<int, kFingers>, kNotes> touchSlots_{};
};
