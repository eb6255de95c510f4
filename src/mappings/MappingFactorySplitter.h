#pragma once

#include "mappings/MappingFactory.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

class PianoKeyboard;

// The one factory the keyboard hub knows for a zone: forwards the per-key
// calls to the zone's list of factories. The list is not owned; the zone
// keeps it equal to its own list of factories.
//
// Forwarding (sensor and MIDI input threads) holds the list's read lock, so
// the zone's edits (message and OSC threads) wait until no call is inside a
// listed factory; a factory taken off the list can then be deleted safely.
class MappingFactorySplitter : public MappingFactory {
public:
    explicit MappingFactorySplitter(PianoKeyboard& keyboard);
    ~MappingFactorySplitter() override = default;

    // List edits, message or OSC thread. A factory already listed is not
    // added again.
    void addFactory(MappingFactory* factory);
    void removeFactory(MappingFactory* factory);
    void removeAllFactories();
    // A copy of the list. Any thread.
    std::vector<MappingFactory*> factories() const;

    // Answered by the first listed factory.
    Mapping* mappingForNote(int noteNumber) override;
    std::vector<int> activeMappingNotes() override;

    // Forwarded to every listed factory.
    void removeAllMappings() override;
    void muteMapping(int noteNumber) override;
    void muteAllMappings() override;
    void unmuteMapping(int noteNumber, bool resendCurrentValue) override;
    void unmuteAllMappings(bool resendCurrentValue) override;

    // Mappings remove themselves through their own factory, never through
    // the splitter; this does nothing.
    void removeMapping(int noteNumber) override;

    // Its own flag while the list is empty; otherwise NotBypassed, Bypassed or
    // PartiallyBypassed from the listed factories.
    int bypassState() override;
    // Forwarded to every factory, then stored.
    void setBypassed(bool bypassed) override;
    bool isBypassed() const { return bypassed_.load(std::memory_order_relaxed); }

    void touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override;
    void touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override;
    void midiNoteOn(int noteNumber, bool touchIsActive, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override;
    void midiNoteOff(int noteNumber, bool touchIsActive, bool keyMotionActive,
                     Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                     KeyPositionTracker* positionTracker) override;
    void keyMotionActive(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                         Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                         KeyPositionTracker* positionTracker) override;
    void keyMotionIdle(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                       Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                       KeyPositionTracker* positionTracker) override;
    void noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) override;

    // Element "MappingFactory" with type "Splitter" and no values; the caller
    // owns it.
    juce::XmlElement* getPreset() override;
    bool loadPreset(const juce::XmlElement* preset) override;

private:
    using KeyEvent = void (MappingFactory::*)(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                                              KeyPositionTracker*);
    void forward(KeyEvent event, int noteNumber, bool first, bool second,
                 Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                 KeyPositionTracker* positionTracker);

    PianoKeyboard& keyboard_;
    std::vector<MappingFactory*> factories_; // guarded by factoriesLock_
    mutable juce::ReadWriteLock factoriesLock_;
    std::atomic<bool> bypassed_{false};
};
