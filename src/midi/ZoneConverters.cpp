/*
 * Keeps two maps in step under one lock: a controller number that has a converter also has its
 * count in references_. A first acquire fills both entries and the release that brings the count
 * to zero empties both, so three acquires need three releases. Converters leave the map under the
 * lock but are destroyed after it is given up.
 */
#include "midi/ZoneConverters.h"

#include "core/LogSink.h"
#include "mappings/OscMidiConverter.h"
#include "midi/MidiOutputRouter.h"

#include <utility>

ZoneConverters::ZoneConverters(PianoKeyboard& keyboard, MappingZone& zone)
    : keyboard_(keyboard), zone_(zone) {}

ZoneConverters::~ZoneConverters() {
    clear();
}

OscMidiConverter* ZoneConverters::acquire(int controller, MidiOutputRouter* router) {
    const juce::ScopedLock sl(lock_);
    const auto found = converters_.find(controller);
    if (found != converters_.end()) {
        // A converter found here keeps the router it has; the router argument counts only for a
        // new one.
        const auto count = references_.find(controller);
        if (count == references_.end()) {
            LogSink::error("BUG: found a converter with missing reference counter");
        } else if (count->second <= 0) {
            LogSink::error("BUG: found a converter with no references");
            count->second = 1;
        } else {
            ++count->second;
        }
        return found->second.get();
    }
    auto conv = std::make_unique<OscMidiConverter>(keyboard_, zone_, controller);
    conv->setMidiOutputRouter(router);
    // The raw pointer is taken before the move, which leaves conv null; the map then owns the
    // converter.
    OscMidiConverter* const result = conv.get();
    converters_[controller] = std::move(conv);
    references_[controller] = 1;
    return result;
}

void ZoneConverters::release(int controller) {
    // Declared outside the locked block so that its destructor, which deletes the converter, runs
    // after sl has let go of the lock.
    std::unique_ptr<OscMidiConverter> released;
    {
        const juce::ScopedLock sl(lock_);
        const auto found = converters_.find(controller);
        const auto count = references_.find(controller);
        if (found == converters_.end() || count == references_.end()) {
            LogSink::error("BUG: releasing a missing OSC-MIDI converter");
            return;
        }
        if (--count->second > 0)
            return;
        released = std::move(found->second);
        converters_.erase(found);
        references_.erase(count);
    }
}

OscMidiConverter* ZoneConverters::find(int controller) const {
    const juce::ScopedLock sl(lock_);
    return findLocked(controller);
}

OscMidiConverter* ZoneConverters::findLocked(int controller) const {
    const auto found = converters_.find(controller);
    return found == converters_.end() ? nullptr : found->second.get();
}

void ZoneConverters::setMidiOutputRouter(MidiOutputRouter* router) {
    const juce::ScopedLock sl(lock_);
    for (auto& entry : converters_)
        entry.second->setMidiOutputRouter(router);
}

void ZoneConverters::clear() {
    // The swap leaves converters_ empty at once, so find returns null while the old converters are
    // being destroyed on return.
    std::map<int, std::unique_ptr<OscMidiConverter>> leftovers;
    {
        const juce::ScopedLock sl(lock_);
        leftovers.swap(converters_);
        references_.clear();
    }
}
