#pragma once

#include "core/Timestamp.h"
#include "mappings/MappingFactorySplitter.h"
#include "mappings/MappingTypeRegistry.h"
#include "mappings/MappingZone.h"
#include "midi/MidiBytes.h"
#include "midi/ZoneConverters.h"
#include "midi/ZoneModes.h"
#include "midi/ZoneMpeLayout.h"
#include "midi/ZoneSettings.h"
#include "midi/ZoneSoundingNotes.h"
#include "midi/ZoneVoiceAllocator.h"
#include "osc/OscHandler.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PianoKeyboard;
class MidiOutputRouter;
class MidiInputPort;
class MappingFactory;
class OscMidiConverter;
class OscMessage;
class MpeLayoutArbiter;

// A keyboard zone: a note range of the keyboard with its own MIDI treatment
// and its own mappings. The MIDI input controller hands it the keyboard's
// messages that fall in its range and input channels; the zone turns them
// into MIDI for its output (through the router, under its zone number) in one
// of five modes: off, passthrough, monophonic, polyphonic (one output
// channel per sounding note) or MPE (polyphonic on the member channels of an
// MPE zone, announced to the synthesizer, with the keyboard's own controllers
// on the manager channel). It tells the keys of note onsets and releases,
// owns the zone's mapping factories and the OSC-to-MIDI converters they share,
// answers OSC control commands and saves itself as a "Segment" preset element.
// Its voice allocation, the notes it sounds, its preset element and its
// control commands live in ZoneVoiceAllocator, ZoneSoundingNotes, ZonePreset
// and ZoneOscCommands, which work on its state under its locks.
//
// "Zone", "segment" and "output port" name the same thing: the class and the
// controller's segment calls keep the older word, and the zone's number (the
// router's key for its output, "/sonatiles/mapping/segment<n>/...") is its
// outputPort(). New code says "zone".
//
// Threads and locks:
// - The MIDI handler runs on the MIDI input thread with the hub's keyDataLock
//   and the input controller's zones lock held; standalone notes arrive on the
//   sensor thread, which holds keyDataLock. The handler takes keyDataLock
//   itself as well (re-entrant), so it may also be driven directly.
// - Setters that change the allocation tables (mode, polyphony) and preset
//   loading take keyDataLock, so they never overlap message handling.
// - The factory list is guarded by factoriesLock_ (message and OSC threads);
//   the splitter guards its own copy against the key threads.
// - The converter table is guarded by its own lock (ZoneConverters); the MIDI thread looks
//   converters up under it when it retransmits a controller.
// - The notes mappings play themselves are guarded by the sounding notes'
//   mappingNotesLock_, a leaf: only the router's lock is taken under it.
// Lock order: keyDataLock -> zones lock -> factoriesLock_ -> the converters' lock
// -> a converter's lock -> the router's lock; keyDataLock ->
// mappingNotesLock_ -> the router's lock.
class MidiKeyboardSegment : public OscHandler, public MappingZone, public ZoneModes {
public:
    // How a stored keyboard controller is retransmitted.
    enum RetransmitMode {
        RetransmitOwnChannel = 0,
        RetransmitAllChannels = 1,
        RetransmitManagerChannel = 2,
        RetransmitNone = 3
    };

    // kPitchWheel, kChannelPressure, kPolyAftertouch and kNumControllers come
    // from MappingZone.
    static constexpr int kNumMappingTypes = MappingTypeRegistry::kNumTypes;
    static constexpr float kDefaultPitchWheelRange = 2.0f;

    // Registers the zone's splitter with the hub; subscribes nothing yet.
    // Message thread.
    explicit MidiKeyboardSegment(PianoKeyboard& keyboard);
    // Sends a note-off for every note the zone still sounds at its output,
    // then removes all mapping factories, unregisters from the hub and
    // releases the converters. Message thread.
    ~MidiKeyboardSegment() override;
    MidiKeyboardSegment(const MidiKeyboardSegment&) = delete;
    MidiKeyboardSegment& operator=(const MidiKeyboardSegment&) = delete;

    PianoKeyboard& keyboard() const { return keyboard_; }

