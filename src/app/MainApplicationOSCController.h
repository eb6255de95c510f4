#pragma once

#include "app/ZoneService.h"
#include "osc/OscHandler.h"

#include <juce_events/juce_events.h>
#include <lo/lo.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class MainApplicationController;
class OscUdpReceiver;
class OscMessage;

// Lets another program drive the application over OSC: presets, the sensor
// device and its lowest octave, MIDI ports, adding and deleting zones,
// zone-level commands, data recording ("/control/log-start" answers 0, or 1
// when a log file could not be opened, the others still recording;
// "/control/log-stop" answers 0, or 1 when nothing was recording;
// "/control/log-status") and a status report. Commands arrive through the UDP receiver, which
// strips the "/sonatiles" prefix, so a client sends "/sonatiles/control/preset-load" and this
// handler sees "/control/preset-load". Replies ("/sonatiles/control/ result" with 0 for success or
// 1 for failure, and the listings) go out through the controller's OSC sender to every destination,
// and only while OSC output is on; the commands act either way.
//
// A command reads only its first argument and checks only its first type tag.
// A command with a wrong or missing argument, and any path not listed, is
// ignored without a reply unless its entry names a failure result.
//
// Threads: the receiver's server thread only recognises a command (path and
// first type tag), copies it with its arguments and queues it; the message
// thread runs the queued commands in the order they arrived, each reply going
// out after its command has run; a long queue is run kCommandsPerTurn at a
// time, so that the windows stay responsive. The server thread never waits
// for the message thread. At most kMaxPendingCommands wait at a time: a command
// beyond that is dropped without a reply, with one line on standard error
// per flood. Commands still queued when this object goes are dropped.
//
// Owned by the application controller, which creates it last and deletes it
// first (on the message thread, after reception has stopped); both references
// must outlive it.
class MainApplicationOSCController : public OscHandler, private juce::AsyncUpdater {
public:
    static constexpr const char* kSubscription = "/control*";
    static constexpr const char* kResultPath = "/sonatiles/control/result";
    static constexpr const char* kSensorListPath = "/sonatiles/control/sn-list-devices/result";
    static constexpr const char* kMidiInListPath = "/list-midi-in/result";
    static constexpr const char* kMidiOutListPath = "/list-midi-out/result";
    static constexpr const char* kSegmentReplyPrefix = "/sonatiles/control/segment";
    // The reply to "/control/status": the controller's status report as pairs
    // of a name (s) and a count (h, 64-bit), in the report's order.
    static constexpr const char* kStatusPath = "/sonatiles/control/status";
    // The reply to "/control/log-status": i 1 while recording, else 0; then s
    // the logging problem last reported ("" when there is none).
    static constexpr const char* kLogStatusPath = "/sonatiles/control/log-status/result";
    // The reply to "/control/app-status": the state the windows' menus show,
    // as pairs of a name (s) and a value (h): "deviceListGeneration" (goes
    // up with each rescan), "experimentalMappings" and "logging" (1 or 0).
    static constexpr const char* kAppStatusPath = "/sonatiles/control/app-status";
    // The zone limit is the zone service's: "/control/add-segment" answers 1
    // there.
    static constexpr int kMaxZones = ZoneService::kMaxZones;
    static constexpr std::size_t kMaxPendingCommands = 1024;
    // Commands run in one turn of the message loop before it goes on with
    // other work.
    static constexpr int kCommandsPerTurn = 16;

    // Subscribes to "/control*" on the receiver. Message thread.
    MainApplicationOSCController(MainApplicationController& controller, OscUdpReceiver& receiver);
    // Drops the commands still queued. Message thread.
    ~MainApplicationOSCController() override;

    // A control command. UDP receiver's server thread (or any thread): true
    // when the path and first argument name a command, which is then queued
    // for the message thread; false for anything ignored without a reply.
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

    // Commands queued and not yet run. Any thread.
    std::size_t pendingCommands() const;

private:
    // The arguments a command runs with (a copy owned by its Command).
    struct Arguments {
        const char* types;
        int numValues;
        lo_arg** values;
    };
    // One row of the command table: the path, the first argument's type tag
    // ('\0': none needed), for 's' an optional prefix the text must begin
    // with, and what runs on the message thread.
    struct Entry {
        const char* path;
        char argument;
        const char* textPrefix;
        void (*run)(MainApplicationOSCController& self, const Arguments& arguments);
    };
    struct Command;

    static const std::vector<Entry>& commandTable();
    static const Entry* findEntry(const std::string& path, const char* types, int numValues,
                                  lo_arg** values);
    // Queues the command unless the queue is full. Any thread.
    bool post(std::unique_ptr<Command> command);
    // Message thread: runs the queued commands in order.
    void handleAsyncUpdate() override;
    void runZoneCommand(int index, const std::string& command, const Arguments& arguments);
    void sendResult(int code);
    // Sends a listing: the count, then the entries as built by the caller.
    void sendMessage(const char* path, lo_message message);
    // "/list-midi-in/result" or "/list-midi-out/result": the count, then each
    // device's id and name.
    void sendDeviceList(const char* path, const std::vector<std::pair<int, std::string>>& devices);

    MainApplicationController& controller_;
    OscUdpReceiver& receiver_;

    mutable std::mutex queueLock_; // leaf; held only to push or pop
    std::deque<std::unique_ptr<Command>> queue_;
    bool floodReported_ = false; // guarded by queueLock_
};
