#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"

SonatileOnsetAngleMappingFactory::SonatileOnsetAngleMappingFactory(PianoKeyboard& keyboard,
                                                                   MidiKeyboardSegment& zone)
    : SonatileBaseMappingFactory(keyboard, zone) {
    setMidiParameters(MidiKeyboardSegment::kPitchWheel, -2.0f, 2.0f, 0.0f, -1, -1, -1, -1, false,
                      OscMidiConverter::kOutOfRangeClip);
}

SonatileOnsetAngleMappingFactory::~SonatileOnsetAngleMappingFactory() = default;

void SonatileOnsetAngleMappingFactory::midiNoteOn(int noteNumber, bool touchIsActive,
                                                  bool keyMotionActive,
                                                  Node<KeyTouchFrame>* touchBuffer,
                                                  Node<float>* positionBuffer,
                                                  KeyPositionTracker* positionTracker) {
    const juce::ScopedLock sl(mappingsLock_);
    SonatileBaseMappingFactory::midiNoteOn(noteNumber, touchIsActive, keyMotionActive, touchBuffer,
                                           positionBuffer, positionTracker);
    const auto found = mappings_.find(noteNumber);
    if (found != mappings_.end())
        found->second->processOnset(keyboard_.currentTimestamp());
}
