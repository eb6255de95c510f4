#include "app/MainApplicationController.h"

#include "app/ApplicationPreferences.h"
#include "app/MidiNoteNames.h"
#include "app/PreferencesFile.h"
#include "app/PresetFile.h"
#include "app/UserFolders.h"
#include "core/MessageThreadCheck.h"
#include "device/SerialPort.h"
#include "keyboard/PianoKey.h"
#include "mappings/MappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/ports/SystemMidiPorts.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include "app/MainApplicationOSCController.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Preference keys.
const char* const kKeyDevice = "SonatilesDevice";
const char* const kKeyLowestNote = "SonatilesLowestMIDINote";
const char* const kKeyMidiInputPrimary = "MIDIInputPrimary";
const char* const kKeyMidiInputAuxiliary = "MIDIInputAuxiliary";
const char* const kKeyMidiOutputZone = "MIDIOutputZone";
const char* const kKeyOscTransmitEnabled = "OSCTransmitEnabled";
const char* const kKeyOscTransmitRaw = "OSCTransmitRawDataEnabled";
const char* const kKeyOscTransmitHost = "OSCTransmitHost";
const char* const kKeyOscTransmitPort = "OSCTransmitPort";
const char* const kKeyOscTransmitProtocol = "OSCTransmitProtocol";
const char* const kKeyOscReceiveEnabled = "OSCReceiveEnabled";
const char* const kKeyOscReceivePort = "OSCReceivePort";
const char* const kKeyOscReceiveAddress = "OSCReceiveAddress";

constexpr int kProtocolUdp = 1;
constexpr int kProtocolTcp = 4;

juce::String indexedKey(const char* name, int index) {
    return juce::String(name) + juce::String(index);
}

juce::String toJuce(const std::string& text) {
    return juce::String::fromUTF8(text.c_str());
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

MainApplicationController::MainApplicationController(const juce::File& preferencesFolder,
                                                     std::unique_ptr<MidiPorts> midiPorts)
    : midiPorts_(midiPorts != nullptr ? std::move(midiPorts) : std::make_unique<SystemMidiPorts>()),
      midiInputController_(keyboard_, *midiPorts_), midiOutputRouter_(*midiPorts_),
      sensorDevice_(&keyboard_), emulator_(keyboard_, oscReceiver_) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The hub copies its messages to the sender, which stays off until the
    // user (or the preferences) switch it on.
    keyboard_.setOscSender(&oscSender_);
    setDispatcher(&keyboard_);
    oscSender_.setEnabled(false);

    keyboard_.setMidiOutput(&midiOutputRouter_);
    keyboard_.setDisplay(&keyboardDisplay_);
    if (keyboard_.displayLowestKey() >= 0)
        keyboardDisplay_.setKeyboardRange(keyboard_.displayLowestKey(),
                                          keyboard_.displayHighestKey());

    midiInputController_.setMidiOutputRouter(&midiOutputRouter_);

    loggingDirectory_ = UserFolders::desktopDirectory().getFullPathName().toStdString();

    // The framework would put the file in ~/Sonatiles on Linux; the folder is
    // given in full so that it lands in the XDG configuration folder.
    juce::PropertiesFile::Options options;
    options.applicationName = kPreferencesName;
    options.filenameSuffix = kPreferencesSuffix;
    options.folderName =
        (preferencesFolder != juce::File() ? preferencesFolder : UserFolders::preferencesFolder())
            .getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    applicationProperties_ = std::make_unique<PreferencesFile>(options, kPreferencesSaveDelayMs);
    values_ = std::make_unique<ApplicationPreferences>(*applicationProperties_);
    // What a preset save cut short in an earlier run left beside the preset.
    PresetFile::removeUnfinishedSaves(values_->lastSavedPreset());
    if (!applicationProperties_->loadProblem().empty())
        reportPreferencesError(applicationProperties_->loadProblem());
    applicationProperties_->setSaveFailureCallback(
        [this](const std::string& message) { reportPreferencesError(message); });

    keyboardDisplay_.setKeyboardRange(36, 72);

    addZone();
    applyPreferences();

    // The default destination is not remembered in the preferences.
    if (oscSender_.numDestinations() == 0)
        addDestination(kDefaultOscHost, kDefaultOscPort, kProtocolUdp);

    oscController_ = std::make_unique<MainApplicationOSCController>(*this, oscReceiver_);
}

