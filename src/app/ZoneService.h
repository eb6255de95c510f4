#pragma once

#include "midi/ZoneModes.h"

#include <lo/lo.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class MappingFactory;
class MidiInputController;
class MidiKeyboardSegment;
class MidiPortsService;
class OscMessage;
class PianoKeyboard;

// The zones and their mapping factories, and the commands that change them.
// The windows and the OSC control commands call these same commands, which
// hold the rules: at most kMaxZones zones; a new zone's settings and stored
// output; MPE mode brings its default mappings; a zone's virtual output closes
// when the zone goes.
//
// A caller names a zone by its zone number (or, for the OSC commands, its
// list position) and a mapping factory by the zone's number and the factory's
// position in the zone's list (or its short name); it keeps no engine
// pointer. Every call looks them up again, so a zone or factory deleted
// meanwhile (by an OSC command or a preset load, which run on this thread
// too) makes the next call a no-op that fails. What a with... callback is
// given stays valid while it runs; the callback must not delete it.
//
// Threads: message thread; count and nextNumber any thread.
class ZoneService : public ZoneModes {
public:
    static constexpr int kMaxZones = 8;
    // The mapping types a zone can hold (addMappingFactory's typeIndex), as
    // MappingTypeRegistry numbers them, and their display names ("" for an
    // index outside). Any thread.
    static constexpr int kMappingTypes = 7;
    static std::string mappingTypeName(int typeIndex);

    // What a zone command did.
    enum class Result {
        Done,
        NoSuchZone,   // no zone has the number or position
        LimitReached, // kMaxZones zones already
        Refused,      // the zone refused the change (see the command)
    };

    struct ZoneSnapshot {
        int number = -1;
        int mode = 0; // MidiKeyboardSegment's mode: 0 off ... 3 polyphonic, 4 MPE
        int noteMin = 0;
        int noteMax = 0;
        int channelMask = 0;
        int outputChannelLowest = 0;
        int polyphony = 0;
        int outputTransposition = 0;
        float pitchWheelRange = 0.0f;
        int outputDevice = -1; // the output id of the number
        bool voiceStealing = false;
        bool usesKeyboardPitchWheel = false;
        bool usesKeyboardChannelPressure = false;
        bool usesKeyboardModWheel = false;
        bool usesKeyboardMidiControllers = false;
        bool damperPedal = false;
        bool standalone = false;
        bool mpeUpperZone = false; // in MPE mode: manager channel 16, else 1
        int factoryCount = 0;
        int factoriesChangeCounter = 0;
        // The zone's change counter when the snapshot was taken: a window
        // that holds a snapshot with the counter changeCounter() still gives
        // holds the zone's current settings.
        int changeCounter = 0;
    };
    struct MappingFactorySnapshot {
        int index = -1;
        std::string name; // the type's display name
        std::string shortName;
        int bypassState = 0;
        std::uint64_t changeCounter = 0; // the factory's, when taken
    };

    // Every reference must outlive this object.
    ZoneService(PianoKeyboard& keyboard, MidiInputController& input, MidiPortsService& ports);
    ZoneService(const ZoneService&) = delete;
    ZoneService& operator=(const ZoneService&) = delete;

    // A new passthrough zone (polyphony 8, no transposition, no voice
    // stealing, all channels, keyboard pitch wheel passed on) with the next
    // zone number, its stored MIDI output restored, standalone when the
    // program is. LimitReached with kMaxZones zones; number, when given,
    // receives the new zone's number.
    Result add(int* number = nullptr);
    // Deletes every zone, restarts the numbering at 0 and adds zone 0.
    void clear();
    // Deletes the zone with the number, or at the list position: its notes
    // end first, then its virtual output, if it has one, closes.
    Result remove(int zoneNumber);
    Result removeAt(int index);
    // Switches the zone's mode (MidiKeyboardSegment's 0 off ... 4 MPE; any
    // other value switches it off). MPE is Refused, the zone unchanged, where
    // its channels would overlap another MPE zone on the same output; taken,
    // it brings the MPE default mappings.
    Result setMode(int zoneNumber, int mode);
    // The same, as a window's mode list chooses it: through the zone's
    // selectMode, the one place MPE comes with its default mappings.
    Result selectMode(int zoneNumber, int mode) { return setMode(zoneNumber, mode); }
    // The zone's output channels lowest (0-15) to lowest + voices - 1,
    // through the zone's setOutputChannels (under the hub's lock): Refused,
    // the lowest channel put back, where an MPE zone would overlap another.
    Result setOutputChannels(int zoneNumber, int lowest, int voices);
    // Writes the zone's setting with the preset key (ZoneSettings) through
    // the table's limits. NoSuchZone when the zone or the key is unknown;
    // Refused when the limits refuse or drop the value. nearestInRange: a
    // finite value outside a limited setting's range stands at the nearer
    // end instead (what a window's field does with what is typed).
    Result setSetting(int zoneNumber, const std::string& key, double value,
                      bool nearestInRange = false);
    // The zone's note range (MidiKeyboardSegment::setNoteRange).
    Result setNoteRange(int zoneNumber, int lowest, int highest);
    // Calls the zone's sendPitchWheelRange (the RPN of its range).
    Result sendPitchWheelRange(int zoneNumber);

