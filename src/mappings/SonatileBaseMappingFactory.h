#pragma once

// SonatileBaseMappingFactory<T>: the common factory of every mapping type.
//
// A mapping type Foo (a SonatileBaseMapping subclass) gets its factory by
// deriving from SonatileBaseMappingFactory<SonatileFooMapping>:
//
//   class SonatileFooMappingFactory
//       : public SonatileBaseMappingFactory<SonatileFooMapping> {
//   public:
//       SonatileFooMappingFactory(PianoKeyboard& keyboard, MappingZone& zone)
//           : SonatileBaseMappingFactory(keyboard, zone) { /* own defaults, setMidiParameters */ }
//
//       std::string getName() override { return "Foo"; }   // display name
//
//       // The settings, described once: the common ones, then the type's
//       // own in preset order. The base drives the OSC commands, the preset
//       // write and read, and the limits from the table; editors enumerate
//       // it. Each entry names the factory's getter and setter.
//       const std::vector<MappingSetting>& settings() override {
//           using S = MappingSetting;
//           static const std::vector<MappingSetting> table = withCommonSettings({
//               S::of<&SonatileFooMappingFactory::foo, &SonatileFooMappingFactory::setFoo>(
//                   S::Type::Float, "Foo", "foo", kDefaultFoo)
//                   .command("/set-foo")
//                   .limited(S::Limit::Clamp, 0.0, 1.0),
//           });
//           return table;
//       }
//
//       // Only commands of another shape (several arguments, side effects)
//       // are written by hand; they chain to the base for the table's.
//       OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
//                                        lo_arg** values, lo_message message) override;
//
//       // Only keys of another form are written by hand: getPreset appends
//       // them after the base's element; loadTypeSettings reads them (after
//       // calling the base's) or loadPreset re-applies what depends on
//       // several settings once the base has loaded.
//
//   protected:
//       const char* presetTypeName() const override { return "Foo"; }
//       // Copies the factory's settings into each new mapping, before it is
//       // activated. Called with the mappings lock held on the key event's
//       // thread (sensor or MIDI input): copy values, do not block.
//       void configureNewMapping(int noteNumber, SonatileFooMapping* mapping) override {
//           mapping->setFoo(foo());
//       }
//   };
//
// The type's own settings must be std::atomic (GUI and OSC threads write them
// while key events read them in configureNewMapping). Settings affect
// mappings created afterwards; a type that wants to update live mappings walks
// them under mappingsLock_ (see forEachMapping).
//
// T must be constructible as T(PianoKeyboard&, MappingFactory*, int note,
// Node<KeyTouchFrame>*, Node<float>*, KeyPositionTracker*).
//
// Threads and locks:
// - Key events (touchBegan ... noteWillBegin) arrive on the sensor thread
//   (touches) and the MIDI input thread (notes), normally with the hub's
//   keyDataLock held; they take mappingsLock_.
// - Settings, names, commands and presets come from the message and OSC
//   threads. Operations that change the converter or the names are serialised
//   by configLock_, which key events never take.
// - removeMapping also comes from the mapping scheduler thread, through a
//   mapping's completeRemoval().
// - Lock order (the engine's is at the top of keyboard/PianoKeyboard.h):
//   keyDataLock -> hub listener lock -> mappingsLock_ -> mapping scheduler
//   locks; configLock_ -> zone's converter table lock -> a converter's lock.
//   Nothing that may send a message runs under mappingsLock_: mappings are
//   deactivated after it is released.
//   nameLock_ and converterLock_ are leaves held only for a copy or a swap
//   (converterLock_ also across one resetChannel on the MIDI thread).

//
// Everything that does not depend on T (names, converter, bypass, settings,
// commands, presets, the change counter) is in SonatileMappingFactoryBase;
// this template adds the mappings, one per key.

#include "core/PresetValues.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/FactoryChangeScope.h"
#include "mappings/MappingZone.h"
#include "mappings/OscMidiConverter.h"
#include "mappings/SonatileBaseMapping.h"
#include "mappings/SonatileMappingFactoryBase.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include <juce_core/juce_core.h>

#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

