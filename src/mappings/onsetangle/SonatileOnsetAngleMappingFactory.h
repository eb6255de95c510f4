#pragma once

#include "mappings/SonatileBaseMappingFactory.h"
#include "mappings/onsetangle/SonatileOnsetAngleMapping.h"

#include <string>

// The onset angle mapping of one zone. It has no settings of its own: the
// constructor sets up the pitch wheel (input -2 to 2 semitones, clipped), and
// every note-on has the key's mapping measure its onset.
//
// Threads: key events on the sensor and MIDI input threads; everything else
// as in the common factory.
class SonatileOnsetAngleMappingFactory
    : public SonatileBaseMappingFactory<SonatileOnsetAngleMapping> {
public:
    // Message thread.
    SonatileOnsetAngleMappingFactory(PianoKeyboard& keyboard, MappingZone& zone);
    ~SonatileOnsetAngleMappingFactory() override;

    std::string getName() override { return "Onset\nAngle"; }

    // MIDI input thread: the common handling (creating the key's mapping if
    // it has none), then the key's mapping measures the onset at the hub's
    // current time under the mappings lock, so that it cannot be removed
    // meanwhile; the velocity is reported after the lock is released.
    void midiNoteOn(int noteNumber, bool touchIsActive, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override;

protected:
    const char* presetTypeName() const override { return "OnsetAngle"; }
};
