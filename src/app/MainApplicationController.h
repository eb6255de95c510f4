#pragma once

#include "app/DataLogger.h"
#include "app/StatusText.h"

#include "app/AuxiliaryWindow.h"
#include "device/SonatileDevice.h"
#include "device/SonatileOscEmulator.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/MidiPorts.h"
#include "osc/OscHandler.h"
#include "osc/OscUdpReceiver.h"
#include "osc/OscUdpSender.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ApplicationPreferences;
class MainApplicationOSCController;
class MappingFactory;
class MidiKeyboardSegment;
class OscMessage;
class PreferencesFile;

// The one object that owns the whole engine: the keyboard hub, MIDI input and
// output, OSC sender and receiver, the sensor device and its OSC emulator, the
// keyboard display model and the preferences store. It wires them together
// when it is built and offers the operations the windows, the OSC control
// interface and the application call.
//
// Threads: every operation that reads or changes the set-up (sensor device,
// MIDI ports, zones and their mappings, OSC settings, presets, preferences,
// logging) runs on the message thread: the windows, menus and start-up call
// it there, and the OSC control commands are posted there by the control
// interface. Each such operation checks its thread (SONATILES_ASSERT_MESSAGE_
// THREAD, in debug and sanitizer builds). The getters marked "any thread"
// read atomics or leaf-locked texts and may be polled from anywhere. The
// sensor, MIDI, mapping and OSC threads never wait for the message thread:
// what they start here (the lowest-octave detection's result, window calls)
// is posted to it.
//
// Construction order: preferences store, OSC control interface slot, hub, MIDI
// device lists, MIDI input controller, MIDI output router, OSC sender, OSC
// receiver, sensor device, emulator, display; then zone 0, the stored
// preferences, the default OSC destination and the OSC control interface.
// Destruction first stops every source of work (OSC reception, the sensor
// device's scanning, MIDI input), deletes the zones and the control interface,
// then the members in reverse order; the preferences file is written last.
class MainApplicationController : public OscHandler {
public:
    // Where the user's preferences live unless a folder is given:
    // UserFolders::preferencesFolder() ($XDG_CONFIG_HOME/Sonatiles or
    // ~/.config/Sonatiles).
    static constexpr const char* kPreferencesName = "Sonatiles";
    static constexpr const char* kPreferencesSuffix = ".properties";
    static constexpr int kPreferencesSaveDelayMs = 3000;
    static constexpr int kMaxOscDestinationKeys = 16;
    static constexpr int kStatusAttempts = 10;
    static constexpr int kDefaultOscReceivePort = 8001;
    static constexpr const char* kDefaultOscHost = "127.0.0.1";
    static constexpr const char* kDefaultOscPort = "8000";
    static constexpr const char* kStandaloneInput = "__standalone__";
    static constexpr const char* kVirtualOutput = "__virtual__";

    // Device status texts.
    static constexpr const char* kFailedToOpen = "Failed to open";
    static constexpr const char* kDeviceNotRecognized = "Device not recognized";
    static constexpr const char* kFailedToStart = "Failed to start";

    struct OscDestination {
        std::string host;
        std::string port;
    };

    // preferencesFolder: the folder that holds Sonatiles.properties (created
    // when the store is first saved); an invalid File selects the default.
    // midiPorts: the MIDI devices to use; null selects the system's
    // (framework and JACK). Message thread.
    explicit MainApplicationController(const juce::File& preferencesFolder = juce::File(),
                                       std::unique_ptr<MidiPorts> midiPorts = nullptr);
    ~MainApplicationController() override;
    MainApplicationController(const MainApplicationController&) = delete;
    MainApplicationController& operator=(const MainApplicationController&) = delete;