MainApplicationController::~MainApplicationController() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    alive_->store(false);
    dataLogger_.stopLogging();

    // First silence every thread that could call into the zones, the control
    // interface or this object while they are taken apart: OSC reception
    // (joins the server thread), the sensor device's scanning (joins its
    // threads, sending the stop command) and the MIDI inputs.
    oscReceiver_.setPort(0);
    oscReceiveEnabled_ = false;
    sensorDevice_.stopAutoGather(true);
    midiInputController_.disableAllPorts(false);

    unsubscribeAll();
    octaveAutodetectActive_ = false;
    midiInputController_.removeAllSegments();
    oscController_.reset();

    // The display and the router go before the hub, whose threads must not
    // reach them any more.
    keyboard_.setDisplay(nullptr);
    keyboard_.setMidiOutput(nullptr);
    // The hub keeps its OSC sender, which is destroyed after the hub: the
    // mapping thread may send until the hub's destructor joins it.

    // The hub goes before this handler's base: leave it now.
    setDispatcher(nullptr);

    // Pending preferences are written now, while a failure can still be
    // reported. Members follow in reverse order; the preferences store, first
    // built, is destroyed last.
    applicationProperties_->saveIfNeededAndReport();
    applicationProperties_->setSaveFailureCallback(nullptr);
}

// ---------------------------------------------------------------------------
// Status texts

void MainApplicationController::setDeviceError(const char* message) {
    deviceError_.set(message);
}

void MainApplicationController::clearDeviceError() {
    deviceError_.clear();
}

std::string MainApplicationController::deviceErrorMessage() const {
    return deviceError_.text();
}

// ---------------------------------------------------------------------------
// Sensor device

std::vector<std::string> MainApplicationController::listSensorDevices() const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return SerialPort::listCandidatePorts();
}

bool MainApplicationController::openSensorDevice(const std::string& path, DevicePath kind) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!sensorDevice_.openPort(path))
        return false;
    if (kind == DevicePath::Remember)
        values_->set(kKeyDevice, toJuce(path));
    return true;
}

bool MainApplicationController::startDeviceScanning() {
    return sensorDevice_.startAutoGather();
}

bool MainApplicationController::startSensorDevice(const std::string& path, DevicePath kind) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!openSensorDevice(path, kind)) {
        setDeviceError(kFailedToOpen);
        return false;
    }

    bool identified = false;
    for (int attempt = 0; attempt < kStatusAttempts && !identified; ++attempt)
        identified = sensorDevice_.queryStatus();
    if (!identified) {
        // The port stays open.
        setDeviceError(kDeviceNotRecognized);
        return false;
    }

    if (sensorDevice_.lowestSensedNote() >= 0)
        keyboardDisplay_.setKeyboardRange(sensorDevice_.lowestSensedNote(),
                                          sensorDevice_.lowestMidiNote() +
                                              12 * sensorDevice_.octaveCount() +
                                              sensorDevice_.keyOffset());
    fitDisplayWindowToKeyboard();

    if (!startDeviceScanning()) {
        setDeviceError(kFailedToStart);
        return false;
    }
    clearDeviceError();
    showKeyboardDisplayWindow();
    if (startupAutodetects())
        startOctaveAutodetect();
    return true;
}

void MainApplicationController::closeSensorDevice() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (sensorDevice_.isOpen())
        sensorDevice_.closePort();
}

void MainApplicationController::setSensorLowestMidiNote(int note) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    keyboardDisplay_.clearAllTouches();
    emulator_.setLowestMidiNote(note);
    sensorDevice_.setLowestMidiNote(note);
    values_->set(kKeyLowestNote, note);
}

void MainApplicationController::startOctaveAutodetect() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    bool expected = false;
    if (octaveAutodetectActive_.compare_exchange_strong(expected, true))
        subscribe("/midi/noteon");
}

void MainApplicationController::stopOctaveAutodetect() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    endOctaveAutodetect();
}

void MainApplicationController::endOctaveAutodetect() {
    bool expected = true;
    if (octaveAutodetectActive_.compare_exchange_strong(expected, false))
        unsubscribe("/midi/noteon");
}

bool MainApplicationController::handleMessage(const char* path, const char* types, int numValues,
                                              lo_arg** values, void* /*userData*/) {
    std::printf("%s\n", path);
    if (std::strcmp(path, "/midi/noteon") != 0 || !octaveAutodetectActive_.load() ||
        numValues < 1 || types == nullptr || types[0] != 'i')
        return false;
    const int played = oscArgInt32(values[0]);
    if (played < 0 || played > 127)
        return false;

    int count = 0;
    int touched = -1;
    for (int k = played % 12; k <= 127; k += 12) {
        PianoKey* key = keyboard_.key(k);
        if (key != nullptr && key->touchIsActive()) {
            ++count;
            touched = k;
        }
    }
    if (count != 1)
        return false;

    const int lowest = sensorDevice_.lowestMidiNote() + (played - touched);
    if (lowest >= 0 && lowest <= 127) {
        sensorDevice_.setLowestMidiNote(lowest);
        // The store's lock is held while it writes its file: the MIDI or
        // sensor thread leaves the preference to the message thread.
        onMessageThread([this, lowest] { values_->set(kKeyLowestNote, lowest); });
    }
    endOctaveAutodetect();
    return false;
}

// ---------------------------------------------------------------------------
// MIDI

std::vector<std::pair<int, std::string>> MainApplicationController::listMidiInputDevices() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return midiInputController_.availableMidiDevices();
}

std::vector<std::pair<int, std::string>> MainApplicationController::listMidiOutputDevices() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return midiOutputRouter_.availableMidiDevices();
}