    // --- Note range ---------------------------------------------------------
    int noteMin() const final { return noteMin_.load(std::memory_order_relaxed); }
    int noteMax() const final { return noteMax_.load(std::memory_order_relaxed); }
    // Ignored when highest < lowest; otherwise each is clamped to 0-127.
    // Message or OSC thread.
    void setNoteRange(int lowest, int highest);
    // One end of the range alone, clamped to 0-127 (a preset's keys).
    // Message or OSC thread.
    void setNoteMin(int note);
    void setNoteMax(int note);
    // respondsToNote(note), any thread: see MappingZone.

    // --- Settings (message or OSC thread; read from any thread) ------------
    // Also gives the router to the zone's converters.
    void setMidiOutputRouter(MidiOutputRouter* router);
    MidiOutputRouter* midiOutputRouter() const { return router_.load(); }

    // The zone number: the router's key for this zone's output.
    void setOutputPort(int port) { storeSetting(outputPort_, port); }
    int outputPort() const final { return outputPort_.load(std::memory_order_relaxed); }

    int mode() const { return mode_.load(std::memory_order_relaxed); }
    // The one way to set the mode by number (a preset, a table write): one
    // of the setModeX below, Off for a number that names no mode. False when
    // MPE is refused (see setModeMpe).
    bool setMode(int mode);
    // What choosing a mode in a window or by command does: setMode, and
    // for MPE the default mappings as well (addMpeDefaultMappings). False,
    // with nothing changed, when MPE is refused.
    bool selectMode(int mode);
    void setModeOff();
    void setModePassThrough();
    void setModeMonophonic();
    void setModePolyphonic();
    // An MPE zone with clamp(polyphony, 1, 15) member channels, lower unless
    // another MPE zone on the same output device holds the lower layout. The
    // configuration message and the pitch bend ranges go out (also when the
    // zone was an MPE zone already), and a pitch wheel range still at the
    // ordinary default of 2 becomes 48. False, with nothing changed and a
    // line on standard output, when the zone would overlap the MPE zones on
    // its output. Leaving the mode (any other setModeX) sends the
    // configuration message with 0 members and puts a range set to 48 this
    // way back to 2.
    bool setModeMpe();
    // What choosing MPE gives a zone that lacks them: a control mapping from
    // the Y position to controller 74 (timbre) and one from the contact area
    // to channel pressure, unless a mapping of the zone drives that
    // controller already. Message or OSC thread.
    void addMpeDefaultMappings();
    // The zone's MPE layout (while in MPE mode).
    bool mpeUpperZone() const { return mpeUpper_.load(); }
    ZoneMpeLayout mpeLayout() const;
    // The MIDI input controller that places MPE zones beside each other
    // (none: every MPE zone is a lower zone). Message thread.
    void setMpeLayoutArbiter(const MpeLayoutArbiter* arbiter) { arbiter_.store(arbiter); }
    // Whether an MPE zone with this many members fits on an output device
    // (-1: none), beside the other zones there. Any mode; message thread.
    bool mpeZoneFits(int outputDevice, int members) const;
    // The zone's output has just opened: an MPE zone takes its place beside
    // the MPE zones on that device and announces itself. False when it does
    // not fit there: it then turns off, with a line on standard output.
    // Message or OSC thread.
    bool outputOpened();
    // The zone's output is about to close or change: an MPE zone says it
    // ends, with the configuration message of 0 members. Message or OSC
    // thread.
    void outputClosing();

    // Bit n set: MIDI channel n + 1 is accepted.
    void setChannelMask(int mask) { storeSetting(channelMask_, mask); }
    int channelMask() const { return channelMask_.load(std::memory_order_relaxed); }

    // First output channel (clamped to 0-15) of polyphonic allocation; takes
    // effect when the channel set is next rebuilt.
    void setOutputChannelLowest(int channel);
    int outputChannelLowest() const { return outputChannelLowest_.load(std::memory_order_relaxed); }
    // The output channels lowest (0-15) to lowest + voices - 1 at once, under
    // keyDataLock: setOutputChannelLowest, then setPolyphony. When the
    // polyphony is refused (an MPE zone that would overlap another) the
    // lowest channel is put back and the result is false. Message or OSC
    // thread.
    bool setOutputChannels(int lowest, int voices);

    // Semitones added to every note number sent (clamped to -48..48).
    void setOutputTransposition(int semitones);
    int outputTransposition() const final {
        return outputTransposition_.load(std::memory_order_relaxed);
    }

    void setDamperPedalEnabled(bool enabled) { storeSetting(damperPedalEnabled_, enabled); }
    bool damperPedalEnabled() const { return damperPedalEnabled_.load(); }

