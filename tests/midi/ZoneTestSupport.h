/*
 * Lets a test watch what a keyboard segment asks of its mapping factories. TestZone overrides the
 * hook that makes them, so each factory it hands out is a RecordingFactory, which writes most of
 * its calls as short strings into a FactoryLog owned by the test. The test then compares a copy of
 * that list with the calls it expected. Command builds the liblo arguments of a control message,
 * and resultCode turns the reply into a plain int and frees it. Zone and factories hold the log by
 * reference, so it must outlive both.
 */
#pragma once

#include "WaitUntil.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include "midi/CapturingMidiPorts.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zone_test {

using test_support::waitUntil;

// What the recording factories of one test did, in call order.
struct FactoryLog {
    std::vector<std::string> calls;
    // Counted up by the RecordingFactory destructor. It is a running total for the log's whole
    // life, since clear() leaves it alone.
    int destroyed = 0;
    std::mutex mutex;

    void add(const std::string& call) {
        const std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(call);
    }
    // Returns the list by value, so the caller can compare it without the lock while other threads
    // go on adding.
    std::vector<std::string> copy() {
        const std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(mutex);
        calls.clear();
    }
};

// A MappingFactory that records the calls the zone makes and names itself
// the way the real factories do.
class RecordingFactory : public MappingFactory {
public:
    RecordingFactory(MidiKeyboardSegment& zone, std::string displayName, std::string presetType,
                     FactoryLog& log)
        : zone_(zone), displayName_(std::move(displayName)), presetType_(std::move(presetType)),
          log_(log) {}
    // Locks the log's mutex, so the log must still exist when the last factory is deleted.
    ~RecordingFactory() override {
        const std::lock_guard<std::mutex> guard(log_.mutex);
        ++log_.destroyed;
    }

    std::string getName() override { return displayName_; }
    std::string getControlName() override { return controlName_; }
    std::string getShortName() override { return shortName_; }
    // An empty name changes nothing. Otherwise "vibrato" in a zone with output port 2 gives the
    // control name "/sonatiles/mapping/segment2/vibrato". The port is read only here, so a later
    // port change shows up only after the next setName().
    void setName(const std::string& shortName) override {
        if (shortName.empty())
            return;
        shortName_ = shortName;
        controlName_ =
            "/sonatiles/mapping/segment" + std::to_string(zone_.outputPort()) + "/" + shortName;
    }

    // This factory never holds a Mapping, so the zone finds none for any note.
    Mapping* mappingForNote(int) override { return nullptr; }
    std::vector<int> activeMappingNotes() override { return {}; }
    void removeAllMappings() override { log_.add("removeAll"); }
    void removeMapping(int note) override { log_.add("remove " + std::to_string(note)); }
    void muteMapping(int note) override { log_.add("mute " + std::to_string(note)); }
    void muteAllMappings() override { log_.add("muteAll"); }
    // The flag appears in the entry only when it is true: "unmute 60 resend" against "unmute 60".
    void unmuteMapping(int note, bool resend) override {
        log_.add("unmute " + std::to_string(note) + (resend ? " resend" : ""));
    }
    // Unlike in unmuteMapping(), the flag is not recorded, so a test cannot tell the two forms
    // apart here.
    void unmuteAllMappings(bool) override { log_.add("unmuteAll"); }
    int bypassState() override { return bypassed_ ? Bypassed : NotBypassed; }
    // Not logged; a test sees the effect through bypassState().
    void setBypassed(bool bypassed) override { bypassed_ = bypassed; }

    // This and the three note callbacks below record the note number alone. The flags and pointers
    // are never touched, so a null pointer is fine here.
    void touchBegan(int note, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                    KeyPositionTracker*) override {
        log_.add("touchBegan " + std::to_string(note));
    }
    void touchEnded(int note, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                    KeyPositionTracker*) override {
        log_.add("touchEnded " + std::to_string(note));
    }
    void midiNoteOn(int note, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                    KeyPositionTracker*) override {
        log_.add("noteOn " + std::to_string(note));
    }
    void midiNoteOff(int note, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                     KeyPositionTracker*) override {
        log_.add("noteOff " + std::to_string(note));
    }
    // The motion callbacks leave no entry, so expected call lists need not allow for them.
    void keyMotionActive(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                         KeyPositionTracker*) override {}
    void keyMotionIdle(int, bool, bool, Node<KeyTouchFrame>*, Node<float>*,
                       KeyPositionTracker*) override {}
    void noteWillBegin(int note, int channel, int) override {
        log_.add("noteWillBegin " + std::to_string(note) + " " + std::to_string(channel));
    }

