#include "mappings/SonatileBaseMapping.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "osc/OscArgumentReaders.h"

#include <cstring>

namespace {

constexpr const char* kNoteOnPath = "/midi/noteon";
constexpr const char* kNoteOffPath = "/midi/noteoff";

// Whether a note message is about this key: at least one argument, typed 'i',
// equal to the note number.
bool isForNote(const char* types, int numValues, lo_arg** values, int noteNumber) {
    return numValues >= 1 && types != nullptr && types[0] == 'i' && values != nullptr &&
           values[0] != nullptr && oscArgInt32(values[0]) == noteNumber;
}

} // namespace

SonatileBaseMapping::SonatileBaseMapping(PianoKeyboard& keyboard, MappingFactory* factory,
                                         int noteNumber, Node<KeyTouchFrame>* touchBuffer,
                                         Node<float>* positionBuffer,
                                         KeyPositionTracker* positionTracker, bool removeOnRequest)
    : Mapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer, positionTracker),
      removeOnRequest_(removeOnRequest) {
    setDispatcher(&keyboard);
}

SonatileBaseMapping::~SonatileBaseMapping() {
    unsubscribeAll();
    // Cancelled subscriptions are applied at the start of the hub's next
    // delivery, and a delivery holds the hub's listener lock for its whole
    // walk. Applying them here waits for any delivery in progress on another
    // thread and takes this handler out of the table before its memory goes.
    keyboard_.applyPendingChanges();
}

void SonatileBaseMapping::activate() {
    Mapping::activate();
    subscribe(kNoteOnPath);
    subscribe(kNoteOffPath);
}

void SonatileBaseMapping::deactivate(bool deleteWhenDone) {
    unsubscribe(kNoteOnPath);
    unsubscribe(kNoteOffPath);
    midiNoteIsOn_.store(false, std::memory_order_relaxed);
    Mapping::deactivate(deleteWhenDone); // last use of this object when deleting
}

void SonatileBaseMapping::resetState() {
    Mapping::resetState();
    midiNoteIsOn_.store(false, std::memory_order_relaxed);
}

bool SonatileBaseMapping::requestRemoval() {
    removalRequested_.store(true, std::memory_order_relaxed);
    return readyForRemoval_.load(std::memory_order_relaxed);
}

void SonatileBaseMapping::setOutputPath(const std::string& path) {
    outputPath_ = path;
}

void SonatileBaseMapping::completeRemoval() {
    if (!removalRequested_.load(std::memory_order_relaxed) || removeOnRequest_)
        return;
    // Once the factory has let go of this mapping (it was removed with all
    // the others, say), the key may already have a new mapping under the
    // same note, which must not be removed in this one's place.
    if (factory_ == nullptr || !isEngaged() || factory_->mappingForNote(noteNumber_) != this)
        return;
    factory_->removeMapping(noteNumber_);
}

void SonatileBaseMapping::noteOnReceived(int channel, int velocity) {
    juce::ignoreUnused(channel, velocity);
}

void SonatileBaseMapping::noteOffReceived(int channel) {
    juce::ignoreUnused(channel);
}

bool SonatileBaseMapping::handleMessage(const char* path, const char* types, int numValues,
                                        lo_arg** values, void* userData) {
    juce::ignoreUnused(userData);
    if (path == nullptr)
        return false;
    if (std::strcmp(path, kNoteOnPath) == 0) {
        if (midiNoteIsOn() || !isForNote(types, numValues, values, noteNumber_))
            return false;
        // The channel and velocity are read as integers whatever their tags.
        if (numValues > 2)
            noteOnReceived(oscArgInt32(values[1]), oscArgInt32(values[2]));
        if (!removeOnRequest_)
            readyForRemoval_.store(false, std::memory_order_relaxed);
        midiNoteIsOn_.store(true, std::memory_order_relaxed);
    } else if (std::strcmp(path, kNoteOffPath) == 0) {
        if (!midiNoteIsOn() || !isForNote(types, numValues, values, noteNumber_))
            return false;
        if (numValues > 1)
            noteOffReceived(oscArgInt32(values[1]));
        midiNoteIsOn_.store(false, std::memory_order_relaxed);
    }
    // Never claimed: the other listeners of the path receive it too.
    return false;
}

void SonatileBaseMapping::sendOutputValue(float value, bool force) {
    if (outputPath_.empty() || (isMuted() && !force))
        return;
    keyboard_.sendMessage(outputPath_.c_str(), "if", noteNumber_, static_cast<double>(value));
}

int SonatileBaseMapping::followTouch(const KeyTouchFrame& frame, int count, int& trackedTouchId,
                                     bool& newTouch) {
    int slot = -1;
    if (trackedTouchId >= 0)
        for (int i = 0; i < count; ++i)
            if (frame.ids[i] == trackedTouchId)
                slot = i;
    newTouch = slot < 0;
    if (newTouch) {
        slot = 0;
        for (int i = 1; i < count; ++i)
            if (frame.ids[i] < frame.ids[slot])
                slot = i;
        trackedTouchId = frame.ids[slot];
    }
    return slot;
}