void MainApplicationController::selectMidiInput(int deviceId, bool primary) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    midiInputController_.enablePort(deviceId, primary);
    values_->set(primary ? kKeyMidiInputPrimary : kKeyMidiInputAuxiliary,
                 toJuce(midiInputController_.deviceName(deviceId)));
}

void MainApplicationController::clearPrimaryMidiInput() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_->set(kKeyMidiInputPrimary, juce::String());
    const int primary = midiInputController_.primaryPort();
    if (primary >= 0)
        midiInputController_.disablePort(primary);
}

void MainApplicationController::clearAuxiliaryMidiInputs() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_->set(kKeyMidiInputAuxiliary, juce::String());
    midiInputController_.disableAllPorts(true);
}

void MainApplicationController::enterStandaloneMode() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    standaloneMode_ = true;
    {
        // Zone removal takes keyDataLock too, so the zones stay while walked.
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        for (int i = 0; i < midiInputController_.segmentCount(); ++i)
            if (MidiKeyboardSegment* z = midiInputController_.segment(i))
                z->enableStandaloneMode();
    }
    values_->set(kKeyMidiInputPrimary, juce::String(kStandaloneInput));
}

void MainApplicationController::leaveStandaloneMode() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    standaloneMode_ = false;
    {
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        for (int i = 0; i < midiInputController_.segmentCount(); ++i)
            if (MidiKeyboardSegment* z = midiInputController_.segment(i))
                if (z->isStandalone())
                    z->disableStandaloneMode();
    }
    if (values_->text(kKeyMidiInputPrimary) == kStandaloneInput)
        values_->set(kKeyMidiInputPrimary, juce::String());
}

void MainApplicationController::selectZoneMidiOutput(int zoneNumber, int deviceId) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    juce::String name;
    const bool virtualOutput = deviceId == MidiOutputRouter::kVirtualOutput;
    MidiKeyboardSegment* const z = zoneWithNumber(zoneNumber);
    if (z != nullptr && z->mode() == MidiKeyboardSegment::ModeMpe &&
        !z->mpeZoneFits(deviceId, z->polyphony())) {
        // Two MPE zones that share a channel on one synthesizer would play
        // each other's notes: the zone keeps the output it has.
        std::printf("MIDI output port %d not enabled for zone %d: its MPE zone would overlap "
                    "the MPE zones already there\n",
                    deviceId, zoneNumber);
        std::fflush(stdout);
        return;
    }
    if (deviceId >= 0 || (virtualOutput && midiOutputRouter_.supportsVirtualOutput()))
        releaseZoneOutput(zoneNumber);
    if (virtualOutput || deviceId >= 0) {
        if (!midiOutputRouter_.enablePort(zoneNumber, deviceId))
            std::printf("Failed to enable MIDI output port %d)\n", deviceId);
        else if (z != nullptr)
            z->outputOpened();
    }
    name = virtualOutput ? juce::String(kVirtualOutput)
                         : toJuce(midiOutputRouter_.deviceName(deviceId));
    std::fflush(stdout);
    values_->set(indexedKey(kKeyMidiOutputZone, zoneNumber), name);
}

void MainApplicationController::clearZoneMidiOutput(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_->set(indexedKey(kKeyMidiOutputZone, zoneNumber), juce::String());
    releaseZoneOutput(zoneNumber);
}

void MainApplicationController::releaseZoneOutput(int zoneNumber) {
    std::unique_ptr<MidiOutputPort> old;
    {
        // The notes sounding on the output end there, and the output leaves
        // the router before any zone can send another note to it.
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        midiInputController_.releaseNotesOnOutput(zoneNumber);
        // An MPE zone tells the synthesizer it leaves.
        if (MidiKeyboardSegment* z = midiInputController_.segmentWithNumber(zoneNumber))
            z->outputClosing();
        old = midiOutputRouter_.detach(zoneNumber);
    }
    // Closed without the key-data lock: closing may wait for the MIDI
    // system, whose input threads take that lock.
    old.reset();
}

void MainApplicationController::restoreZoneMidiOutput(int zoneNumber) {
    const juce::String key = indexedKey(kKeyMidiOutputZone, zoneNumber);
    if (!values_->has(key))
        return;
    const juce::String name = values_->text(key);
    if (name.startsWith(kVirtualOutput)) {
        // Platforms without a virtual output have nothing to restore.
        if (midiOutputRouter_.supportsVirtualOutput() &&
            midiOutputRouter_.enablePort(zoneNumber, MidiOutputRouter::kVirtualOutput))
            if (MidiKeyboardSegment* z = midiInputController_.segmentWithNumber(zoneNumber))
                z->outputOpened();
        return;
    }
    const int id = midiOutputRouter_.deviceIndex(name.toStdString());
    if (id >= 0)
        selectZoneMidiOutput(zoneNumber, id);
}

// ---------------------------------------------------------------------------
// Zones

