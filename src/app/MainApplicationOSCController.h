#pragma once

#include "osc/OscHandler.h"

#include <lo/lo.h>

#include <string>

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
// Owned by the application controller, which creates it last and deletes it
// first; both references must outlive it.
class MainApplicationOSCController : public OscHandler {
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
    static constexpr int kMaxZones = 8;

    // Subscribes to "/control*" on the receiver. Message thread.
    MainApplicationOSCController(MainApplicationController& controller, OscUdpReceiver& receiver);
    ~MainApplicationOSCController() override = default;

    // A control command. UDP receiver's server thread; calls the controller
    // directly.
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

private:
    bool handleZoneCommand(const std::string& rest, const char* types, int numValues,
                           lo_arg** values);
    void sendResult(int code);
    // Sends a listing: the count, then the entries as built by the caller.
    void sendMessage(const char* path, lo_message message);

    MainApplicationController& controller_;
    OscUdpReceiver& receiver_;
};
