#pragma once

#include "core/Node.h"
#include "keyboard/KeyTouchFrame.h"

#include <juce_core/juce_core.h>
#include <lo/lo.h>
#include <string>
#include <vector>

class Mapping;
class KeyPositionTracker;
class OscMessage;

// What a zone's keys talk to: creates and removes one mapping per active key,
// and carries the settings, names, commands and preset element of one mapping
// type added to one zone. Key events arrive on the sensor thread (touches) and
// the MIDI input thread (notes); everything else on the message and OSC
// threads.
class MappingFactory {
public:
    virtual ~MappingFactory() = default;

    // Display name of the type; may contain a line break.
    virtual std::string getName() { return "Unknown\nMapping"; }
    virtual std::string getControlName() { return std::string(); }
    virtual std::string getShortName() { return std::string(); }
    virtual void setName(const std::string& shortName) { juce::ignoreUnused(shortName); }

    virtual Mapping* mappingForNote(int noteNumber) = 0;
    virtual std::vector<int> activeMappingNotes() = 0;
    virtual void removeAllMappings() = 0;
    virtual void removeMapping(int noteNumber) = 0;
    virtual void muteMapping(int noteNumber) = 0;
    virtual void muteAllMappings() = 0;
    virtual void unmuteMapping(int noteNumber, bool resendCurrentValue) = 0;
    virtual void unmuteAllMappings(bool resendCurrentValue) = 0;

    enum BypassState { NotBypassed = 0, Bypassed = 1, PartiallyBypassed = 2 };
    virtual int bypassState() = 0;
    virtual void setBypassed(bool bypassed) = 0;

    // Key events (sensor thread for touches, MIDI input thread for notes).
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
    virtual void noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) = 0;

    // A reply for a recognised command, or null. The caller owns the reply.
    virtual OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
                                             lo_arg** values, lo_message message) {
        juce::ignoreUnused(path, types, numValues, values, message);
        return nullptr;
    }

    // The factory's preset element; the caller owns it.
    virtual juce::XmlElement* getPreset() = 0;
    virtual bool loadPreset(const juce::XmlElement* preset) = 0;
};