MidiKeyboardSegment* MainApplicationController::addZone() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const PianoKeyboard::KeyDataScope sl(keyboard_);

    // A loaded preset brings its own zone numbers; skip the ones in use so
    // that no two zones share an output and a preference key.
    int number = nextZoneNumber_.load();
    for (bool inUse = true; inUse;) {
        inUse = false;
        for (int i = 0; i < midiInputController_.segmentCount(); ++i) {
            const MidiKeyboardSegment* z = midiInputController_.segment(i);
            if (z != nullptr && z->outputPort() == number) {
                inUse = true;
                ++number;
                break;
            }
        }
    }

    MidiKeyboardSegment* z = midiInputController_.addSegment(number);
    if (z == nullptr)
        return nullptr;
    z->setModePassThrough();
    z->setPolyphony(8);
    z->setOutputTransposition(0);
    z->setVoiceStealingEnabled(false);
    z->setChannelMask(0xFFFF);
    z->setUsesKeyboardPitchWheel(true);

    restoreZoneMidiOutput(number);
    if (standaloneMode_.load())
        z->enableStandaloneMode();
    nextZoneNumber_ = number + 1;
    return z;
}

void MainApplicationController::clearZones() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    midiInputController_.removeAllSegments();
    nextZoneNumber_ = 0;
    addZone();
}

MidiKeyboardSegment* MainApplicationController::zone(int index) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return midiInputController_.segment(index);
}

int MainApplicationController::zoneNumberAt(int index) const {
    const MidiKeyboardSegment* z = zone(index);
    return z != nullptr ? z->outputPort() : -1;
}

bool MainApplicationController::removeZoneAt(int index) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return midiInputController_.removeSegment(index);
}

OscMessage* MainApplicationController::zoneControlMessage(int index, const char* path,
                                                          const char* types, int numValues,
                                                          lo_arg** values) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return midiInputController_.segmentControlMessage(index, path, types, numValues, values,
                                                      nullptr);
}

// ---------------------------------------------------------------------------
// Zone and factory access for the windows

MidiKeyboardSegment* MainApplicationController::zoneWithNumber(int zoneNumber) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (zoneNumber < 0)
        return nullptr;
    for (int i = 0;; ++i) {
        MidiKeyboardSegment* z = midiInputController_.segment(i);
        if (z == nullptr || z->outputPort() == zoneNumber)
            return z;
    }
}

std::vector<int> MainApplicationController::zoneNumbers() const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    std::vector<int> numbers;
    for (int i = 0; const MidiKeyboardSegment* z = midiInputController_.segment(i); ++i)
        numbers.push_back(z->outputPort());
    return numbers;
}

bool MainApplicationController::zoneSnapshot(int zoneNumber, ZoneSnapshot& snapshot) const {
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    snapshot.number = z->outputPort();
    snapshot.mode = z->mode();
    snapshot.noteMin = z->noteMin();
    snapshot.noteMax = z->noteMax();
    snapshot.channelMask = z->channelMask();
    snapshot.outputChannelLowest = z->outputChannelLowest();
    snapshot.polyphony = z->polyphony();
    snapshot.outputTransposition = z->outputTransposition();
    snapshot.pitchWheelRange = z->pitchWheelRange();
    snapshot.outputDevice = midiOutputRouter_.enabledPort(zoneNumber);
    snapshot.voiceStealing = z->voiceStealingEnabled();
    snapshot.usesKeyboardPitchWheel = z->usesKeyboardPitchWheel();
    snapshot.usesKeyboardChannelPressure = z->usesKeyboardChannelPressure();
    snapshot.usesKeyboardModWheel = z->usesKeyboardModWheel();
    snapshot.usesKeyboardMidiControllers = z->usesKeyboardMidiControllers();
    snapshot.damperPedal = z->damperPedalEnabled();
    snapshot.standalone = z->isStandalone();
    snapshot.mpeUpperZone = z->mpeUpperZone();
    snapshot.factoryCount = static_cast<int>(z->mappingFactories().size());
    snapshot.factoriesChangeCounter = z->factoriesChangeCounter();
    return true;
}

std::vector<MainApplicationController::MappingFactorySnapshot>
MainApplicationController::mappingFactorySnapshots(int zoneNumber) const {
    std::vector<MappingFactorySnapshot> snapshots;
    const MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return snapshots;
    const std::vector<MappingFactory*> factories = z->mappingFactories();
    for (std::size_t i = 0; i < factories.size(); ++i)
        snapshots.push_back({static_cast<int>(i), factories[i]->getName(),
                             factories[i]->getShortName(), factories[i]->bypassState()});
    return snapshots;
}

bool MainApplicationController::withZone(int zoneNumber,
                                         const std::function<void(MidiKeyboardSegment&)>& fn) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    fn(*z);
    return true;
}

bool MainApplicationController::withMappingFactory(int zoneNumber, int factoryIndex,
                                                   const std::function<void(MappingFactory&)>& fn) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr || factoryIndex < 0)
        return false;
    const std::vector<MappingFactory*> factories = z->mappingFactories();
    if (static_cast<std::size_t>(factoryIndex) >= factories.size())
        return false;
    fn(*factories[static_cast<std::size_t>(factoryIndex)]);
    return true;
}