    // ---- Sensor device (message thread; getters any thread) -------------
    // The serial ports a device may be on (SerialPort::listCandidatePorts);
    // each is a path startSensorDevice accepts as it is.
    std::vector<std::string> listSensorDevices() const;
    // Whether a device opened is the user's, remembered for the next start
    // ("SonatilesDevice"), or a stand-in such as the demo's simulator, whose
    // pseudo-terminal path means nothing once this run ends (stored, it would
    // make a later start open whatever terminal then has that number).
    enum class DevicePath { Remember, StandIn };
    // Opens the port; on success stores "SonatilesDevice" unless the device
    // is a stand-in.
    bool openSensorDevice(const std::string& path, DevicePath kind = DevicePath::Remember);
    // Open, identify (up to 10 status queries), size the display, start
    // scanning and show the display window. On failure the status text is
    // "Failed to open", "Device not recognized" or "Failed to start".
    bool startSensorDevice(const std::string& path, DevicePath kind = DevicePath::Remember);
    // Stops scanning with the stop command and closes the port, if open.
    void closeSensorDevice();
    bool sensorDeviceRunning() const { return sensorDevice_.isGathering(); }
    bool deviceErrorOccurred() const { return deviceError_.occurred(); }
    std::string deviceErrorMessage() const;
    // Clears the drawn touches and sets the emulator's and the device's lowest
    // note; stores "SonatilesLowestMIDINote".
    void setSensorLowestMidiNote(int note);
    int sensorLowestMidiNote() const { return sensorDevice_.lowestMidiNote(); }
    // Lowest-octave detection: the next note played while exactly one touched
    // key of its pitch class is found shifts the device's notes so that the
    // touched key becomes the one that sounded.
    void startOctaveAutodetect();
    void stopOctaveAutodetect();
    bool octaveAutodetectActive() const { return octaveAutodetectActive_.load(); }

    // ---- MIDI (message thread; getters any thread) -----------------------
    std::vector<std::pair<int, std::string>> listMidiInputDevices();
    std::vector<std::pair<int, std::string>> listMidiOutputDevices();
    // Opens the input as primary or auxiliary and stores its name under
    // "MIDIInputPrimary" or "MIDIInputAuxiliary".
    void selectMidiInput(int deviceId, bool primary);
    void clearPrimaryMidiInput();
    void clearAuxiliaryMidiInputs();
    int primaryMidiInputId() const { return midiInputController_.primaryPort(); }
    std::vector<int> auxiliaryMidiInputIds() const { return midiInputController_.auxiliaryPorts(); }
    void enterStandaloneMode();
    void leaveStandaloneMode();
    bool standaloneMode() const { return standaloneMode_.load(); }
    // Opens the device (MidiOutputRouter::kVirtualOutput: the virtual output,
    // where offered) for the zone number and stores its name under
    // "MIDIOutputZone" + number, also when opening fails. The notes the
    // zones still sound on the old output get their note-offs there first;
    // so they do when the output is cleared.
    void selectZoneMidiOutput(int zoneNumber, int deviceId);
    void clearZoneMidiOutput(int zoneNumber);
    int zoneMidiOutputId(int zoneNumber) const { return midiOutputRouter_.enabledPort(zoneNumber); }

    // ---- Zones (message thread; zoneCount and nextZoneNumber any thread) ---
    // A new passthrough zone (polyphony 8, no transposition, no voice
    // stealing, all channels, keyboard pitch wheel passed on) with the next
    // zone number, its stored MIDI output restored.
    MidiKeyboardSegment* addZone();
    // Deletes every zone, restarts the numbering at 0 and adds zone 0.
    void clearZones();
    int zoneCount() const { return midiInputController_.segmentCount(); }
    // The zone at a position of the zone list, null past its end. For the
    // engine's own callers on the message thread, where zones are added and
    // deleted: the pointer is valid until the next such change. Windows use
    // the access by zone number below instead.
    MidiKeyboardSegment* zone(int index) const;
    int nextZoneNumber() const { return nextZoneNumber_.load(); }
    // The zone number of the zone at a list position, -1 past the end.
    int zoneNumberAt(int index) const;
    // Deletes the zone at a list position; false when there is none.
    bool removeZoneAt(int index);
    // A zone-level OSC command for the zone at a list position: the zone's
    // reply (the caller owns it), null when it answers nothing or there is
    // no such zone.
    OscMessage* zoneControlMessage(int index, const char* path, const char* types, int numValues,
                                   lo_arg** values);

