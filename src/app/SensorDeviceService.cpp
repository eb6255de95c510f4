/*
 * Ties the serial device to the keyboard display, the emulator and the stored preferences, and
 * works out the device's lowest note from a played key. A device is opened first and identified
 * next, as identify needs answers from the open port. Detection subscribes to note-on messages,
 * and handleMessage compares the played note with the touched keys. One atomic flag, shared
 * between the message thread and the dispatching thread, decides who ends the detection.
 */
#include "app/SensorDeviceService.h"

#include "app/ApplicationPreferences.h"
#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"
#include "device/SerialPort.h"
#include "device/SonatileDevice.h"
#include "device/SonatileOscEmulator.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "osc/OscArgumentReaders.h"

#include <cstring>
#include <utility>

using Prefs = ApplicationPreferences;

SensorDeviceService::SensorDeviceService(PianoKeyboard& keyboard, SonatileDevice& device,
                                         SonatileOscEmulator& emulator, KeyboardDisplay& display,
                                         ApplicationPreferences& values, Post post)
    : keyboard_(keyboard), device_(device), emulator_(emulator), display_(display), values_(values),
      post_(std::move(post)) {
    setDispatcher(&keyboard_);
}

// The subscriptions are dropped while the dispatcher is still set; only then is the dispatcher
// cleared.
SensorDeviceService::~SensorDeviceService() {
    shutDown();
    setDispatcher(nullptr);
}

void SensorDeviceService::shutDown() {
    unsubscribeAll();
    octaveAutodetectActive_ = false;
}

std::vector<std::string> SensorDeviceService::listDevices() const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return SerialPort::listCandidatePorts();
}

bool SensorDeviceService::open(const std::string& path, DevicePath kind) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!device_.openPort(path))
        return false;
    // The path is stored only once the port has opened, so a failed attempt does not displace the
    // remembered device.
    if (kind == DevicePath::Remember)
        values_.set(Prefs::kKeyDevice, juce::String::fromUTF8(path.c_str()));
    return true;
}

bool SensorDeviceService::identify() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    bool identified = false;
    // The loop ends at the first answer, so a device that replies to its third query is asked
    // three times.
    for (int attempt = 0; attempt < kStatusAttempts && !identified; ++attempt)
        identified = device_.queryStatus();
    if (!identified)
        return false;
    // A negative lowest sensed note leaves the display's range as it is. Otherwise the upper
    // argument is built from the layout: lowest note 48, two octaves and key offset 0 give 48 + 24
    // + 0 = 72.
    if (device_.lowestSensedNote() >= 0)
        display_.setKeyboardRange(device_.lowestSensedNote(), device_.lowestMidiNote() +
                                                                  12 * device_.octaveCount() +
                                                                  device_.keyOffset());
    return true;
}

void SensorDeviceService::close() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (device_.isOpen())
        device_.closePort();
}

bool SensorDeviceService::running() const {
    return device_.isGathering();
}

bool SensorDeviceService::fail(const char* message) {
    status_.report(message);
    return false;
}

// Does not check the range itself; applyPreferences tests for 0 to 127 before calling. The drawn
// touches are cleared before the notes change under them.
void SensorDeviceService::setLowestMidiNote(int note) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    display_.clearAllTouches();
    emulator_.setLowestMidiNote(note);
    device_.setLowestMidiNote(note);
    values_.set(Prefs::kKeyLowestNote, note);
}

int SensorDeviceService::lowestMidiNote() const {
    return device_.lowestMidiNote();
}

void SensorDeviceService::startOctaveAutodetect() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    bool expected = false;
    // The exchange succeeds only when detection was off, so repeated starts subscribe once. The
    // flag is already set when the subscription begins, because handleMessage ignores notes while
    // it is false.
    if (octaveAutodetectActive_.compare_exchange_strong(expected, true))
        subscribe("/midi/noteon");
}

void SensorDeviceService::stopOctaveAutodetect() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    endOctaveAutodetect();
}

void SensorDeviceService::endOctaveAutodetect() {
    bool expected = true;
    // A stop on the message thread and a detection finishing on another thread may meet here. Only
    // the one that turns the flag from true to false unsubscribes.
    if (octaveAutodetectActive_.compare_exchange_strong(expected, false))
        unsubscribe("/midi/noteon");
}

bool SensorDeviceService::handleMessage(const char* path, const char* types, int numValues,
                                        lo_arg** values, void* /*userData*/) {
    LogSink::out(path);
    if (std::strcmp(path, "/midi/noteon") != 0 || !octaveAutodetectActive_.load() ||
        numValues < 1 || types == nullptr || types[0] != 'i')
        return false;
    const int played = oscArgInt32(values[0]);
    if (played < 0 || played > 127)
        return false;

    int count = 0;
    int touched = -1;
    // Visits each note of the played pitch class: for played 64 it starts at 64 % 12 = 4 and goes
    // 4, 16, 28 up to 124. Notes without a key are skipped.
    for (int k = played % 12; k <= 127; k += 12) {
        PianoKey* key = keyboard_.key(k);
        if (key != nullptr && key->touchIsActive()) {
            ++count;
            touched = k;
        }
    }
    // With no touched key, or with several, the match is ambiguous; detection stays on and waits
    // for another note.
    if (count != 1)
        return false;

    // The shift is the distance from the touched key to the played note. With a lowest note of 36,
    // key 52 touched and 64 played, it becomes 36 + 12 = 48. A result outside 0 to 127 is not
    // applied, but detection still ends.
    const int lowest = device_.lowestMidiNote() + (played - touched);
    if (lowest >= 0 && lowest <= 127) {
        device_.setLowestMidiNote(lowest);
        // The store's lock is held while it writes its file: the MIDI or
        // sensor thread leaves the preference to the message thread.
        post_([this, lowest] { values_.set(Prefs::kKeyLowestNote, lowest); });
    }
    endOctaveAutodetect();
    return false;
}

void SensorDeviceService::applyPreferences() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!values_.has(Prefs::kKeyLowestNote))
        return;
    const juce::String text = values_.text(Prefs::kKeyLowestNote);
    const int note = text.getIntValue();
    // getIntValue() gives 0 for text without a number, so the character test keeps a word from
    // being applied as note 0. "-5" passes that test and is then stopped by the range.
    if (text.trim().isNotEmpty() && text.trim().containsOnly("-0123456789") && note >= 0 &&
        note <= 127)
        setLowestMidiNote(note);
}

std::string SensorDeviceService::storedDevicePath() const {
    if (!values_.has(Prefs::kKeyDevice))
        return {};
    const juce::String path = values_.text(Prefs::kKeyDevice);
    // A device node is not a regular file; anything that exists and is not a
    // folder will do.
    if (!juce::File::isAbsolutePath(path))
        return {};
    const juce::File file(path);
    return file.exists() && !file.isDirectory() ? path.toStdString() : std::string();
}