    // Switching a pass flag off resets the stored values it covers.
    void setUsesKeyboardChannelPressure(bool use);
    bool usesKeyboardChannelPressure() const { return passChannelPressure_.load(); }
    void setUsesKeyboardPitchWheel(bool use);
    bool usesKeyboardPitchWheel() const { return passPitchWheel_.load(); }
    void setUsesKeyboardModWheel(bool use);
    bool usesKeyboardModWheel() const { return passModWheel_.load(); }
    void setUsesKeyboardMidiControllers(bool use);
    bool usesKeyboardMidiControllers() const { return passMidiControllers_.load(); }

    // Semitones, clamped to 0-48.
    void setPitchWheelRange(float semitones);
    float pitchWheelRange() const final { return pitchWheelRange_.load(std::memory_order_relaxed); }
    // Sends the pitch-bend-sensitivity registered parameter on every output
    // channel in polyphonic mode, on the member channels (and 2 semitones on
    // the manager channel) in MPE mode, else on the lowest output channel
    // only.
    void sendPitchWheelRange();

    // Clamps to 1-16 and rebuilds the channel set; an MPE zone announces its
    // new member count. False, with nothing changed, when an MPE zone with
    // the new count would overlap another on its output.
    bool setPolyphony(int voices);
    int polyphony() const { return maxPolyphony_.load(std::memory_order_relaxed); }

    void setVoiceStealingEnabled(bool enabled) { storeSetting(voiceStealing_, enabled); }
    bool voiceStealingEnabled() const { return voiceStealing_.load(); }

    // Notes come from touches ("/sonatiles/on" and "/sonatiles/off").
    void enableStandaloneMode();
    void disableStandaloneMode();
    bool isStandalone() const { return standalone_.load(); }

    // The stored keyboard value of a controller 0-130 (0 outside).
    int controllerValue(int index) const final;
    // False in MPE mode, where the keyboard's controllers go once on the
    // manager channel. Any thread.
    bool addsKeyboardValuesToNotes() const final { return mode() != ModeMpe; }
    // The retransmission mode of a controller 0-130 (RetransmitNone outside).
    int retransmissionMode(int index) const;

    // --- Polyphonic allocation (read under keyDataLock) --------------------
    // The output channel of a note, -1 when it has none.
    int channelForNote(int noteNumber) const;
    std::vector<int> freeChannels() const;
    std::vector<int> damperHeldNotes() const;
    // The time of the note's last note-on, 0 when the note is not held.
    Timestamp noteOnTime(int noteNumber) const;

    // An MPE zone's channel is about to get a new note: it gets neutral pitch
    // bend, controller 74 and channel pressure (centre, 64 and 0) unless a
    // mapping of the zone drives that controller, whose converter resets it.
    // Nothing in other modes. keyDataLock held.
    void prepareNoteChannel(int channel);

    // --- MIDI ---------------------------------------------------------------
    // Every message the input controller routes to this zone. MIDI input
    // thread (or the sensor thread in standalone mode).
    void handleMidiMessage(MidiInputPort* source, const juce::MidiMessage& message);
    // How many notes sound at the zone's output: note-ons the zone sent with
    // no note-off since, counted by output channel and played note. Any
    // thread (the count is read entry by entry, so it may be one note behind
    // a note sent at the same moment).
    int soundingNoteCount() const;
    // Whether a note-off for this keyboard note (0-127) on this keyboard
    // channel (0-15) still has something to end here: a note the zone sounds
    // for it, or an output channel it holds for it. The input controller
    // hands such note-offs to the zone even when its range or channel mask no
    // longer covers them. keyDataLock held.
    bool holdsNote(int note, int inputChannel) const;
    // Each sends a note-off for the notes still sounding at the output (as
    // they were sent: output port, channel and note number) and forgets them:
    // every note; those sent under a zone number; those a MIDI input started.
    // Called before a change would leave notes without their note-offs.
    // Take keyDataLock; message or OSC thread.
    void releaseSoundingNotes();
    void releaseNotesOnPort(int port);
    void releaseNotesFrom(const MidiInputPort* source);

