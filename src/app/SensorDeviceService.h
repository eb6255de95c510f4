#pragma once

#include "app/StatusMessage.h"
#include "osc/OscHandler.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class ApplicationPreferences;
class KeyboardDisplay;
class PianoKeyboard;
class SonatileDevice;
class SonatileOscEmulator;

// The sensor device: its port, its identification, its lowest note (with the
// emulator's and the display's), the lowest-octave detection and the device
// problem the windows show ("Failed to open", "Device not recognized",
// "Failed to start").
//
// Threads: message thread, except the getters marked "any thread" and
// handleMessage. The detection's result is stored in the preferences on the
// message thread, through the poster given at construction.
class SensorDeviceService : public OscHandler {
public:
    static constexpr int kStatusAttempts = 10;
    static constexpr const char* kFailedToOpen = "Failed to open";
    static constexpr const char* kDeviceNotRecognized = "Device not recognized";
    static constexpr const char* kFailedToStart = "Failed to start";

    // Whether a device opened is the user's, remembered for the next start
    // ("SonatilesDevice"), or a stand-in such as the demo's simulator, whose
    // pseudo-terminal path means nothing once this run ends (stored, it would
    // make a later start open whatever terminal then has that number).
    enum class DevicePath { Remember, StandIn };
    // Runs a function on the message thread (at once when called there).
    using Post = std::function<void(std::function<void()>)>;

    // Subscribes to nothing until the detection starts; the hub dispatches
    // to it. Every reference must outlive this object. Message thread.
    SensorDeviceService(PianoKeyboard& keyboard, SonatileDevice& device,
                        SonatileOscEmulator& emulator, KeyboardDisplay& display,
                        ApplicationPreferences& values, Post post);
    // Leaves the hub. Message thread.
    ~SensorDeviceService() override;
    SensorDeviceService(const SensorDeviceService&) = delete;
    SensorDeviceService& operator=(const SensorDeviceService&) = delete;

    // The serial ports a device may be on (SerialPort::listCandidatePorts);
    // each is a path open accepts as it is.
    std::vector<std::string> listDevices() const;
    // Opens the port; on success stores "SonatilesDevice" unless the device
    // is a stand-in.
    bool open(const std::string& path, DevicePath kind);
    // Up to kStatusAttempts status queries; once the device answers, the
    // display is sized to its keys. The port stays open either way.
    bool identify();
    // Stops scanning with the stop command and closes the port, if open.
    void close();
    // Any thread.
    bool running() const;

    // The device problem: occurred and message any thread.
    const StatusMessage& status() const { return status_; }
    // Reports the problem and returns false, for the failing step's return.
    bool fail(const char* message);
    void clearStatus() { status_.clear(); }

    // Clears the drawn touches and sets the emulator's and the device's
    // lowest note; stores "SonatilesLowestMIDINote".
    void setLowestMidiNote(int note);
    // Any thread.
    int lowestMidiNote() const;
    // Lowest-octave detection: the next note played while exactly one
    // touched key of its pitch class is found shifts the device's notes so
    // that the touched key becomes the one that sounded.
    void startOctaveAutodetect();
    void stopOctaveAutodetect();
    // Any thread.
    bool octaveAutodetectActive() const { return octaveAutodetectActive_.load(); }
    // Ends the detection at once, the hub's subscriptions with it; for the
    // controller's destruction.
    void shutDown();

    // A stored lowest note in 0-127 is applied.
    void applyPreferences();
    // The stored device path when it names something that can be opened (an
    // absolute path that exists and is not a folder), else "".
    std::string storedDevicePath() const;

    // "/midi/noteon" during lowest-octave detection. Whichever thread the hub
    // dispatches the key's note-on on (MIDI input or sensor thread).
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

private:
    // stopOctaveAutodetect without the thread check: the detection ends
    // itself on the MIDI or sensor thread.
    void endOctaveAutodetect();

    PianoKeyboard& keyboard_;
    SonatileDevice& device_;
    SonatileOscEmulator& emulator_;
    KeyboardDisplay& display_;
    ApplicationPreferences& values_;
    const Post post_;
    StatusMessage status_;
    std::atomic<bool> octaveAutodetectActive_{false};
};
