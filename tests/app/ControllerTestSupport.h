#pragma once

#include "app/AuxiliaryWindow.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "midi/CapturingMidiPorts.h"
#include "midi/MidiInputController.h"
#include "osc/OscMessageBuilding.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <string>

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempFolder {
public:
    TempFolder()
        : folder_(juce::File::getSpecialLocation(juce::File::tempDirectory)
                      .getChildFile("sonatiles-app-test-" + juce::Uuid().toString())) {
        folder_.createDirectory();
    }
    ~TempFolder() { folder_.deleteRecursively(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const juce::File& path() const { return folder_; }
    juce::File child(const char* name) const { return folder_.getChildFile(name); }

private:
    juce::File folder_;
};

using PreferenceMap = std::map<std::string, std::string>;

// Strikes middle C `count` times (a note-on, then its note-off) on the MIDI
// input, as the keyboard would.
inline void playNotes(MainApplicationController& controller, int count = 1) {
    for (int i = 0; i < count; ++i) {
        controller.midiInputController().handleIncomingMidiMessage(
            nullptr, juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)));
        controller.midiInputController().handleIncomingMidiMessage(
            nullptr, juce::MidiMessage::noteOff(1, 60));
    }
}

// Delivers "/sonatiles" + path with the arguments (types as for
// newOscMessage) through the controller's UDP receiver, as its server thread
// delivers a message from another program: the command is queued for the
// message thread. Returns whether a handler took it. Any thread.
inline bool deliverControlCommandV(MainApplicationController& controller, const char* path,
                                   const char* types, va_list args) {
    lo_message message = newOscMessage(types, args);
    const std::string full = std::string("/sonatiles") + path;
    OscUdpReceiver& receiver = controller.oscReceiver();
    const bool handled = receiver.dispatchReceivedMessage(
        "/sonatiles", full.c_str(), oscMessageTypes(message), lo_message_get_argc(message),
        lo_message_get_argv(message), &receiver);
    lo_message_free(message);
    return handled;
}
inline bool deliverControlCommand(MainApplicationController& controller, const char* path,
                                  const char* types = "", ...) {
    va_list args;
    va_start(args, types);
    const bool handled = deliverControlCommandV(controller, path, types, args);
    va_end(args);
    return handled;
}

inline juce::File preferencesFileIn(const juce::File& folder) {
    return folder.getChildFile("Sonatiles.properties");
}

// Writes a properties file in the framework's XML form.
inline void writePreferences(const juce::File& folder, const PreferenceMap& values) {
    juce::XmlElement root("PROPERTIES");
    for (const auto& [key, value] : values) {
        juce::XmlElement* e = root.createNewChildElement("VALUE");
        e->setAttribute("name", juce::String(key));
        e->setAttribute("val", juce::String(value));
    }
    folder.createDirectory();
    root.writeTo(preferencesFileIn(folder));
}

// Every key of the properties file as written on disk.
inline PreferenceMap readPreferences(const juce::File& folder) {
    PreferenceMap values;
    if (auto root = juce::parseXML(preferencesFileIn(folder)))
        for (const juce::XmlElement* e : root->getChildWithTagNameIterator("VALUE"))
            values[e->getStringAttribute("name").toStdString()] =
                e->getStringAttribute("val").toStdString();
    return values;
}

// A controller on a test folder with in-memory MIDI devices ("In A".."In D",
// "Out A".."Out C"); ports stays valid while the controller lives.
struct ControllerRig {
    explicit ControllerRig(const juce::File& folder, bool virtualOutput = false) {
        auto capturing = std::make_unique<CapturingMidiPorts>();
        capturing->virtualOutputSupported = virtualOutput;
        ports = capturing.get();
        controller = std::make_unique<MainApplicationController>(folder, std::move(capturing));
    }
    MainApplicationController& operator*() { return *controller; }
    MainApplicationController* operator->() { return controller.get(); }

    CapturingMidiPorts* ports = nullptr;
    std::unique_ptr<MainApplicationController> controller;
};

// Records what the controller asks of a window.
class FakeWindow : public AuxiliaryWindow {
public:
    void showOnDesktop() override { ++shown; }
    void setFixedAspectRatio(double ratio) override {
        aspectRatio = ratio;
        ++ratioChanges;
    }
    Bounds windowBounds() const override { return bounds; }
    void setWindowBounds(const Bounds& b) override {
        bounds = b;
        ++boundsChanges;
    }

    int shown = 0;
    int ratioChanges = 0;
    int boundsChanges = 0;
    double aspectRatio = -1.0;
    Bounds bounds{100, 10, 800, 200};
};

// The controller tests' fixture: a temporary folder for the preferences.
class ControllerTest : public ::testing::Test {
protected:
    TempFolder temp;
};