    // --- Notes that mappings play ----------------------------------------
    // A mapping's notes of its own (a trigger's other note, a release burst)
    // go out through these, so that the changes that end the zone's notes end
    // them too, and each ends exactly once, as it was sent. They are kept
    // apart from the keys' notes and known by output channel (0-15) and note
    // number as sent; a note struck again sounds again and still ends once.
    // startMappingNote sends a note-on under the current zone number;
    // endMappingNote sends the note-off (or, asNoteOn, a note-on of velocity
    // 0) where the note went, and nothing for a note that no longer sounds.
    // Any thread; they take only mappingNotesLock_ and the router's lock.
    void startMappingNote(int channel, int note, int velocity) final;
    void endMappingNote(int channel, int note, bool asNoteOn) final;
    // A mapping strikes the key's own sounding note again: a note-on of the
    // velocity (0 ends the note) goes out as the key's note was sent, on its
    // output channel (0-15), where it went. Nothing is sent when the zone
    // no longer sounds the note (a change ended it), since nothing would end
    // it. Takes keyDataLock; sensor, MIDI or mapping scheduler thread.
    void restrikeKeyNote(int channel, int note, int velocity) final;

    // --- Converters (factories' threads) ----------------------------------
    // The zone's converter for a controller, created on first use and shared
    // by reference count.
    OscMidiConverter* acquireConverter(int controller) final;
    void releaseConverter(int controller) final;
    // The converter for a controller, or null; does not count a reference.
    OscMidiConverter* converter(int controller) const;

    // --- Mapping factories (message or OSC thread) -------------------------
    // Display name of a mapping type 0-6, "" otherwise.
    static std::string mappingTypeName(int typeIndex);
    // The preset "type" attribute of a mapping type 0-6, "" otherwise.
    static std::string mappingTypePresetName(int typeIndex);
    // The type index of a preset "type" attribute, -1 when unknown.
    static int mappingTypeIndex(const std::string& presetName);

    // A new factory of the type (constructed with the hub and this zone), or
    // null for an index outside 0-6. The caller owns it until it is added.
    MappingFactory* createMappingFactory(int typeIndex);
    // Takes ownership and appends the factory (ignored if listed already);
    // with autoName it is named after its type, avoiding the names in use.
    void addMappingFactory(MappingFactory* factory, bool autoName);
    // Deletes a listed factory; the change counter moves in every case.
    void removeMappingFactory(MappingFactory* factory);
    void removeAllMappingFactories();
    int indexOfMappingFactory(MappingFactory* factory) const;
    std::vector<MappingFactory*> mappingFactories() const;
    // Changes whenever the set of factories changes. The values come from one
    // sequence shared by every zone of the process, so a zone made later (by
    // clearing the zones or loading a preset) never shows a value an older
    // zone showed, and a window that remembers one cannot take the new
    // zone's factories for the old ones. Any thread.
    int factoriesChangeCounter() const { return factoriesChangeCounter_.load(); }
    MappingFactorySplitter& splitter() { return splitter_; }

    // --- The settings table --------------------------------------------------
    // Every setting of the zone, in preset order (ZoneSettings): the zone's
    // preset, its one-argument commands and the windows read and write them
    // through it. settingValue is NaN and setSetting Refused for an index out
    // of range. Message or OSC thread (settingValue: any thread).
    static const std::vector<ZoneSetting>& settings() { return ZoneSettings::table(); }
    static int settingIndex(const std::string& key) { return ZoneSettings::indexOf(key); }
    double settingValue(int index) { return ZoneSettings::value(*this, index); }
    SettingRule::Outcome setSetting(int index, double value) {
        return ZoneSettings::write(*this, index, value);
    }
    // Moves whenever a setting of the zone, its MPE layout, its standalone
    // mode or its list of factories changes; a write that stores the value
    // held already leaves it. A window skips a zone whose counter has not
    // moved since it last looked. Any thread.
    int changeCounter() const { return changeCounter_.load(); }
    // Tells this zone object from every other one made in this run, also
    // from a zone that had its number before. Any thread.
    std::uint64_t identity() const { return identity_; }

    // --- Presets and commands ----------------------------------------------
    // The "Segment" element. Message thread.
    std::unique_ptr<juce::XmlElement> getPreset();
    // Restores from a "Segment" element; false when a key or a factory fails
    // (the settings read before the failure stay applied). Message thread.
    bool loadPreset(const juce::XmlElement& element);