    // "/ping" answers "/pong" 1, "/ok" answers "/result" 0, anything else
    // nothing.
    OscMessage* handleControlMessage(const char* path, const char*, int, lo_arg**,
                                     lo_message) override {
        // Logged before the path is looked at, so commands that get no answer appear in the log
        // too.
        log_.add(std::string("command ") + path);
        if (std::string(path) == "/ping")
            return OscMessage::create("/pong", "i", 1);
        if (std::string(path) == "/ok")
            return OscMessage::create("/result", "i", 0);
        return nullptr;
    }

    // The caller owns the returned element, and the VALUE child belongs to that element. Of the
    // names only the control name is stored, in the form loadPreset() looks for.
    juce::XmlElement* getPreset() override {
        auto* element = new juce::XmlElement("MappingFactory");
        element->setAttribute("type", presetType_);
        auto* value = element->createNewChildElement("VALUE");
        value->setAttribute("name", "controlName");
        value->setAttribute("val", controlName_);
        return element;
    }
    // Needs a "controlName" value; fails for a "fail" attribute.
    bool loadPreset(const juce::XmlElement* preset) override {
        if (preset == nullptr || preset->hasAttribute("fail"))
            return false;
        // The first matching VALUE wins and the rest are not read. The short name stays as it was,
        // so after a load it need not agree with the control name until setName() runs again.
        for (const auto* child : preset->getChildWithTagNameIterator("VALUE"))
            if (child->getStringAttribute("name") == "controlName") {
                controlName_ = child->getStringAttribute("val").toStdString();
                return true;
            }
        return false;
    }

private:
    MidiKeyboardSegment& zone_;
    std::string displayName_;
    std::string presetType_;
    FactoryLog& log_;
    std::string controlName_;
    std::string shortName_;
    bool bypassed_ = false;
};

// A zone whose mapping types are recording factories with the real types'
// display names.
class TestZone : public MidiKeyboardSegment {
public:
    TestZone(PianoKeyboard& keyboard, FactoryLog& log) : MidiKeyboardSegment(keyboard), log_(log) {}

protected:
    // The index goes straight into the table, so it must lie in 0 to 6. The line breaks are part
    // of the display names: index 2 gives "Pitch\nBend".
    MappingFactory* makeMappingFactory(int typeIndex) override {
        static const char* const names[] = {
            "Control",      "Vibrato",        "Pitch\nBend", "Split\nKeys", "Multi-Finger\nTrigger",
            "Onset\nAngle", "Release\nAngle",
        };
        return new RecordingFactory(*this, names[typeIndex], mappingTypePresetName(typeIndex),
                                    log_);
    }

private:
    FactoryLog& log_;
};

// A liblo message built for a command, freed on destruction.
class Command {
public:
    Command() : message_(lo_message_new()) {}
    ~Command() { lo_message_free(message_); }
    // A copy would free the same liblo message a second time.
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // The adders return the object itself so that arguments can be chained in order: i(3).f(0.5f)
    // builds the types "if".
    Command& i(int v) {
        lo_message_add_int32(message_, v);
        return *this;
    }
    Command& f(float v) {
        lo_message_add_float(message_, v);
        return *this;
    }
    Command& s(const char* v) {
        lo_message_add_string(message_, v);
        return *this;
    }
    // Takes the type string with or without its leading comma, so ",if" and "if" both give "if".
    // The text belongs to the message and goes with it.
    const char* types() const {
        const char* t = lo_message_get_types(message_);
        return t == nullptr ? "" : (*t == ',' ? t + 1 : t);
    }
    int count() const { return lo_message_get_argc(message_); }
    // Ask for these after the last argument has been added; the array belongs to the message.
    lo_arg** values() const { return lo_message_get_argv(message_); }
    lo_message message() const { return message_; }

private:
    lo_message message_;
};

// The int answer of a "/result" reply; -1 for no reply, -2 for another reply.
inline int resultCode(OscMessage* reply) {
    // Takes ownership at once, so the reply is freed on each way out. Path and types are checked
    // before argument 0 is read: "/result" 0 gives 0, while "/pong" 1 gives -2.
    std::unique_ptr<OscMessage> owned(reply);
    if (owned == nullptr)
        return -1;
    if (owned->path() != "/result" || owned->types() != "i")
        return -2;
    return oscArgInt32(lo_message_get_argv(owned->message())[0]);
}
inline int resultCode(std::unique_ptr<OscMessage> reply) {
    // release() gives up ownership before the other overload takes it, so the reply is freed once.
    return resultCode(reply.release());
}

} // namespace zone_test