bool MainApplicationController::withMappingFactory(int zoneNumber, const std::string& shortName,
                                                   const std::function<void(MappingFactory&)>& fn) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return false;
    for (MappingFactory* factory : z->mappingFactories())
        if (factory->getShortName() == shortName) {
            fn(*factory);
            return true;
        }
    return false;
}

bool MainApplicationController::removeZone(int zoneNumber) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    return z != nullptr && midiInputController_.removeSegment(z);
}

int MainApplicationController::addMappingFactory(int zoneNumber, int typeIndex) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr)
        return -1;
    MappingFactory* factory = z->createMappingFactory(typeIndex);
    if (factory == nullptr)
        return -1;
    z->addMappingFactory(factory, true);
    return z->indexOfMappingFactory(factory);
}

bool MainApplicationController::removeMappingFactory(int zoneNumber, int factoryIndex) {
    MidiKeyboardSegment* z = zoneWithNumber(zoneNumber);
    if (z == nullptr || factoryIndex < 0)
        return false;
    const std::vector<MappingFactory*> factories = z->mappingFactories();
    if (static_cast<std::size_t>(factoryIndex) >= factories.size())
        return false;
    z->removeMappingFactory(factories[static_cast<std::size_t>(factoryIndex)]);
    return true;
}

// ---------------------------------------------------------------------------
// OSC

void MainApplicationController::setOscSendEnabled(bool enabled) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    oscSender_.setEnabled(enabled);
    values_->set(kKeyOscTransmitEnabled, enabled);
}

void MainApplicationController::setOscSendRawFrames(bool enabled) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    sensorDevice_.setSendRawMessages(enabled);
    values_->set(kKeyOscTransmitRaw, enabled);
}

int MainApplicationController::addDestination(const std::string& host, const std::string& port,
                                              int protocol) {
    if (host.empty() || port.empty())
        return -1;
    lo_address address = lo_address_new_with_proto(protocol == kProtocolTcp ? LO_TCP : LO_UDP,
                                                   host.c_str(), port.c_str());
    if (address == nullptr)
        return -1;
    const juce::ScopedLock sl(stateLock_);
    const int index = oscSender_.addDestination(address);
    if (index >= 0)
        destinations_.push_back({host, port});
    return index;
}

int MainApplicationController::addOscDestination(const std::string& host, const std::string& port) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const int index = addDestination(host, port, kProtocolUdp);
    if (index >= 0) {
        values_->set(indexedKey(kKeyOscTransmitHost, index), toJuce(host));
        values_->set(indexedKey(kKeyOscTransmitPort, index), toJuce(port));
        values_->set(indexedKey(kKeyOscTransmitProtocol, index), kProtocolUdp);
    }
    return index;
}

void MainApplicationController::clearOscDestinations() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    {
        const juce::ScopedLock sl(stateLock_);
        oscSender_.clearDestinations();
        destinations_.clear();
    }
    for (int i = 0; i < kMaxOscDestinationKeys; ++i) {
        if (!values_->has(indexedKey(kKeyOscTransmitHost, i)))
            continue;
        values_->set(indexedKey(kKeyOscTransmitHost, i), juce::String());
        values_->set(indexedKey(kKeyOscTransmitPort, i), juce::String());
        preferences().removeValue(indexedKey(kKeyOscTransmitProtocol, i));
    }
}

std::vector<MainApplicationController::OscDestination>
MainApplicationController::oscDestinations() const {
    const juce::ScopedLock sl(stateLock_);
    return destinations_;
}

bool MainApplicationController::setOscReceiveEnabled(bool enabled) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_->set(kKeyOscReceiveEnabled, enabled);
    // Enabling again after a failed attempt (the port was taken) tries again
    // rather than reporting success while nothing listens.
    if (enabled && (!oscReceiveEnabled_.load() || !oscReceiver_.isListening())) {
        oscReceiveEnabled_ = true;
        return oscReceiver_.setPort(oscReceivePort_.load());
    }
    if (!enabled && oscReceiveEnabled_.load()) {
        oscReceiveEnabled_ = false;
        return oscReceiver_.setPort(0);
    }
    return true;
}

bool MainApplicationController::setOscReceivePort(int port) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const int listening = oscReceiver_.port();
    if (oscReceiveEnabled_.load() && !oscReceiver_.setPort(port)) {
        // A port that cannot be bound (taken, privileged, out of range)
        // leaves control where it was: the old port opened again, and
        // stored.
        if (listening != 0)
            oscReceiver_.setPort(listening);
        return false;
    }
    values_->set(kKeyOscReceivePort, port);
    oscReceivePort_ = port;
    return true;
}

std::string MainApplicationController::oscControlStatus() const {
    if (!oscReceiveEnabled())
        return "OSC control is off (preference \"OSCReceiveEnabled\")";
    const int port = oscReceiver_.port();
    if (port == 0)
        return "OSC control could not listen on port " + std::to_string(oscReceivePort());
    return "OSC control on " + oscReceiveAddress() + " port " + std::to_string(port);
}

