/*
 * Two recording doubles for the keyboard tests, which turn what a key sends out into lines of text
 * that a test can compare exactly. One subscribes to message paths on the keyboard and logs what
 * is dispatched there; the other is registered as a zone's factory and logs the direct calls it
 * gets. The log guards its lines with a mutex, while the factory's vectors are public and have no
 * lock, so a test drives the keys and reads them from one thread.
 */
#pragma once

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscHandler.h"

#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Records the internal messages of the given paths as text:
// "/midi/noteon 60 2 100", floats with up to 6 significant digits.
class MessageLog : public OscHandler {
public:
    MessageLog(PianoKeyboard& keyboard, std::initializer_list<const char*> paths) {
        // The hub is set before the loop because subscribe is given only the path.
        setDispatcher(&keyboard);
        for (const char* path : paths)
            subscribe(path);
    }

    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void*) override {
        std::ostringstream line;
        line << path;
        // Stops at the shorter of the value count and the type string. A type other than 'i' or
        // 'f' adds no text, so such an argument leaves no trace in the line.
        for (int i = 0; i < numValues && types[i] != '\0'; ++i) {
            if (types[i] == 'i')
                line << ' ' << oscArgInt32(values[i]);
            else if (types[i] == 'f')
                line << ' ' << oscArgFloat32(values[i]);
        }
        // Taken only once the text is complete, so the lock covers no more than the append.
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line.str());
        return true;
    }

    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so the caller compares a snapshot that later
        // messages can't change.
        return lines_;
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A factory that records the key events it receives, as text such as
// "touchBegan 60 0 0". Mapping management is not exercised here.
class RecordingFactory : public MappingFactory {
public:
    // With the name "low" an event reads "low:touchBegan 60 0 0"; with an empty name the prefix
    // and its colon are both dropped.
    explicit RecordingFactory(std::string name = "") : name_(std::move(name)) {}

    Mapping* mappingForNote(int) override { return nullptr; }
    std::vector<int> activeMappingNotes() override { return {}; }
    void removeAllMappings() override {}
    void removeMapping(int) override {}
    void muteMapping(int) override {}
    void muteAllMappings() override {}
    void unmuteMapping(int, bool) override {}
    void unmuteAllMappings(bool) override {}
    int bypassState() override { return NotBypassed; }
    void setBypassed(bool) override {}

    void touchBegan(int n, bool a, bool b, Node<KeyTouchFrame>* t, Node<float>*,
                    KeyPositionTracker*) override {
        record("touchBegan", n, a, b, t);
    }
    void touchEnded(int n, bool a, bool b, Node<KeyTouchFrame>* t, Node<float>*,
                    KeyPositionTracker*) override {
        record("touchEnded", n, a, b, t);
    }
    void midiNoteOn(int n, bool a, bool b, Node<KeyTouchFrame>* t, Node<float>*,
                    KeyPositionTracker*) override {
        record("midiNoteOn", n, a, b, t);
    }
    void midiNoteOff(int n, bool a, bool b, Node<KeyTouchFrame>* t, Node<float>*,
                     KeyPositionTracker*) override {
        record("midiNoteOff", n, a, b, t);
    }
    void keyMotionActive(int n, bool a, bool b, Node<KeyTouchFrame>* t, Node<float>*,
                         KeyPositionTracker*) override {
        record("keyMotionActive", n, a, b, t);
    }
    void keyMotionIdle(int n, bool a, bool b, Node<KeyTouchFrame>* t, Node<float>*,
                       KeyPositionTracker*) override {
        record("keyMotionIdle", n, a, b, t);
    }
    // Receives no touch buffer, so it adds to events but not to bufferSizes. After one of these
    // the two vectors no longer match index by index.
    void noteWillBegin(int n, int channel, int velocity) override {
        events.push_back(prefix() + "noteWillBegin " + std::to_string(n) + " " +
                         std::to_string(channel) + " " + std::to_string(velocity));
    }

    juce::XmlElement* getPreset() override { return nullptr; }
    bool loadPreset(const juce::XmlElement*) override { return false; }

    std::vector<std::string> events;
    // Touch buffer sizes seen with each event, to check what was stored when.
    std::vector<unsigned int> bufferSizes;

private:
    std::string prefix() const { return name_.empty() ? std::string() : name_ + ":"; }
    // The flags go through std::to_string as integers, so they appear as 1 or 0.
    void record(const char* what, int n, bool a, bool b, Node<KeyTouchFrame>* touchBuffer) {
        events.push_back(prefix() + what + " " + std::to_string(n) + " " + std::to_string(a) + " " +
                         std::to_string(b));
        // A null buffer is stored as 0, the same as an empty one.
        bufferSizes.push_back(touchBuffer != nullptr ? touchBuffer->size() : 0u);
    }

    std::string name_;
};
