/*
 * Presents a list of mapping factories as a single one, so a zone can drive several mapping types
 * at once. Key events, muting and bypassing are passed to each factory in the order they were
 * added, synchronously on the caller's thread. Queries that can return only one answer are put to
 * the first factory, while the bypass state is combined from them all. The list holds plain
 * pointers and never deletes a factory. Its lock is taken for writing only when the list itself
 * changes, and calls into the factories run under the read lock.
 */
#include "mappings/MappingFactorySplitter.h"

#include <algorithm>

MappingFactorySplitter::MappingFactorySplitter(PianoKeyboard& keyboard) : keyboard_(keyboard) {
    juce::ignoreUnused(keyboard_);
}

// Null and already listed factories are ignored, so one factory cannot receive the same event
// twice from this list.
void MappingFactorySplitter::addFactory(MappingFactory* factory) {
    if (factory == nullptr)
        return;
    const juce::ScopedWriteLock sl(factoriesLock_);
    if (std::find(factories_.begin(), factories_.end(), factory) == factories_.end())
        factories_.push_back(factory);
}

// Does nothing for a factory that is not listed. The write lock waits for calls being forwarded on
// other threads, so once this returns they no longer use the factory through this list.
void MappingFactorySplitter::removeFactory(MappingFactory* factory) {
    const juce::ScopedWriteLock sl(factoriesLock_);
    factories_.erase(std::remove(factories_.begin(), factories_.end(), factory), factories_.end());
}

void MappingFactorySplitter::removeAllFactories() {
    const juce::ScopedWriteLock sl(factoriesLock_);
    factories_.clear();
}

// Returns a copy, so the caller can iterate without the lock. The copy does not follow later
// changes and does not keep the factories alive.
std::vector<MappingFactory*> MappingFactorySplitter::factories() const {
    const juce::ScopedReadLock sl(factoriesLock_);
    return factories_;
}

// Only the factory added first is asked: null can mean an empty list or that this one has no
// mapping for the note, even if a later factory has one.
Mapping* MappingFactorySplitter::mappingForNote(int noteNumber) {
    const juce::ScopedReadLock sl(factoriesLock_);
    return factories_.empty() ? nullptr : factories_.front()->mappingForNote(noteNumber);
}

// Like mappingForNote(), reports the first factory's notes only, not a union over the list.
std::vector<int> MappingFactorySplitter::activeMappingNotes() {
    const juce::ScopedReadLock sl(factoriesLock_);
    return factories_.empty() ? std::vector<int>() : factories_.front()->activeMappingNotes();
}

// The read lock is enough because the factories change their own mappings, not this list. It stays
// held during the calls, which fits the lock order: a factory's mappings lock comes after it.
void MappingFactorySplitter::removeAllMappings() {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        factory->removeAllMappings();
}

void MappingFactorySplitter::muteMapping(int noteNumber) {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        factory->muteMapping(noteNumber);
}

void MappingFactorySplitter::muteAllMappings() {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        factory->muteAllMappings();
}

void MappingFactorySplitter::unmuteMapping(int noteNumber, bool resendCurrentValue) {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        factory->unmuteMapping(noteNumber, resendCurrentValue);
}

void MappingFactorySplitter::unmuteAllMappings(bool resendCurrentValue) {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        factory->unmuteAllMappings(resendCurrentValue);
}

void MappingFactorySplitter::removeMapping(int noteNumber) {
    juce::ignoreUnused(noteNumber);
}

// With three factories, none bypassed gives NotBypassed, one or two give PartiallyBypassed, and
// three give Bypassed. An empty list has nothing to count and reports the value last passed to
// setBypassed().
int MappingFactorySplitter::bypassState() {
    const juce::ScopedReadLock sl(factoriesLock_);
    if (factories_.empty())
        return bypassed_.load(std::memory_order_relaxed) ? Bypassed : NotBypassed;
    int bypassedCount = 0;
    for (MappingFactory* factory : factories_)
        if (factory->bypassState() == Bypassed)
            ++bypassedCount;
    if (bypassedCount == 0)
        return NotBypassed;
    return bypassedCount == static_cast<int>(factories_.size()) ? Bypassed : PartiallyBypassed;
}