bool MainApplicationController::setOscReceiveAddress(const std::string& address) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!oscReceiver_.setListenAddress(address))
        return false;
    // "" chooses the default; the address itself is stored.
    values_->set(kKeyOscReceiveAddress, toJuce(oscReceiver_.listenAddress()));
    return true;
}

// ---------------------------------------------------------------------------
// Presets

void MainApplicationController::setPresetError(const std::string& text) {
    presetError_.set(text);
}

std::string MainApplicationController::lastPresetError() const {
    return presetError_.text();
}

bool MainApplicationController::savePresetFile(const juce::File& file) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const auto document = PresetFile::createDocument(midiInputController_.segmentsXml());
    const PresetFile::Status status = PresetFile::write(file, *document);
    if (status != PresetFile::Status::Ok) {
        setPresetError(PresetFile::describe(status));
        if (status == PresetFile::Status::NotAPresetTarget)
            std::cerr << PresetFile::describe(status) << ": "
                      << file.getFullPathName().toStdString() << std::endl;
        return false;
    }
    setPresetError({});
    values_->set(ApplicationPreferences::kKeyLastSavedPreset, file.getFullPathName());
    return true;
}

bool MainApplicationController::loadPresetFile(const juce::File& file) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const PresetFile::ReadResult read = PresetFile::read(file);
    if (read.status != PresetFile::Status::Ok) {
        // The current zones stay.
        setPresetError(PresetFile::describe(read.status));
        return false;
    }
    const bool loaded = midiInputController_.loadSegmentsFromXml(*read.keyboardSegments);
    if (standaloneMode_.load())
        enterStandaloneMode();
    setPresetError(loaded ? std::string()
                          : PresetFile::describe(PresetFile::Status::ZonesRejected));
    return loaded;
}

bool MainApplicationController::savePresetPath(const std::string& path) {
    return savePresetFile(PresetFile::fileForPath(path));
}

bool MainApplicationController::loadPresetPath(const std::string& path) {
    return loadPresetFile(PresetFile::fileForPath(path));
}

void MainApplicationController::setPresetFileChooser(PresetFileChooser chooser) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    presetFileChooser_ = std::move(chooser);
}

bool MainApplicationController::savePresetInteractive() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    juce::File chosen;
    if (!presetFileChooser_ || !presetFileChooser_(true, kSavePresetTitle, chosen))
        return true;
    return savePresetFile(chosen);
}

bool MainApplicationController::loadPresetInteractive() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    juce::File chosen;
    if (!presetFileChooser_ || !presetFileChooser_(false, kLoadPresetTitle, chosen))
        return true;
    return loadPresetFile(chosen);
}

// ---------------------------------------------------------------------------
// Preferences

juce::PropertiesFile& MainApplicationController::preferences() {
    return *applicationProperties_;
}

juce::File MainApplicationController::preferencesFile() {
    return applicationProperties_->getFile();
}

void MainApplicationController::reportPreferencesError(const std::string& text) {
    preferencesError_.set(text);
    std::cerr << text << std::endl;
}

void MainApplicationController::clearPreferencesError() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    preferencesError_.clear();
}

std::string MainApplicationController::preferencesErrorMessage() const {
    return preferencesError_.text();
}

void MainApplicationController::applyPreferences() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (applicationProperties_ == nullptr)
        return;
    if (preferences().getAllProperties().size() == 0)
        resetPreferences();

    if (values_->has(kKeyLowestNote)) {
        const juce::String text = values_->text(kKeyLowestNote);
        const int note = text.getIntValue();
        if (text.trim().isNotEmpty() && text.trim().containsOnly("-0123456789") && note >= 0 &&
            note <= 127)
            setSensorLowestMidiNote(note);
    }

    if (values_->has(kKeyMidiInputPrimary)) {
        const juce::String name = values_->text(kKeyMidiInputPrimary);
        if (name == kStandaloneInput) {
            enterStandaloneMode();
        } else {
            const int id = midiInputController_.deviceIndex(name.toStdString());
            if (id >= 0)
                selectMidiInput(id, true);
        }
    }
    if (values_->has(kKeyMidiInputAuxiliary)) {
        const int id =
            midiInputController_.deviceIndex(values_->text(kKeyMidiInputAuxiliary).toStdString());
        if (id >= 0)
            selectMidiInput(id, false);
    }

    if (values_->has(kKeyOscTransmitEnabled))
        setOscSendEnabled(values_->isTrue(kKeyOscTransmitEnabled));
    if (values_->has(kKeyOscTransmitRaw))
        setOscSendRawFrames(values_->isTrue(kKeyOscTransmitRaw));

    for (int i = 0; i < kMaxOscDestinationKeys; ++i)
        addDestinationFromPreferences(i);

    // The listen address and the port come before reception is switched on,
    // so that the socket opens once, on the stored port (opening the default
    // port first and then moving would end in the same state).
    if (values_->has(kKeyOscReceiveAddress)) {
        // Only a complete numeric address: the resolver would read "0" as
        // 0.0.0.0, every interface. The stored text is kept as it is.
        const std::string address = values_->text(kKeyOscReceiveAddress).toStdString();
        if (!OscUdpReceiver::isNumericAddress(address) || !oscReceiver_.setListenAddress(address)) {
            oscReceiver_.setListenAddress({});
            std::cerr << "The preference \"" << kKeyOscReceiveAddress << "\" is \"" << address
                      << "\", not a complete numeric IPv4 or IPv6 address; OSC input listens on "
                      << oscReceiver_.listenAddress() << std::endl;
        }
    }
    if (values_->has(kKeyOscReceivePort)) {
        const juce::String text = values_->text(kKeyOscReceivePort).trim();
        const int port = text.getIntValue();
        if (text.isNotEmpty() && text.containsOnly("0123456789") && port >= 1 && port <= 65535)
            setOscReceivePort(port);
    }
    if (values_->has(kKeyOscReceiveEnabled))
        setOscReceiveEnabled(values_->isTrue(kKeyOscReceiveEnabled));
}