    // The first zone gets a vibrato and a pitch-bend mapping (the start-up
    // preset "__vib_pb__").
    void addVibratoPitchBendMappings();

    // Any thread.
    int count() const;
    int nextNumber() const { return nextNumber_.load(); }
    // The zone at a list position, null past its end. For the engine's own
    // callers: the pointer is valid until the next zone change.
    MidiKeyboardSegment* at(int index) const;
    // The zone with the number, null when there is none.
    MidiKeyboardSegment* zoneWithNumber(int zoneNumber) const;
    // The zone number at a list position, -1 past the end.
    int numberAt(int index) const;
    // The zone numbers in list (tab) order.
    std::vector<int> numbers() const;

    // Fills the snapshot from the zone's settings table (and the rest from
    // the zone); false, the snapshot untouched, when there is no such zone.
    bool snapshot(int zoneNumber, ZoneSnapshot& snapshot) const;
    // The zone's factories in list order; empty when the zone is gone.
    std::vector<MappingFactorySnapshot> mappingFactorySnapshots(int zoneNumber) const;
    // How many zone snapshots and factory snapshot lists were built so far:
    // a window's synchronise that found nothing changed built none.
    int snapshotBuilds() const { return snapshotBuilds_; }

    // What lets a window skip what has not changed, without a snapshot.
    // The zone's change counter (MidiKeyboardSegment::changeCounter), its
    // factory list's counter, a factory's counter; nullopt when the zone or
    // the factory is not there.
    std::optional<int> changeCounter(int zoneNumber) const;
    std::optional<int> factoriesChangeCounter(int zoneNumber) const;
    std::optional<std::uint64_t> factoryChangeCounter(int zoneNumber, int factoryIndex) const;
    // The number of factories in the zone's list, 0 when it is gone.
    int factoryCount(int zoneNumber) const;
    // Moves whenever a zone is added or deleted.
    int zonesChangeCounter() const;
    // Tells one zone from a later one that has the same number (after a
    // preset load or a clear): the same for as long as the zone lives, and
    // a value no earlier zone was given; 0 when there is no such zone. A
    // window keeps (number, generation) as the zone's handle.
    std::uint64_t generation(int zoneNumber) const;
    bool withZone(int zoneNumber, const std::function<void(MidiKeyboardSegment&)>& fn);
    bool withMappingFactory(int zoneNumber, int factoryIndex,
                            const std::function<void(MappingFactory&)>& fn);
    bool withMappingFactory(int zoneNumber, const std::string& shortName,
                            const std::function<void(MappingFactory&)>& fn);
    // A new factory of a mapping type (0-6) appended to the zone with an
    // automatic name: its position, -1 when the zone is gone or the type
    // cannot be built.
    int addMappingFactory(int zoneNumber, int typeIndex);
    bool removeMappingFactory(int zoneNumber, int factoryIndex);

    // A zone-level OSC command for the zone at a list position: the zone's
    // reply (the caller owns it), null when it answers nothing or there is
    // no such zone.
    OscMessage* controlMessage(int index, const char* path, const char* types, int numValues,
                               lo_arg** values);

private:
    // The factory at a position of the zone's list, null when there is none.
    MappingFactory* factoryAt(int zoneNumber, int factoryIndex) const;
    // The first zone number from nextNumber on that no zone uses.
    int freeNumber() const;
    Result remove(MidiKeyboardSegment* zone);

    mutable int snapshotBuilds_ = 0;

    PianoKeyboard& keyboard_;
    MidiInputController& input_;
    MidiPortsService& ports_;
    std::atomic<int> nextNumber_{0};
};
