#pragma once

#include "app/DisplayService.h"
#include "app/LoggingService.h"
#include "app/MappingService.h"
#include "app/MidiPortsService.h"
#include "app/OscService.h"
#include "app/PreferencesService.h"
#include "app/PresetService.h"
#include "app/SensorDeviceService.h"
#include "app/ZoneService.h"
#include "core/MessageThreadCheck.h"

#include "app/AuxiliaryWindow.h"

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
class DataLogger;
class KeyboardDisplay;
class MainApplicationOSCController;
class MappingFactory;
class MidiInputController;
class MidiKeyboardSegment;
class MidiOutputRouter;
class MidiPorts;
class OscMessage;
class OscUdpReceiver;
class OscUdpSender;
class PianoKeyboard;
class PreferencesFile;
class SonatileDevice;
class SonatileOscEmulator;
struct EngineParts;

// The one object that owns the whole engine: the keyboard hub, MIDI input and
// output, OSC sender and receiver, the sensor device and its OSC emulator, the
// keyboard display model and the preferences store. It wires them together
// when it is built and offers the operations the windows, the OSC control
// interface and the application call. The operations live in services, one
// per domain, which the front ends reach through it: sensor() (the sensor
// device), ports() (MIDI ports), zones(), mappings() (a mapping factory's
// settings, for the windows), osc(), presets(),
// preferencesService(), logging() and display() (the keyboard display's
// scene, for its window). The operations below are short forwards
// to them, kept for the callers that use the controller's names.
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
// Construction order: preferences store, OSC control interface slot, OSC
// sender, hub, MIDI device lists, MIDI input controller, MIDI output router,
// OSC receiver, sensor device, emulator, display, the services; then zone 0,
// the stored preferences, the default OSC destination and the OSC control
// interface. Destruction first stops every source of work (OSC reception, the
// sensor device's scanning, MIDI input), deletes the zones and the control
// interface, then the members in reverse order; the preferences file is
// written last.
class MainApplicationController {
public:
    static constexpr const char* kPreferencesName = PreferencesService::kPreferencesName;
    static constexpr const char* kPreferencesSuffix = PreferencesService::kPreferencesSuffix;
    static constexpr int kPreferencesSaveDelayMs = PreferencesService::kPreferencesSaveDelayMs;
    static constexpr int kMaxOscDestinationKeys = ApplicationPreferences::kMaxOscDestinationKeys;
    static constexpr int kStatusAttempts = SensorDeviceService::kStatusAttempts;
    static constexpr int kDefaultOscReceivePort = OscService::kDefaultOscReceivePort;
    static constexpr const char* kDefaultOscHost = OscService::kDefaultOscHost;
    static constexpr const char* kDefaultOscPort = OscService::kDefaultOscPort;
    static constexpr const char* kStandaloneInput = ApplicationPreferences::kStandaloneInput;
    static constexpr const char* kVirtualOutput = ApplicationPreferences::kVirtualOutput;
    static constexpr int kMaxZones = ZoneService::kMaxZones;

    // Device status texts.
    static constexpr const char* kFailedToOpen = SensorDeviceService::kFailedToOpen;
    static constexpr const char* kDeviceNotRecognized = SensorDeviceService::kDeviceNotRecognized;
    static constexpr const char* kFailedToStart = SensorDeviceService::kFailedToStart;

    using OscDestination = OscService::Destination;
    using DevicePath = SensorDeviceService::DevicePath;
    using ZoneSnapshot = ZoneService::ZoneSnapshot;
    using MappingFactorySnapshot = ZoneService::MappingFactorySnapshot;
    using PresetFileChooser = PresetService::FileChooser;
    static constexpr const char* kSavePresetTitle = PresetService::kSavePresetTitle;
    static constexpr const char* kLoadPresetTitle = PresetService::kLoadPresetTitle;

    // preferencesFolder: the folder that holds Sonatiles.properties (created
    // when the store is first saved); an invalid File selects the default.
    // midiPorts: the MIDI devices to use; the first form, or null, selects
    // the system's (framework and JACK). Message thread.
    explicit MainApplicationController(const juce::File& preferencesFolder = juce::File());
    MainApplicationController(const juce::File& preferencesFolder,
                              std::unique_ptr<MidiPorts> midiPorts);
    virtual ~MainApplicationController();
    MainApplicationController(const MainApplicationController&) = delete;
    MainApplicationController& operator=(const MainApplicationController&) = delete;

