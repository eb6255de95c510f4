/*
 * Prepares the zone's pitch wheel output and adds an onset measurement to the common note-on
 * handling. The mapping starts any scoop itself; only the velocity report is left to the factory.
 */
#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"

SonatileOnsetAngleMappingFactory::SonatileOnsetAngleMappingFactory(PianoKeyboard& keyboard,
                                                                   MappingZone& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    // The deepest scoop, -6.0 / 5 = -1.2 semitones, lies within this input range.
    setMidiParameters(OscMidiConverter::kPitchWheel, -2.0f, 2.0f, 0.0f, -1, -1, -1, -1, false,
                      OscMidiConverter::kOutOfRangeClip);
}

SonatileOnsetAngleMappingFactory::~SonatileOnsetAngleMappingFactory() = default;

void SonatileOnsetAngleMappingFactory::midiNoteOn(int noteNumber, bool touchIsActive,
                                                  bool keyMotionActive,
                                                  Node<KeyTouchFrame>* touchBuffer,
                                                  Node<float>* positionBuffer,
                                                  KeyPositionTracker* positionTracker) {
    // Has to run first, since it creates the mapping looked up below.
    SonatileBaseMappingFactory::midiNoteOn(noteNumber, touchIsActive, keyMotionActive, touchBuffer,
                                           positionBuffer, positionTracker);
    double velocity = 0.0;
    bool report = false;
    {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        // The lock is taken only after the common handling, so the mapping may be gone again;
        // report then stays false and nothing is sent.
        if (found != mappings_.end())
            report = found->second->measureOnset(keyboard_.currentTimestamp(), velocity);
    }
    // Reported without the lock: the hub's deliveries come before it.
    if (report)
        SonatileOnsetAngleMapping::reportOnset(keyboard_, noteNumber, velocity);
}