    // ---- Zone and factory access for the windows (message thread) ----------
    // A window names a zone by its zone number and a mapping factory by the
    // zone's number and the factory's position in the zone's list (or its
    // short name); it keeps no engine pointer. Every call looks them up
    // again, so a zone or factory deleted meanwhile (by an OSC command or a
    // preset load, which run on this thread too) makes the next call a no-op
    // that returns false or nothing. What a with... callback is given stays
    // valid while it runs; the callback must not delete it.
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
        int outputDevice = -1; // zoneMidiOutputId of the number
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
    };
    struct MappingFactorySnapshot {
        int index = -1;
        std::string name; // the type's display name
        std::string shortName;
        int bypassState = 0;
    };
    // The zone numbers in list (tab) order.
    std::vector<int> zoneNumbers() const;
    bool zoneSnapshot(int zoneNumber, ZoneSnapshot& snapshot) const;
    // The zone's factories in list order; empty when the zone is gone.
    std::vector<MappingFactorySnapshot> mappingFactorySnapshots(int zoneNumber) const;
    bool withZone(int zoneNumber, const std::function<void(MidiKeyboardSegment&)>& fn);
    bool withMappingFactory(int zoneNumber, int factoryIndex,
                            const std::function<void(MappingFactory&)>& fn);
    bool withMappingFactory(int zoneNumber, const std::string& shortName,
                            const std::function<void(MappingFactory&)>& fn);
    // Deletes the zone with the number (its notes end first); false when
    // none has it.
    bool removeZone(int zoneNumber);
    // A new factory of a mapping type (0-6) appended to the zone with an
    // automatic name: its position, -1 when the zone is gone or the type
    // cannot be built.
    int addMappingFactory(int zoneNumber, int typeIndex);
    bool removeMappingFactory(int zoneNumber, int factoryIndex);

    // ---- OSC (message thread; getters any thread) -------------------------
    void setOscSendEnabled(bool enabled);
    bool oscSendEnabled() const { return oscSender_.isEnabled(); }
    void setOscSendRawFrames(bool enabled);
    bool oscSendRawFrames() const { return sensorDevice_.sendRawMessages(); }
    // The index of the new UDP destination, -1 when it cannot be made (an
    // empty host or port among them).
    int addOscDestination(const std::string& host, const std::string& port);
    void clearOscDestinations();
    std::vector<OscDestination> oscDestinations() const;
    bool setOscReceiveEnabled(bool enabled);
    bool oscReceiveEnabled() const { return oscReceiveEnabled_.load(); }
    // Moves reception to the port (when enabled) and stores it. False when
    // the port cannot be bound: reception then stays on the port it had,
    // and that port stays stored.
    bool setOscReceivePort(int port);
    int oscReceivePort() const { return oscReceivePort_.load(); }
    // The local address reception listens on ("127.0.0.1" by default); takes
    // effect at the next (re)opening. False, with nothing stored, for text
    // that is not a numeric address. Stores "OSCReceiveAddress".
    bool setOscReceiveAddress(const std::string& address);
    std::string oscReceiveAddress() const { return oscReceiver_.listenAddress(); }
    // Where OSC control listens, for the start-up line: "OSC control on
    // ADDRESS port N", or why it does not.
    std::string oscControlStatus() const;

    // ---- Presets (message thread; lastPresetError any thread) --------------
    bool savePresetFile(const juce::File& file);
    bool loadPresetFile(const juce::File& file);
    bool savePresetPath(const std::string& path);
    bool loadPresetPath(const std::string& path);
    // The file dialogs belong to the user interface, which hands the
    // controller a chooser: it shows the dialog (title, pattern "*.snpreset",
    // save mode asking before overwriting, or open mode for one existing
    // file) and returns false when the user cancels. Message thread.
    using PresetFileChooser =
        std::function<bool(bool saving, const std::string& title, juce::File& chosen)>;
    static constexpr const char* kSavePresetTitle = "Save preset...";
    static constexpr const char* kLoadPresetTitle = "Select a preset...";
    void setPresetFileChooser(PresetFileChooser chooser);
    // Runs the chooser and then savePresetFile on the file exactly as chosen
    // (no extension added) or loadPresetFile. Cancelling, or no chooser,
    // returns true and changes nothing.
    bool loadPresetInteractive();
    bool savePresetInteractive();
    // Why the last preset load or save failed, "" after a success.
    std::string lastPresetError() const;

    // ---- Preferences (message thread; the error getters any thread) -------
    // The store (never null while the controller lives).
    juce::PropertiesFile& preferences();
    juce::File preferencesFile();
    // A preferences file that could not be read at start (moved aside, see
    // PreferencesFile) or a save that failed: the message, polled by the
    // windows, and also written on standard error when it happens. Set on
    // the message thread; read on any thread.
    bool preferencesErrorOccurred() const { return preferencesError_.occurred(); }
    std::string preferencesErrorMessage() const;
    void clearPreferencesError();
    void applyPreferences();
    void resetPreferences();
    void runStartupActions();
    bool startupStartsDevice();
    void setStartupStartsDevice(bool starts);
    bool startupAutodetects();
    void setStartupAutodetects(bool autodetects);
    bool startupPresetIsNone();
    bool startupPresetIsVibratoPitchBend();
    bool startupPresetIsLastSaved();
    std::string startupPresetPath();
    void setStartupPresetNone();
    void setStartupPresetVibratoPitchBend();
    void setStartupPresetLastSaved();
    void setStartupPresetPath(const juce::File& file);

    // ---- Logging support ---------------------------------------------------
    // The folder log files go to: the user's desktop folder unless changed.
    // Any thread.
    std::string loggingDirectory() const;
    // Message thread.
    void setLoggingDirectory(const std::string& directory);
    // Data recording: the three log files of one session. False when a file
    // could not be opened (reported in the logging status); a file that stops
    // being written later is reported there too, once per recording. Message
    // thread; loggingActive any thread.
    bool startLogging();
    void stopLogging();
    bool loggingActive() const { return dataLogger_.loggingActive(); }
    // Creates the logging folder if it is missing. On failure reports
    // "Cannot create log folder " + path and returns false. Message thread.
    bool prepareLoggingDirectory();
    // Shows a logging problem to the user (loggingErrorMessage, polled by the
    // windows) and writes it on standard error. Any thread (a log writer
    // reports a failed write from its own).
    void reportLoggingError(const std::string& text);
    void clearLoggingError();
    bool loggingErrorOccurred() const { return loggingError_.occurred(); }
    std::string loggingErrorMessage() const;

    // ---- Windows and the rest ----------------------------------------------
    // Not owned; set and cleared by the application on the message thread.
    // The getters, the generation counter and the experimental flag: any
    // thread; showing a window from another thread is posted.
    void setKeyboardDisplayWindow(AuxiliaryWindow* window) { keyboardDisplayWindow_.store(window); }
    AuxiliaryWindow* keyboardDisplayWindow() const { return keyboardDisplayWindow_.load(); }
    void setPreferencesWindow(AuxiliaryWindow* window) { preferencesWindow_.store(window); }
    AuxiliaryWindow* preferencesWindow() const { return preferencesWindow_.load(); }
    void showKeyboardDisplayWindow();
    void showPreferencesWindow();
    void rescanDevices() { ++deviceListGeneration_; }
    int deviceListGeneration() const { return deviceListGeneration_.load(); }
    // OSC control commands received and waiting for the message thread. Any
    // thread.
    std::size_t pendingControlCommands() const;
    bool experimentalMappingsEnabled() const { return experimentalMappingsEnabled_.load(); }
    void setExperimentalMappingsEnabled(bool enabled) {
        experimentalMappingsEnabled_.store(enabled);
    }

    PianoKeyboard& keyboard() { return keyboard_; }
    MidiInputController& midiInputController() { return midiInputController_; }
    MidiOutputRouter& midiOutputRouter() { return midiOutputRouter_; }
    SonatileDevice& sensorDevice() { return sensorDevice_; }
    SonatileOscEmulator& emulator() { return emulator_; }
    KeyboardDisplay& keyboardDisplay() { return keyboardDisplay_; }
    OscUdpSender& oscSender() { return oscSender_; }
    OscUdpReceiver& oscReceiver() { return oscReceiver_; }
    MidiPorts& midiPorts() { return *midiPorts_; }

    // ---- Status (any thread) --------------------------------------------------
    // One entry of the status report: a name and a count.
    using StatusEntry = std::pair<std::string, std::int64_t>;
    // What the engine has received and what it holds right now, in this
    // order: "framesReceived", "centroidFrames", "otherFrames", "badFrames"
    // (the sensor device's frame counts since start-up), "scanning" (1 while
    // the device scans), "touchesOn" (keys touched now), "notesSounding"
    // (notes sounding at the zones' outputs now) and "zones". The OSC status
    // command and the headless program's last line both use it. Any thread;
    // takes the hub's keyDataLock briefly for the zone list.
    std::vector<StatusEntry> statusReport();
    // The report as one line of name and value pairs:
    // "framesReceived 12 centroidFrames 12 ... zones 1".
    static std::string statusLine(const std::vector<StatusEntry>& report);

    // ---- Note names (any thread; see MidiNoteNames) -------------------------
    // "C4" for 60, "C-1" for 0, "C#4" for 61; "" outside 0-127.
    static std::string midiNoteName(int note);
    // Sharps or flats, either letter case: "db3" gives 49; -1 when the text
    // is not a note name or the note lies outside 0-127.
    static int midiNoteFromName(const std::string& name);

    // "/midi/noteon" during lowest-octave detection. Whichever thread the hub
    // dispatches the key's note-on on (MIDI input or sensor thread).
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

