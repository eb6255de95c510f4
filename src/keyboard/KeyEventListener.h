#pragma once

#include "core/Node.h"
#include "keyboard/KeyTouchFrame.h"

class KeyPositionTracker;

// What the keyboard hub and its keys call on the listener registered for a
// zone (a mapping factory) when something happens on a key the zone covers.
// The buffers and the tracker belong to the key.
class KeyEventListener {
public:
    virtual ~KeyEventListener() = default;

    // Touches: sensor thread. Notes: MIDI input thread. Key motion: sensor
    // thread.
    virtual void touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                            Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                            KeyPositionTracker* positionTracker) = 0;
    virtual void touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                            Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                            KeyPositionTracker* positionTracker) = 0;
    virtual void midiNoteOn(int noteNumber, bool touchIsActive, bool keyMotionActive,
                            Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                            KeyPositionTracker* positionTracker) = 0;
    virtual void midiNoteOff(int noteNumber, bool touchIsActive, bool keyMotionActive,
                             Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                             KeyPositionTracker* positionTracker) = 0;
    virtual void keyMotionActive(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                                 Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                                 KeyPositionTracker* positionTracker) = 0;
    virtual void keyMotionIdle(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                               Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                               KeyPositionTracker* positionTracker) = 0;
    // MIDI input thread, after midiNoteOn for the same note.
    virtual void noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) = 0;
};
