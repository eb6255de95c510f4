#pragma once

#include "midi/MpeLayoutArbiter.h"
#include "midi/ports/MidiInputHandler.h"

#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class PianoKeyboard;
class MidiPorts;
class MidiInputPort;
class MidiOutputRouter;
class MidiKeyboardSegment;
class OscMessage;

// Receives the keyboard's MIDI from one primary and any number of auxiliary
// input ports and hands every message to the zones that accept it. Owns the
// zones: creates and deletes them, saves and loads them as the
// "KeyboardSegments" preset element, and forwards control commands to a zone
// by index. Optionally appends every incoming message to a binary MIDI log.
//
// Threads and locks: messages arrive on a MIDI input thread and are routed
// with the hub's keyDataLock and then the zones lock held. Port and zone
// management run on the message thread (control commands also on the OSC
// thread); every zone operation takes keyDataLock before the zones lock, in
// the same order as the routing, because zones take keyDataLock themselves.
// The log file is guarded by its own lock, so no record is written while the
// file is opened or closed.
class MidiInputController : public MidiInputHandler, public MpeLayoutArbiter {
public:
    MidiInputController(PianoKeyboard& keyboard, MidiPorts& ports);
    // Closes the log and every input, then deletes all zones.
    ~MidiInputController() override;
    MidiInputController(const MidiInputController&) = delete;
    MidiInputController& operator=(const MidiInputController&) = delete;

    // --- Ports (message thread) --------------------------------------------
    std::vector<std::pair<int, std::string>> availableMidiDevices();
    // "" when the index is out of range.
    std::string deviceName(int index);
    // The first device with this name, -1 when none.
    int deviceIndex(const std::string& name);
    // Opens the input as primary or auxiliary. False for a negative index, an
    // auxiliary request for a port already open, or a port that cannot be
    // opened. A port open as auxiliary can be made primary without being
    // reopened; a previous primary port is closed first.
    bool enablePort(int index, bool primary);
    // Closing an input sends the note-offs of the notes it still holds.
    void disablePort(int index);
    void disableAllPorts(bool keepPrimary);
    // The open ports other than the primary, ascending.
    std::vector<int> auxiliaryPorts() const;
    int primaryPort() const { return primaryPort_.load(); }

    // --- Zones (message or OSC thread) -------------------------------------
    // A new zone with the router and output port number, note range 12-127 and
    // all 16 input channels.
    MidiKeyboardSegment* addSegment(int outputPortNumber);
    bool removeSegment(int index);
    bool removeSegment(MidiKeyboardSegment* zone);
    void removeAllSegments();
    int segmentCount() const;
    // Null when the index is out of range.
    MidiKeyboardSegment* segment(int index) const;
    // Moves on every change of the zones list.
    int segmentsChangeCounter() const { return segmentsChangeCounter_.load(); }

    // Element "KeyboardSegments" with one "Segment" child per zone.
    std::unique_ptr<juce::XmlElement> segmentsXml() const;
    // Replaces all zones with those of the element. When a zone fails to
    // load, every zone created so far is deleted and the result is false.
    bool loadSegmentsFromXml(const juce::XmlElement& element);

    // The zone's reply to a control command (caller owns it), or null when the
    // index is out of range or the zone does not answer.
    OscMessage* segmentControlMessage(int index, const char* path, const char* types, int numValues,
                                      lo_arg** values, lo_message message);

    // Sends the note-offs of the notes the zones sound under a zone number,
    // before its output changes. Message or OSC thread.
    void releaseNotesOnOutput(int outputPortNumber);

    // Places an MPE zone beside the other MPE zones on the output device:
    // the lower layout unless another holds it, at most two zones, and no
    // shared channel. Message or OSC thread (keyDataLock held).
    bool placeMpeZone(const MidiKeyboardSegment& zone, int outputDevice, int members,
                      bool& upper) const override;
    // The zone with the zone number, or null. keyDataLock held (message or
    // OSC thread).
    MidiKeyboardSegment* segmentWithNumber(int outputPortNumber) const;
    // Stores the router and gives it to every zone.
    void setMidiOutputRouter(MidiOutputRouter* router);
    MidiOutputRouter* midiOutputRouter() const { return router_.load(); }

    // --- Logging (message thread) ------------------------------------------
    // The full path of the log and the system's reason.
    using LogWriteFailureHandler =
        std::function<void(const std::string& path, const std::string& reason)>;
    // Opens (creates or truncates) directory/fileName for the MIDI log.
    // Failure to open is silent: records are then lost. A log that stops
    // being written (a full disk) is reported to onWriteFailure once, on the
    // thread that found it (the MIDI input thread, or the closer's), with the
    // log lock held; the file takes no records after that.
    void createLogFile(const std::string& fileName, const std::string& directory,
                       LogWriteFailureHandler onWriteFailure = {});
    void closeLogFile();
    bool logFileCreated() const;
    void setLogging(bool logging) { logging_.store(logging); }
    bool isLogging() const { return logging_.load(); }

    // Logs and routes one message. MIDI input thread.
    void handleIncomingMidiMessage(MidiInputPort* source,
                                   const juce::MidiMessage& message) override;

private:
    // Ends the notes a port played, once it has stopped.
    void releaseNotesFrom(const MidiInputPort* port);
    void writeLogRecord(const juce::MidiMessage& message);
    // Drops the log after a failed write and reports it. logLock_ held.
    void logWriteFailed();
    void deleteZones(std::vector<MidiKeyboardSegment*>& zones);

    PianoKeyboard& keyboard_;
    MidiPorts& ports_;
    std::atomic<MidiOutputRouter*> router_{nullptr};

    std::map<int, std::unique_ptr<MidiInputPort>> openPorts_; // message thread only
    std::atomic<int> primaryPort_{-1};

    mutable juce::CriticalSection zonesLock_;
    std::vector<MidiKeyboardSegment*> zones_; // owned; guarded by zonesLock_
    std::atomic<int> segmentsChangeCounter_{0};

    mutable juce::CriticalSection logLock_;
    std::unique_ptr<juce::FileOutputStream> log_; // guarded by logLock_
    std::string logPath_;                         // guarded by logLock_
    LogWriteFailureHandler onLogWriteFailure_;    // guarded by logLock_
    std::atomic<bool> logging_{false};
};
