#include "app/MainApplicationController.h"

#include "app/DataLogger.h"
#include "app/EngineParts.h"

#include "app/MainApplicationOSCController.h"
#include "app/MidiNoteNames.h"
#include "app/PresetFile.h"
#include "core/MessageThreadCheck.h"
#include "keyboard/PianoKey.h"
#include "midi/MidiKeyboardSegment.h"

#include <juce_events/juce_events.h>

#include <algorithm>

// ---------------------------------------------------------------------------
// Construction and destruction

MainApplicationController::MainApplicationController(const juce::File& preferencesFolder)
    : MainApplicationController(preferencesFolder, nullptr) {}

MainApplicationController::MainApplicationController(const juce::File& preferencesFolder,
                                                     std::unique_ptr<MidiPorts> midiPorts)
    : preferences_(preferencesFolder), engine_(std::make_unique<EngineParts>(std::move(midiPorts))),
      oscSender_(engine_->oscSender), keyboard_(engine_->keyboard), midiPorts_(*engine_->midiPorts),
      midiInputController_(engine_->midiInputController),
      midiOutputRouter_(engine_->midiOutputRouter), oscReceiver_(engine_->oscReceiver),
      sensorDevice_(engine_->sensorDevice), emulator_(engine_->emulator),
      keyboardDisplay_(engine_->keyboardDisplay),
      midi_(keyboard_, midiInputController_, midiOutputRouter_, preferences_.values()),
      zones_(keyboard_, midiInputController_, midi_),
      osc_(oscSender_, oscReceiver_, sensorDevice_, preferences_.values()),
      device_(keyboard_, sensorDevice_, emulator_, keyboardDisplay_, preferences_.values(),
              [this](std::function<void()> fn) { onMessageThread(std::move(fn)); }),
      presets_(midiInputController_, midi_, preferences_.values()),
      dataLogger_(std::make_unique<DataLogger>(*this)) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The hub copies its messages to the sender, which stays off until the
    // user (or the preferences) switch it on.
    keyboard_.setOscSender(&oscSender_);
    oscSender_.setEnabled(false);

    keyboard_.setMidiOutput(&midiOutputRouter_);
    keyboard_.setDisplay(&keyboardDisplay_);
    if (keyboard_.displayLowestKey() >= 0)
        keyboardDisplay_.setKeyboardRange(keyboard_.displayLowestKey(),
                                          keyboard_.displayHighestKey());

    midiInputController_.setMidiOutputRouter(&midiOutputRouter_);
    keyboardDisplay_.setKeyboardRange(36, 72);

    zones_.add();
    applyPreferences();
    // The default destination is not remembered in the preferences.
    osc_.addDefaultDestinationIfNone();

    oscController_ = std::make_unique<MainApplicationOSCController>(*this, oscReceiver_);
}

MainApplicationController::~MainApplicationController() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    alive_->store(false);
    dataLogger_->stopLogging();

    // First silence every thread that could call into the zones, the control
    // interface or this object while they are taken apart: OSC reception
    // (joins the server thread), the sensor device's scanning (joins its
    // threads, sending the stop command) and the MIDI inputs.
    osc_.stopReceiving();
    sensorDevice_.stopAutoGather(true);
    midiInputController_.disableAllPorts(false);

    device_.shutDown();
    midiInputController_.removeAllSegments();
    oscController_.reset();

    // The display and the router go before the hub, whose threads must not
    // reach them any more.
    keyboard_.setDisplay(nullptr);
    keyboard_.setMidiOutput(nullptr);
    // The hub keeps its OSC sender, which is destroyed after the hub: the
    // mapping thread may send until the hub's destructor joins it. The
    // services go first, the octave detection leaving the hub; the
    // preferences store, first built, is destroyed last and writes what is
    // pending.
}

// ---------------------------------------------------------------------------
// Operations that take several services

bool MainApplicationController::startDeviceScanning() {
    return sensorDevice_.startAutoGather();
}

bool MainApplicationController::startSensorDevice(const std::string& path, DevicePath kind) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!device_.open(path, kind))
        return device_.fail(kFailedToOpen);
    if (!device_.identify())
        return device_.fail(kDeviceNotRecognized); // the port stays open
    fitDisplayWindowToKeyboard();
    if (!startDeviceScanning())
        return device_.fail(kFailedToStart);
    device_.clearStatus();
    showKeyboardDisplayWindow();
    if (startupAutodetects())
        startOctaveAutodetect();
    return true;
}

MidiKeyboardSegment* MainApplicationController::addZone() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    int number = -1;
    return zones_.add(&number) == ZoneService::Result::Done ? zones_.zoneWithNumber(number)
                                                            : nullptr;
}