template <class T> class SonatileBaseMappingFactory : public SonatileMappingFactoryBase {
    static_assert(std::is_base_of<SonatileBaseMapping, T>::value,
                  "mapping types derive from SonatileBaseMapping");

public:
    // Message thread (the zone creates its factories).
    SonatileBaseMappingFactory(PianoKeyboard& keyboard, MappingZone& zone)
        : SonatileMappingFactoryBase(keyboard, zone) {}

    // Removes all mappings; the base then releases the converter. Message
    // thread.
    ~SonatileBaseMappingFactory() override { removeAllMappings(); }

    SonatileBaseMappingFactory(const SonatileBaseMappingFactory&) = delete;
    SonatileBaseMappingFactory& operator=(const SonatileBaseMappingFactory&) = delete;

    // --- Mappings (any thread; the pointer is valid only while the caller
    // can be sure the key keeps its mapping, e.g. under mappingsLock_) -------
    Mapping* mappingForNote(int noteNumber) override {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        return found == mappings_.end() ? nullptr : found->second;
    }

    // Note numbers with a mapping, ascending.
    std::vector<int> activeMappingNotes() override {
        const juce::ScopedLock sl(mappingsLock_);
        std::vector<int> notes;
        notes.reserve(mappings_.size());
        for (const auto& entry : mappings_)
            notes.push_back(entry.first);
        return notes;
    }

    // Hands every mapping to the scheduler for deletion. The map is emptied
    // under mappingsLock_ and the mappings deactivated after it is released
    // (see the lock order in PianoKeyboard.h).
    void removeAllMappings() override {
        std::map<int, T*> removed;
        {
            const juce::ScopedLock sl(mappingsLock_);
            removed.swap(mappings_);
        }
        for (auto& entry : removed)
            entry.second->deactivate(true);
    }

    // Also the path of a mapping's completeRemoval() (scheduler thread, or a
    // hub delivery on a key thread).
    void removeMapping(int noteNumber) override {
        T* removed = nullptr;
        {
            const juce::ScopedLock sl(mappingsLock_);
            removed = takeMappingLocked(noteNumber);
        }
        retire(removed);
    }

    void muteMapping(int noteNumber) override {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        if (found != mappings_.end())
            found->second->mute();
    }
    void muteAllMappings() override {
        const juce::ScopedLock sl(mappingsLock_);
        for (auto& entry : mappings_)
            entry.second->mute();
    }
    // A resend goes out from the mapping scheduler thread at the mapping's
    // next run, queued at once: sending here would take the hub's listener
    // lock under mappingsLock_.
    void unmuteMapping(int noteNumber, bool resendCurrentValue) override {
        const juce::ScopedLock sl(mappingsLock_);
        const auto found = mappings_.find(noteNumber);
        if (found != mappings_.end())
            unmuteLocked(found->second, resendCurrentValue);
    }
    void unmuteAllMappings(bool resendCurrentValue) override {
        const juce::ScopedLock sl(mappingsLock_);
        for (auto& entry : mappings_)
            unmuteLocked(entry.second, resendCurrentValue);
    }

    // --- Key events -------------------------------------------------------------
    void touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(midiNoteIsOn, keyMotionActive);
        keyBegan(noteNumber, touchBuffer, positionBuffer, positionTracker);
    }
    void touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(keyMotionActive, touchBuffer, positionBuffer, positionTracker);
        keyEnded(noteNumber, midiNoteIsOn);
    }
    void midiNoteOn(int noteNumber, bool touchIsActive, bool keyMotionActive,
                    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                    KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(touchIsActive, keyMotionActive);
        keyBegan(noteNumber, touchBuffer, positionBuffer, positionTracker);
    }
    void midiNoteOff(int noteNumber, bool touchIsActive, bool keyMotionActive,
                     Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                     KeyPositionTracker* positionTracker) override {
        juce::ignoreUnused(keyMotionActive, touchBuffer, positionBuffer, positionTracker);
        keyEnded(noteNumber, touchIsActive);
    }

protected:
    // Copies the type's settings into a new mapping before it is activated.
    // mappingsLock_ held; sensor or MIDI input thread.
    virtual void configureNewMapping(int noteNumber, T* mapping) {
        juce::ignoreUnused(noteNumber, mapping);
    }

    // Calls fn(note, T*) for every mapping, ascending, under mappingsLock_.
    template <class Fn> void forEachMapping(Fn&& fn) {
        const juce::ScopedLock sl(mappingsLock_);
        for (auto& entry : mappings_)
            fn(entry.first, entry.second);
    }

    // Guards mappings_; taken by every operation that walks or changes it.
    juce::CriticalSection mappingsLock_;
    std::map<int, T*> mappings_; // owned until handed to the scheduler

private:
    // Touch or note began: make a mapping unless the key has one, its pitch
    // class is inactive or the factory is bypassed.
    void keyBegan(int noteNumber, Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                  KeyPositionTracker* positionTracker) {
        if (noteNumber < 0 || noteNumber > 127)
            return;
        T* replaced = nullptr;
        {
            const juce::ScopedLock sl(mappingsLock_);
            if (mappings_.count(noteNumber) != 0)
                return;
            if ((activeNotes() & (1 << (noteNumber % 12))) == 0 || isBypassed())
                return;
            replaced = createMapping(noteNumber, touchBuffer, positionBuffer, positionTracker);
        }
        retire(replaced);
    }

    // Touch or note ended: when the other of the two is off too, ask the
    // mapping whether it may go and remove it if so.
    void keyEnded(int noteNumber, bool otherIsOn) {
        if (otherIsOn)
            return;
        T* removed = nullptr;
        {
            const juce::ScopedLock sl(mappingsLock_);
            const auto found = mappings_.find(noteNumber);
            if (found == mappings_.end())
                return;
            if (found->second->requestRemoval())
                removed = takeMappingLocked(noteNumber);
        }
        retire(removed);
    }

    // mappingsLock_ held. Returns the mapping the new one replaces, if any,
    // for the caller to retire() once it has released the lock.
    T* createMapping(int noteNumber, Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                     KeyPositionTracker* positionTracker) {
        T* const replaced = takeMappingLocked(noteNumber);
        T* mapping =
            new T(keyboard_, this, noteNumber, touchBuffer, positionBuffer, positionTracker);
        mapping->setOutputPath(getControlName());
        configureNewMapping(noteNumber, mapping);
        mappings_[noteNumber] = mapping;
        mapping->activate();
        return replaced;
    }

    // mappingsLock_ held. Takes the note's mapping out of the map and returns
    // it (null if there is none); the caller then owns it alone and hands it
    // to retire() after releasing the lock.
    T* takeMappingLocked(int noteNumber) {
        const auto found = mappings_.find(noteNumber);
        if (found == mappings_.end())
            return nullptr;
        T* const mapping = found->second;
        mappings_.erase(found);
        return mapping;
    }

    // mappingsLock_ held.
    static void unmuteLocked(T* mapping, bool resendCurrentValue) {
        if (resendCurrentValue)
            mapping->requestResend();
        mapping->unmute(false);
    }

    // Deactivates a mapping taken out of the map; the scheduler destroys it
    // later. mappingsLock_ must not be held: deactivation may send a last
    // value through the hub, whose listener lock comes first.
    static void retire(T* mapping) {
        if (mapping != nullptr)
            mapping->deactivate(true);
    }
};