    // ---- Services (the references live as long as the controller) ---------
    SensorDeviceService& sensor() { return device_; }
    MidiPortsService& ports() { return midi_; }
    ZoneService& zones() { return zones_; }
    MappingService& mappings() { return mappings_; }
    OscService& osc() { return osc_; }
    PresetService& presets() { return presets_; }
    PreferencesService& preferencesService() { return preferences_; }
    LoggingService& logging() { return logging_; }
    DisplayService& display() { return display_; }

    // ---- Sensor device (message thread; getters any thread) -------------
    // See SensorDeviceService.
    std::vector<std::string> listSensorDevices() const {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return device_.listDevices();
    }
    bool openSensorDevice(const std::string& path, DevicePath kind = DevicePath::Remember) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return device_.open(path, kind);
    }
    // Open, identify (up to 10 status queries), size the display, start
    // scanning and show the display window; then the octave detection when
    // the start-up choices ask for it. On failure the status text is
    // "Failed to open", "Device not recognized" or "Failed to start".
    bool startSensorDevice(const std::string& path, DevicePath kind = DevicePath::Remember);
    void closeSensorDevice() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        device_.close();
    }
    bool sensorDeviceRunning() const { return device_.running(); }
    // Stops the device's scanning with its stop command; the port stays
    // open (what quitting does before the windows close).
    void stopSensorScanning();
    bool deviceErrorOccurred() const { return device_.status().occurred(); }
    std::string deviceErrorMessage() const { return device_.status().message(); }
    void setSensorLowestMidiNote(int note) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        device_.setLowestMidiNote(note);
    }
    int sensorLowestMidiNote() const { return device_.lowestMidiNote(); }
    void startOctaveAutodetect() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        device_.startOctaveAutodetect();
    }
    void stopOctaveAutodetect() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        device_.stopOctaveAutodetect();
    }
    bool octaveAutodetectActive() const { return device_.octaveAutodetectActive(); }

    // ---- MIDI (message thread; getters any thread) -----------------------
    // See MidiPortsService.
    std::vector<std::pair<int, std::string>> listMidiInputDevices() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return midi_.listInputDevices();
    }
    std::vector<std::pair<int, std::string>> listMidiOutputDevices() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return midi_.listOutputDevices();
    }
    void selectMidiInput(int deviceId, bool primary) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.selectInput(deviceId, primary);
    }
    void clearPrimaryMidiInput() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.clearPrimaryInput();
    }
    void clearAuxiliaryMidiInputs() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.clearAuxiliaryInputs();
    }
    int primaryMidiInputId() const { return midi_.primaryInputId(); }
    std::vector<int> auxiliaryMidiInputIds() const { return midi_.auxiliaryInputIds(); }
    void enterStandaloneMode() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.enterStandaloneMode();
    }
    void leaveStandaloneMode() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.leaveStandaloneMode();
    }
    bool standaloneMode() const { return midi_.standaloneMode(); }
    void selectZoneMidiOutput(int zoneNumber, int deviceId) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.selectZoneOutput(zoneNumber, deviceId);
    }
    void clearZoneMidiOutput(int zoneNumber) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        midi_.clearZoneOutput(zoneNumber);
    }
    int zoneMidiOutputId(int zoneNumber) const { return midi_.zoneOutputId(zoneNumber); }

    // ---- Zones (message thread; zoneCount and nextZoneNumber any thread) ---
    // See ZoneService, which holds the rules. The new zone, or null at the
    // zone limit (kMaxZones).
    MidiKeyboardSegment* addZone();
    void clearZones() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        zones_.clear();
    }
    int zoneCount() const { return zones_.count(); }
    // The zone at a position of the zone list, null past its end. For the
    // engine's own callers on the message thread, where zones are added and
    // deleted: the pointer is valid until the next such change. Windows use
    // the access by zone number below instead.
    MidiKeyboardSegment* zone(int index) const {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return zones_.at(index);
    }
    int nextZoneNumber() const { return zones_.nextNumber(); }
    int zoneNumberAt(int index) const { return zones_.numberAt(index); }
    // Deletes the zone at a list position; false when there is none.
    bool removeZoneAt(int index) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return zones_.removeAt(index) == ZoneService::Result::Done;
    }
    OscMessage* zoneControlMessage(int index, const char* path, const char* types, int numValues,
                                   lo_arg** values) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return zones_.controlMessage(index, path, types, numValues, values);
    }

    // ---- Zone and factory access for the windows (message thread) ----------
    std::vector<int> zoneNumbers() const {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return zones_.numbers();
    }
    bool zoneSnapshot(int zoneNumber, ZoneSnapshot& snapshot) const {
        return zones_.snapshot(zoneNumber, snapshot);
    }
    std::vector<MappingFactorySnapshot> mappingFactorySnapshots(int zoneNumber) const {
        return zones_.mappingFactorySnapshots(zoneNumber);
    }
    bool withZone(int zoneNumber, const std::function<void(MidiKeyboardSegment&)>& fn) {
        return zones_.withZone(zoneNumber, fn);
    }
    bool withMappingFactory(int zoneNumber, int factoryIndex,
                            const std::function<void(MappingFactory&)>& fn) {
        return zones_.withMappingFactory(zoneNumber, factoryIndex, fn);
    }
    bool withMappingFactory(int zoneNumber, const std::string& shortName,
                            const std::function<void(MappingFactory&)>& fn) {
        return zones_.withMappingFactory(zoneNumber, shortName, fn);
    }
    // Deletes the zone with the number (its notes end first, then its
    // virtual output closes); false when none has it.
    bool removeZone(int zoneNumber) {
        return zones_.remove(zoneNumber) == ZoneService::Result::Done;
    }
    int addMappingFactory(int zoneNumber, int typeIndex) {
        return zones_.addMappingFactory(zoneNumber, typeIndex);
    }
    bool removeMappingFactory(int zoneNumber, int factoryIndex) {
        return zones_.removeMappingFactory(zoneNumber, factoryIndex);
    }

    // ---- OSC (message thread; getters any thread) -------------------------
    // See OscService.
    void setOscSendEnabled(bool enabled) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        osc_.setSendEnabled(enabled);
    }
    bool oscSendEnabled() const { return osc_.sendEnabled(); }
    void setOscSendRawFrames(bool enabled) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        osc_.setSendRawFrames(enabled);
    }
    bool oscSendRawFrames() const { return osc_.sendRawFrames(); }
    int addOscDestination(const std::string& host, const std::string& port) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return osc_.addDestination(host, port);
    }
    void clearOscDestinations() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        osc_.clearDestinations();
    }
    std::vector<OscDestination> oscDestinations() const { return osc_.destinations(); }
    bool setOscReceiveEnabled(bool enabled) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return osc_.setReceiveEnabled(enabled);
    }
    bool oscReceiveEnabled() const { return osc_.receiveEnabled(); }
    bool setOscReceivePort(int port) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return osc_.setReceivePort(port);
    }
    int oscReceivePort() const { return osc_.receivePort(); }
    bool setOscReceiveAddress(const std::string& address) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return osc_.setReceiveAddress(address);
    }
    std::string oscReceiveAddress() const { return osc_.receiveAddress(); }
    std::string oscControlStatus() const { return osc_.controlStatus(); }

    // ---- Presets (message thread; lastPresetError any thread) --------------
    // See PresetService.
    bool savePresetFile(const juce::File& file) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return presets_.saveFile(file);
    }
    bool loadPresetFile(const juce::File& file) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return presets_.loadFile(file);
    }
    bool savePresetPath(const std::string& path);
    bool loadPresetPath(const std::string& path);
    void setPresetFileChooser(PresetFileChooser chooser) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        presets_.setFileChooser(std::move(chooser));
    }
    bool loadPresetInteractive() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return presets_.loadInteractive();
    }
    bool savePresetInteractive() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return presets_.saveInteractive();
    }
    std::string lastPresetError() const { return presets_.lastError(); }

    // ---- Preferences (message thread; the error getters any thread) -------
    // See PreferencesService and ApplicationPreferences.
    // The store (never null while the controller lives).
    juce::PropertiesFile& preferences() { return preferences_.store(); }
    juce::File preferencesFile() { return preferences_.file(); }
    bool preferencesErrorOccurred() const { return preferences_.status().occurred(); }
    std::string preferencesErrorMessage() const { return preferences_.status().message(); }
    void clearPreferencesError() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        preferences_.clearStatus();
    }
    // The defaults on an empty store, then the stored device note, MIDI
    // inputs and OSC settings.
    void applyPreferences();
    void resetPreferences() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        preferences_.reset();
    }
    // The start-up preset, then the stored device when the start-up choices
    // ask for it.
    void runStartupActions();
    bool startupStartsDevice() { return values().startupStartsDevice(); }
    void setStartupStartsDevice(bool starts) { values().setStartupStartsDevice(starts); }
    bool startupAutodetects() { return values().startupAutodetects(); }
    void setStartupAutodetects(bool autodetects) { values().setStartupAutodetects(autodetects); }
    bool startupPresetIsNone() { return values().startupPresetIsNone(); }
    bool startupPresetIsVibratoPitchBend() { return values().startupPresetIsVibratoPitchBend(); }
    bool startupPresetIsLastSaved() { return values().startupPresetIsLastSaved(); }
    std::string startupPresetPath() { return values().startupPresetPath(); }
    void setStartupPresetNone() { values().setStartupPresetNone(); }
    void setStartupPresetVibratoPitchBend() { values().setStartupPresetVibratoPitchBend(); }
    void setStartupPresetLastSaved() { values().setStartupPresetLastSaved(); }
    void setStartupPresetPath(const juce::File& file) { values().setStartupPresetPath(file); }

    // ---- Logging support ---------------------------------------------------
    // See LoggingService. loggingDirectory: any thread.
    std::string loggingDirectory() const { return logging_.directory(); }
    // Message thread.
    void setLoggingDirectory(const std::string& directory) {
        SONATILES_ASSERT_MESSAGE_THREAD();
        logging_.setDirectory(directory);
    }
    // Data recording: the three log files of one session. False when a file
    // could not be opened (reported in the logging status); a file that stops
    // being written later is reported there too, once per recording. Message
    // thread; loggingActive any thread.
    bool startLogging();
    void stopLogging();
    bool loggingActive() const;
    // Message thread.
    bool prepareLoggingDirectory() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        return logging_.prepareDirectory();
    }
    // Any thread (a log writer reports a failed write from its own).
    void reportLoggingError(const std::string& text) { logging_.report(text); }
    // Message thread; the getters any thread.
    void clearLoggingError() {
        SONATILES_ASSERT_MESSAGE_THREAD();
        logging_.clear();
    }
    bool loggingErrorOccurred() const { return logging_.status().occurred(); }
    std::string loggingErrorMessage() const { return logging_.status().message(); }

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

    // The engine's objects, for its own callers (the OSC control interface,
    // the data logger, the tests): the windows see only their names.
    PianoKeyboard& keyboard() { return keyboard_; }
    MidiInputController& midiInputController() { return midiInputController_; }
    MidiOutputRouter& midiOutputRouter() { return midiOutputRouter_; }
    SonatileDevice& sensorDevice() { return sensorDevice_; }
    SonatileOscEmulator& emulator() { return emulator_; }
    KeyboardDisplay& keyboardDisplay() { return keyboardDisplay_; }
    OscUdpSender& oscSender() { return oscSender_; }
    OscUdpReceiver& oscReceiver() { return oscReceiver_; }
    MidiPorts& midiPorts() { return midiPorts_; }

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

