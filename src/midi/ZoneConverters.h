#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

class MappingZone;
class MidiOutputRouter;
class OscMidiConverter;
class PianoKeyboard;

// A zone's OSC-to-MIDI converters, one per controller, created on first use
// and shared by its mapping factories by reference count. The table is
// guarded by its own lock, which the MIDI thread holds while it sends through
// a converter; it is taken after the zone's factoriesLock_ and before a
// converter's lock.
class ZoneConverters {
public:
    // The converters made convert for the zone on the keyboard's hub.
    ZoneConverters(PianoKeyboard& keyboard, MappingZone& zone);
    // Deletes the converters still held, outside the lock.
    ~ZoneConverters();
    ZoneConverters(const ZoneConverters&) = delete;
    ZoneConverters& operator=(const ZoneConverters&) = delete;

    // The converter of a controller, made with `router` when there is none,
    // with one reference more. Factories' threads.
    OscMidiConverter* acquire(int controller, MidiOutputRouter* router);
    // One reference less; the last one deletes the converter (outside the
    // lock: it waits for deliveries in progress on the hub, which must not
    // wait for the zone). Factories' threads.
    void release(int controller);
    // The converter of a controller, or null; counts no reference. Any
    // thread.
    OscMidiConverter* find(int controller) const;
    // Gives every converter the router. Message or OSC thread.
    void setMidiOutputRouter(MidiOutputRouter* router);
    // Calls fn(converter or null) under the table's lock, so the converter
    // stays while fn sends through it. Any thread, allocates nothing.
    template <class Fn> void withConverter(int controller, Fn&& fn) const {
        const juce::ScopedLock sl(lock_);
        fn(findLocked(controller));
    }
    // Deletes every converter (outside the lock). Message thread.
    void clear();

private:
    OscMidiConverter* findLocked(int controller) const;

    PianoKeyboard& keyboard_;
    MappingZone& zone_;
    mutable juce::CriticalSection lock_;
    std::map<int, std::unique_ptr<OscMidiConverter>> converters_; // guarded by lock_
    std::map<int, int> references_;                               // guarded by lock_
};