bool MainApplicationController::savePresetPath(const std::string& path) {
    return savePresetFile(PresetFile::fileForPath(path));
}

bool MainApplicationController::loadPresetPath(const std::string& path) {
    return loadPresetFile(PresetFile::fileForPath(path));
}

void MainApplicationController::applyPreferences() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    preferences_.resetIfEmpty();
    device_.applyPreferences();
    midi_.applyPreferences();
    osc_.applyPreferences();
}

void MainApplicationController::runStartupActions() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (startupPresetIsLastSaved()) {
        const juce::String path = values().text(ApplicationPreferences::kKeyLastSavedPreset);
        if (path.isNotEmpty())
            presets_.loadAtStartup(path.toStdString());
    } else if (startupPresetIsVibratoPitchBend()) {
        zones_.addVibratoPitchBendMappings();
    } else if (!startupPresetIsNone() && !startupPresetPath().empty()) {
        presets_.loadAtStartup(startupPresetPath());
    }
    const std::string device = device_.storedDevicePath();
    if (startupStartsDevice() && !device.empty())
        startSensorDevice(device);
}

// ---------------------------------------------------------------------------
// Logging

bool MainApplicationController::startLogging() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return dataLogger_->startLogging();
}

void MainApplicationController::stopLogging() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    dataLogger_->stopLogging();
}

bool MainApplicationController::loggingActive() const {
    return dataLogger_->loggingActive();
}

void MainApplicationController::stopSensorScanning() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    sensorDevice_.stopAutoGather(true);
}

std::size_t MainApplicationController::pendingControlCommands() const {
    // The control interface is missing while the constructor is still at work and once the
    // destructor has reset it; nothing is pending then.
    return oscController_ != nullptr ? oscController_->pendingCommands() : 0;
}

// ---------------------------------------------------------------------------
// Windows

void MainApplicationController::onMessageThread(std::function<void()> fn) {
    // Asks without creating a message manager, because one made here could belong to the wrong
    // thread. When there is none, no message loop can run the work, and it is dropped.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr)
        return;
    // On the message thread fn runs at once, so its effect is there when the call returns. From
    // other threads it runs later, and the caller must not count on it.
    if (manager->isThisTheMessageThread()) {
        fn();
        return;
    }
    // Windows are only touched on the message thread; the controller is also
    // destroyed there, so the flag cannot change while fn runs.
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    // The lambda holds its own share of the flag, so the flag can still be read after the
    // controller is gone. fn may have captured the controller and is therefore called only while
    // the flag is true.
    juce::MessageManager::callAsync([alive, fn = std::move(fn)] {
        if (alive->load())
            fn();
    });
}

void MainApplicationController::fitDisplayWindowToKeyboard() {
    if (keyboardDisplayWindow_.load() == nullptr)
        return;
    onMessageThread([this] {
        // Loaded again because the window may have been closed between the queueing of this work
        // and its run; the test outside merely avoids queueing for nothing.
        AuxiliaryWindow* window = keyboardDisplayWindow_.load();
        if (window == nullptr)
            return;
        const KeyboardDisplay::Geometry g = keyboardDisplay_.geometry();
        // A display 800 wide and 200 high gives 4.0. The height is tested first to avoid a
        // division by zero, in which case the ratio is 0.0.
        const double ratio =
            g.totalHeight != 0.0f ? static_cast<double>(g.totalWidth) / g.totalHeight : 0.0;
        window->setFixedAspectRatio(ratio > 0.0 ? ratio : 0.0);
        AuxiliaryWindow::Bounds bounds = window->windowBounds();
        // Keeps the top edge at 44 or below it on the screen: a y of 10 becomes 44, a y of 100
        // stays.
        bounds.y = std::max(bounds.y, 44);
        window->setWindowBounds(bounds);
    });
}

void MainApplicationController::showKeyboardDisplayWindow() {
    if (keyboardDisplayWindow_.load() == nullptr)
        return;
    // The window is looked up again inside, for the same reason as in
    // fitDisplayWindowToKeyboard().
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
        // A note may have no key in the hub, so null is skipped rather than counted.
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
    // The frame counters are unsigned, while the entries carry one signed type for all values.
    auto count = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
    // The names and their order are what statusLine() prints, so anything that reads the printed
    // report depends on both.
    return {{"framesReceived", count(frames.total())},
            {"centroidFrames", count(frames.centroid)},
            {"otherFrames", count(frames.other)},
            {"badFrames", count(frames.bad)},
            {"scanning", sensorDevice_.isGathering() ? 1 : 0},
            {"touchesOn", touches},
            {"notesSounding", sounding},
            {"zones", zones}};
}

// Joins names and values with single spaces: touchesOn with 0 and zones with 1 give "touchesOn 0
// zones 1". An empty report gives an empty line.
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