void MainApplicationController::addDestinationFromPreferences(int index) {
    const juce::String hostKey = indexedKey(kKeyOscTransmitHost, index);
    const juce::String portKey = indexedKey(kKeyOscTransmitPort, index);
    if (!values_->has(hostKey) || !values_->has(portKey))
        return;
    const std::string host = values_->text(hostKey).toStdString();
    const std::string port = values_->text(portKey).toStdString();
    const juce::String protocolKey = indexedKey(kKeyOscTransmitProtocol, index);
    const int protocol =
        values_->has(protocolKey) ? values_->text(protocolKey).getIntValue() : kProtocolUdp;
    if (host.empty() || port.empty() || (protocol != kProtocolUdp && protocol != kProtocolTcp))
        return;
    addDestination(host, port, protocol);
}

void MainApplicationController::resetPreferences() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    preferences().clear();
    setStartupPresetVibratoPitchBend();
    setStartupAutodetects(true);
}

void MainApplicationController::loadStartupPreset(const std::string& path) {
    // A failed load leaves the zones as they are and the program goes on.
    if (!loadPresetPath(path))
        std::cerr << "The start-up preset " << path << " was not loaded: " << lastPresetError()
                  << std::endl;
}

void MainApplicationController::runStartupActions() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (startupPresetIsLastSaved()) {
        if (values_->has(ApplicationPreferences::kKeyLastSavedPreset)) {
            const juce::String path = values_->text(ApplicationPreferences::kKeyLastSavedPreset);
            if (path.isNotEmpty())
                loadStartupPreset(path.toStdString());
        }
    } else if (startupPresetIsVibratoPitchBend()) {
        if (MidiKeyboardSegment* first = zone(0)) {
            first->addMappingFactory(new SonatileVibratoMappingFactory(keyboard_, *first), true);
            first->addMappingFactory(new SonatilePitchBendMappingFactory(keyboard_, *first), true);
        }
    } else if (!startupPresetIsNone()) {
        const std::string path = startupPresetPath();
        if (!path.empty())
            loadStartupPreset(path);
    }

    if (startupStartsDevice() && values_->has(kKeyDevice)) {
        const juce::String path = values_->text(kKeyDevice);
        // A device node is not a regular file; anything that exists and is
        // not a folder will do.
        if (juce::File::isAbsolutePath(path)) {
            const juce::File file(path);
            if (file.exists() && !file.isDirectory())
                startSensorDevice(path.toStdString());
        }
    }
}

bool MainApplicationController::startupStartsDevice() {
    return values_->startupStartsDevice();
}

void MainApplicationController::setStartupStartsDevice(bool starts) {
    values_->setStartupStartsDevice(starts);
}

bool MainApplicationController::startupAutodetects() {
    return values_->startupAutodetects();
}

void MainApplicationController::setStartupAutodetects(bool autodetects) {
    values_->setStartupAutodetects(autodetects);
}

bool MainApplicationController::startupPresetIsNone() {
    return values_->startupPresetIsNone();
}

bool MainApplicationController::startupPresetIsVibratoPitchBend() {
    return values_->startupPresetIsVibratoPitchBend();
}

bool MainApplicationController::startupPresetIsLastSaved() {
    return values_->startupPresetIsLastSaved();
}

std::string MainApplicationController::startupPresetPath() {
    return values_->startupPresetPath();
}

void MainApplicationController::setStartupPresetNone() {
    values_->setStartupPresetNone();
}

void MainApplicationController::setStartupPresetVibratoPitchBend() {
    values_->setStartupPresetVibratoPitchBend();
}

void MainApplicationController::setStartupPresetLastSaved() {
    values_->setStartupPresetLastSaved();
}

void MainApplicationController::setStartupPresetPath(const juce::File& file) {
    values_->setStartupPresetPath(file);
}

// ---------------------------------------------------------------------------
// Logging support