protected:
    // Starts the device's scanning; a separate step so that tests can make it
    // fail.
    virtual bool startDeviceScanning();

private:
    // The zone with the number, null when there is none. Message thread.
    MidiKeyboardSegment* zoneWithNumber(int zoneNumber) const;
    // stopOctaveAutodetect without the thread check: the detection ends
    // itself on the MIDI or sensor thread.
    void endOctaveAutodetect();
    // Ends the notes sounding on a zone number's output, then closes it.
    void releaseZoneOutput(int zoneNumber);
    void setDeviceError(const char* message);
    void clearDeviceError();
    void restoreZoneMidiOutput(int zoneNumber);
    void fitDisplayWindowToKeyboard();
    // Runs fn on the message thread: at once when called there, otherwise
    // posted (dropped if the controller is gone by then).
    void onMessageThread(std::function<void()> fn);
    void addDestinationFromPreferences(int index);
    int addDestination(const std::string& host, const std::string& port, int protocol);
    void setPresetError(const std::string& text);
    void reportPreferencesError(const std::string& text);
    // loadPresetPath, saying on standard error why it failed.
    void loadStartupPreset(const std::string& path);

    // Set false in the destructor; posted window calls test it.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // Created in the constructor body, once its options are known.
    std::unique_ptr<PreferencesFile> applicationProperties_;
    // Typed values and the start-up choices, on the store above.
    std::unique_ptr<ApplicationPreferences> values_;
    std::unique_ptr<MainApplicationOSCController> oscController_;
    // Outlives the hub: the hub's mapping thread may send until the hub's
    // destructor has joined it.
    OscUdpSender oscSender_;
    PianoKeyboard keyboard_;
    std::unique_ptr<MidiPorts> midiPorts_;
    MidiInputController midiInputController_;
    MidiOutputRouter midiOutputRouter_;
    OscUdpReceiver oscReceiver_;
    SonatileDevice sensorDevice_;
    SonatileOscEmulator emulator_;
    StatusText deviceError_;
    std::atomic<bool> octaveAutodetectActive_{false};
    std::atomic<bool> standaloneMode_{false};
    std::atomic<int> deviceListGeneration_{0};
    std::atomic<bool> oscReceiveEnabled_{false};
    std::atomic<int> oscReceivePort_{kDefaultOscReceivePort};
    std::atomic<bool> experimentalMappingsEnabled_{false};
    KeyboardDisplay keyboardDisplay_;
    std::atomic<AuxiliaryWindow*> keyboardDisplayWindow_{nullptr};
    std::atomic<AuxiliaryWindow*> preferencesWindow_{nullptr};
    std::atomic<int> nextZoneNumber_{0};
    std::string loggingDirectory_; // guarded by stateLock_
    StatusText loggingError_;
    StatusText presetError_;
    StatusText preferencesError_;
    // Host and port of each sender destination, in the sender's order.
    std::vector<OscDestination> destinations_; // guarded by stateLock_
    PresetFileChooser presetFileChooser_;      // message thread

    // Leaf lock for the logging folder and the destination list above.
    mutable juce::CriticalSection stateLock_;
    // Only stores a reference to this controller; stopped first on destruction.
    DataLogger dataLogger_{*this};
};