void MappingFactorySplitter::setBypassed(bool bypassed) {
    {
        const juce::ScopedReadLock sl(factoriesLock_);
        for (MappingFactory* factory : factories_)
            factory->setBypassed(bypassed);
    }
    // Consulted by bypassState() only while the list is empty. addFactory() does not apply it to a
    // newcomer, which keeps its own state.
    bypassed_.store(bypassed, std::memory_order_relaxed);
}

// One loop serves six events because they share a signature; calling through the member pointer
// still reaches each factory's override. The compiler cannot notice swapped flags, so each caller
// must keep its event's order: touch events pass midiNoteIsOn and keyMotionActive, MIDI events
// touchIsActive and keyMotionActive, key motion events midiNoteIsOn and touchIsActive. A factory
// must not add to or remove from this list while handling an event, since the vector is being
// iterated.
void MappingFactorySplitter::forward(KeyEvent event, int noteNumber, bool first, bool second,
                                     Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                                     KeyPositionTracker* positionTracker) {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        (factory->*event)(noteNumber, first, second, touchBuffer, positionBuffer, positionTracker);
}

void MappingFactorySplitter::touchBegan(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                                        Node<KeyTouchFrame>* touchBuffer,
                                        Node<float>* positionBuffer,
                                        KeyPositionTracker* positionTracker) {
    forward(&MappingFactory::touchBegan, noteNumber, midiNoteIsOn, keyMotionActive, touchBuffer,
            positionBuffer, positionTracker);
}

void MappingFactorySplitter::touchEnded(int noteNumber, bool midiNoteIsOn, bool keyMotionActive,
                                        Node<KeyTouchFrame>* touchBuffer,
                                        Node<float>* positionBuffer,
                                        KeyPositionTracker* positionTracker) {
    forward(&MappingFactory::touchEnded, noteNumber, midiNoteIsOn, keyMotionActive, touchBuffer,
            positionBuffer, positionTracker);
}

void MappingFactorySplitter::midiNoteOn(int noteNumber, bool touchIsActive, bool keyMotionActive,
                                        Node<KeyTouchFrame>* touchBuffer,
                                        Node<float>* positionBuffer,
                                        KeyPositionTracker* positionTracker) {
    forward(&MappingFactory::midiNoteOn, noteNumber, touchIsActive, keyMotionActive, touchBuffer,
            positionBuffer, positionTracker);
}

void MappingFactorySplitter::midiNoteOff(int noteNumber, bool touchIsActive, bool keyMotionActive,
                                         Node<KeyTouchFrame>* touchBuffer,
                                         Node<float>* positionBuffer,
                                         KeyPositionTracker* positionTracker) {
    forward(&MappingFactory::midiNoteOff, noteNumber, touchIsActive, keyMotionActive, touchBuffer,
            positionBuffer, positionTracker);
}

void MappingFactorySplitter::keyMotionActive(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                                             Node<KeyTouchFrame>* touchBuffer,
                                             Node<float>* positionBuffer,
                                             KeyPositionTracker* positionTracker) {
    forward(&MappingFactory::keyMotionActive, noteNumber, midiNoteIsOn, touchIsActive, touchBuffer,
            positionBuffer, positionTracker);
}

void MappingFactorySplitter::keyMotionIdle(int noteNumber, bool midiNoteIsOn, bool touchIsActive,
                                           Node<KeyTouchFrame>* touchBuffer,
                                           Node<float>* positionBuffer,
                                           KeyPositionTracker* positionTracker) {
    forward(&MappingFactory::keyMotionIdle, noteNumber, midiNoteIsOn, touchIsActive, touchBuffer,
            positionBuffer, positionTracker);
}

// Has its own loop because its three integers do not fit the signature that forward() takes.
void MappingFactorySplitter::noteWillBegin(int noteNumber, int midiChannel, int midiVelocity) {
    const juce::ScopedReadLock sl(factoriesLock_);
    for (MappingFactory* factory : factories_)
        factory->noteWillBegin(noteNumber, midiChannel, midiVelocity);
}

// The caller owns the new element. It records only the type; the presets of the listed factories
// are not nested inside it.
juce::XmlElement* MappingFactorySplitter::getPreset() {
    auto* element = new juce::XmlElement("MappingFactory");
    element->setAttribute("type", "Splitter");
    return element;
}

// Accepts whatever it is given, null included, and leaves the list and its factories unchanged.
bool MappingFactorySplitter::loadPreset(const juce::XmlElement* preset) {
    juce::ignoreUnused(preset);
    return true;
}