std::string MainApplicationController::loggingDirectory() const {
    const juce::ScopedLock sl(stateLock_);
    return loggingDirectory_;
}

bool MainApplicationController::startLogging() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return dataLogger_.startLogging();
}

void MainApplicationController::stopLogging() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    dataLogger_.stopLogging();
}

void MainApplicationController::setLoggingDirectory(const std::string& directory) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const juce::ScopedLock sl(stateLock_);
    loggingDirectory_ = directory;
}

bool MainApplicationController::prepareLoggingDirectory() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const std::string directory = loggingDirectory();
    if (directory.empty())
        return true;
    const juce::File folder(toJuce(directory));
    if (folder.isDirectory())
        return true;
    if (!folder.createDirectory().wasOk() || !folder.isDirectory()) {
        reportLoggingError("Cannot create log folder " + directory);
        return false;
    }
    return true;
}

void MainApplicationController::reportLoggingError(const std::string& text) {
    loggingError_.set(text);
    std::cerr << text << std::endl;
}

void MainApplicationController::clearLoggingError() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    loggingError_.clear();
}

std::string MainApplicationController::loggingErrorMessage() const {
    return loggingError_.text();
}

std::size_t MainApplicationController::pendingControlCommands() const {
    return oscController_ != nullptr ? oscController_->pendingCommands() : 0;
}

// ---------------------------------------------------------------------------
// Windows

void MainApplicationController::onMessageThread(std::function<void()> fn) {
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr)
        return;
    if (manager->isThisTheMessageThread()) {
        fn();
        return;
    }
    // Windows are only touched on the message thread; the controller is also
    // destroyed there, so the flag cannot change while fn runs.
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    juce::MessageManager::callAsync([alive, fn = std::move(fn)] {
        if (alive->load())
            fn();
    });
}

void MainApplicationController::fitDisplayWindowToKeyboard() {
    if (keyboardDisplayWindow_.load() == nullptr)
        return;
    onMessageThread([this] {
        AuxiliaryWindow* window = keyboardDisplayWindow_.load();
        if (window == nullptr)
            return;
        const KeyboardDisplay::Geometry g = keyboardDisplay_.geometry();
        const double ratio =
            g.totalHeight != 0.0f ? static_cast<double>(g.totalWidth) / g.totalHeight : 0.0;
        window->setFixedAspectRatio(ratio > 0.0 ? ratio : 0.0);
        AuxiliaryWindow::Bounds bounds = window->windowBounds();
        bounds.y = std::max(bounds.y, 44);
        window->setWindowBounds(bounds);
    });
}

void MainApplicationController::showKeyboardDisplayWindow() {
    if (keyboardDisplayWindow_.load() == nullptr)
        return;
    onMessageThread([this] {
        if (AuxiliaryWindow* window = keyboardDisplayWindow_.load())
            window->showOnDesktop();
    });
}

void MainApplicationController::showPreferencesWindow() {
    if (preferencesWindow_.load() == nullptr)
        return;
    onMessageThread([this] {
        if (AuxiliaryWindow* window = preferencesWindow_.load())
            window->showOnDesktop();
    });
}

// ---------------------------------------------------------------------------
// Note names

std::string MainApplicationController::midiNoteName(int note) {
    return MidiNoteNames::name(note);
}

int MainApplicationController::midiNoteFromName(const std::string& name) {
    return MidiNoteNames::fromName(name);
}

// ---------------------------------------------------------------------------
// Status

std::vector<MainApplicationController::StatusEntry> MainApplicationController::statusReport() {
    // The touches and notes are read before the frame counts, which only
    // grow: the counts then include every frame behind the state reported.
    // (The device counts a frame before decoding it, and a key's touch flag
    // is published with release and read with acquire.)
    int touches = 0;
    for (int note = 0; note < 128; ++note) {
        const PianoKey* key = keyboard_.key(note);
        if (key != nullptr && key->touchIsActive())
            ++touches;
    }
    int sounding = 0;
    int zones = 0;
    {
        // Zones are deleted only with the key-data lock held.
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        zones = midiInputController_.segmentCount();
        for (int i = 0; i < zones; ++i)
            if (const MidiKeyboardSegment* z = midiInputController_.segment(i))
                sounding += z->soundingNoteCount();
    }
    const SonatileDevice::FrameCounts frames = sensorDevice_.frameCounts();
    auto count = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
    return {{"framesReceived", count(frames.total())},
            {"centroidFrames", count(frames.centroid)},
            {"otherFrames", count(frames.other)},
            {"badFrames", count(frames.bad)},
            {"scanning", sensorDevice_.isGathering() ? 1 : 0},
            {"touchesOn", touches},
            {"notesSounding", sounding},
            {"zones", zones}};
}

std::string MainApplicationController::statusLine(const std::vector<StatusEntry>& report) {
    std::string line;
    for (const StatusEntry& entry : report) {
        if (!line.empty())
            line += ' ';
        line += entry.first;
        line += ' ';
        line += std::to_string(entry.second);
    }
    return line;
}