protected:
    // Starts the device's scanning; a separate step so that tests can make it
    // fail.
    virtual bool startDeviceScanning();

private:
    ApplicationPreferences& values() { return preferences_.values(); }
    void fitDisplayWindowToKeyboard();
    // Runs fn on the message thread: at once when called there, otherwise
    // posted (dropped if the controller is gone by then).
    void onMessageThread(std::function<void()> fn);

    // Set false in the destructor; posted window calls test it.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // First built, last destroyed: the pending preferences are written last.
    PreferencesService preferences_;
    std::unique_ptr<MainApplicationOSCController> oscController_;
    // The engine's objects (see EngineParts), and a name for each.
    std::unique_ptr<EngineParts> engine_;
    OscUdpSender& oscSender_;
    PianoKeyboard& keyboard_;
    MidiPorts& midiPorts_;
    MidiInputController& midiInputController_;
    MidiOutputRouter& midiOutputRouter_;
    OscUdpReceiver& oscReceiver_;
    SonatileDevice& sensorDevice_;
    SonatileOscEmulator& emulator_;
    KeyboardDisplay& keyboardDisplay_;
    std::atomic<int> deviceListGeneration_{0};
    std::atomic<bool> experimentalMappingsEnabled_{false};
    std::atomic<AuxiliaryWindow*> keyboardDisplayWindow_{nullptr};
    std::atomic<AuxiliaryWindow*> preferencesWindow_{nullptr};

    // The services, on the engine objects above.
    LoggingService logging_;
    MidiPortsService midi_;
    ZoneService zones_;
    MappingService mappings_{zones_};
    OscService osc_;
    SensorDeviceService device_;
    PresetService presets_;
    DisplayService display_{keyboardDisplay_};
    // Only stores a reference to this controller; stopped first on destruction.
    std::unique_ptr<DataLogger> dataLogger_;
};