    // OSC control commands. Returns the reply (the caller owns it) or null
    // when the command is not answered. OSC or message thread.
    OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
                                     lo_arg** values, lo_message message);

    // "/midi/noteon" in polyphonic mode, for a note the zone allocated and
    // told its key of (the key announces it while the zone holds keyDataLock);
    // "/sonatiles/on" and "/sonatiles/off" in standalone mode, for a note in
    // range; "/sonatiles/off" also for a note the zone still holds (see
    // holdsNote) outside it. Sender's thread: the touches come from the
    // sensor thread or the OSC receiver's (the emulator), under keyDataLock.
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

protected:
    // Builds the factory of a mapping type 0-6 through the mapping-type
    // registry; a test zone may build stand-ins instead.
    virtual MappingFactory* makeMappingFactory(int typeIndex);

private:
    friend class ZonePreset;
    friend class ZoneOscCommands;
    friend class ZoneMidiHandler;
    friend class ZoneFactoryList;

    // Stores a setting's value; a new value moves the change counter.
    template <class T, class V> void storeSetting(std::atomic<T>& member, V value) {
        if (member.exchange(static_cast<T>(value)) != static_cast<T>(value))
            changeCounter_.fetch_add(1);
    }
    void setAllRetransmissionModes(int retransmitMode);
    // Whether the mode gives each note a channel of its own.
    bool allocatesChannels() const;
    // Before another mode is set: an MPE zone announces its end. keyDataLock
    // held.
    void leaveMpeMode();
    // Where the zone can lie as an MPE zone with that many members on its
    // current output. keyDataLock held.
    bool placeMpe(int members, bool& upper) const;
    // Whether the zone, if it is an MPE zone, keeps its layout with that
    // polyphony (its members limited to 1-15). keyDataLock held.
    bool mpeMembersFit(int voices) const;
    void announceMpe();
    void rebuildChannelSet();
    void resetAllocation();
    int outputChannelCount() const;

    // Sends the note-offs of the sounding notes that match (anyPort: under
    // every zone number; a null source: from every input) and forgets them.
    // Takes keyDataLock.
    void releaseMatching(bool anyPort, int port, const void* source);
    // The source of the notes touches play in standalone mode.
    static const char kStandaloneSource;

    PianoKeyboard& keyboard_;
    std::atomic<MidiOutputRouter*> router_{nullptr};

    std::atomic<int> outputPort_{0};
    std::atomic<int> mode_{ModeOff};
    std::atomic<int> channelMask_{0};
    std::atomic<int> noteMin_{0};
    std::atomic<int> noteMax_{127};
    std::atomic<int> outputChannelLowest_{0};
    std::atomic<int> outputTransposition_{0};
    std::atomic<bool> damperPedalEnabled_{true};
    std::atomic<bool> standalone_{false};
    std::atomic<bool> passChannelPressure_{false};
    std::atomic<bool> passPitchWheel_{false};
    std::atomic<bool> passModWheel_{false};
    std::atomic<bool> passMidiControllers_{false};
    std::atomic<float> pitchWheelRange_{kDefaultPitchWheelRange};
    std::atomic<int> maxPolyphony_{0};
    std::atomic<bool> voiceStealing_{false};
    std::atomic<bool> mpeUpper_{false};
    // Whether entering MPE mode set the pitch wheel range to 48.
    bool mpeRangeDefaulted_ = false; // keyDataLock held
    std::atomic<const MpeLayoutArbiter*> arbiter_{nullptr};

    // Written on the MIDI thread, read by converters on other threads.
    std::array<std::atomic<int>, kNumControllers> controllerValues_;

    // Guarded by keyDataLock.
    std::array<int, kNumControllers> retransmissionModes_;
    // Every note-on and note-off the zone itself sends goes through notes_,
    // so that each note-off goes out as its note-on did.
    ZoneSoundingNotes notes_;
    ZoneVoiceAllocator voices_;

    // The input of the message being handled. keyDataLock held.
    const void* currentSource_ = nullptr;

    mutable juce::CriticalSection factoriesLock_;
    std::vector<MappingFactory*> factories_; // owned; guarded by factoriesLock_
    MappingFactorySplitter splitter_;
    static int nextFactoriesChange();
    std::atomic<int> factoriesChangeCounter_{nextFactoriesChange()};
    // A new factories value is a change of the zone as well.
    void factoriesChanged();
    std::atomic<int> changeCounter_{0};
    static std::uint64_t nextIdentity();
    const std::uint64_t identity_{nextIdentity()};

    ZoneConverters converters_{keyboard_, *this};
};
