#pragma once

#include "mappings/MappingZone.h"
#include "osc/OscHandler.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <string>

class PianoKeyboard;
class MidiSender;

// Turns the values that mappings send on their control paths ("if": note,
// value) into one MIDI controller stream per output channel of a zone: a
// control change (7- or 14-bit), the pitch wheel, channel pressure or
// polyphonic aftertouch. The contributions of several paths are summed per
// channel; the keyboard's own value of a controller, stored by the zone, can
// be added on top. A zone keeps at most one converter per controller and
// shares it among its mapping factories.
//
// Threads: messages arrive on the sender's thread (the mapping scheduler for
// mapping outputs); sendValue with force comes from the MIDI input thread
// through the zone; the configuration calls come from the factories on the
// message, OSC or key thread. One lock guards the contributions, sums and
// last-sent values; it is taken after the dispatcher's listener lock and
// before the router's lock. Subscriptions are edited outside it.
class OscMidiConverter : public OscHandler {
public:
    static constexpr int kPitchWheel = MappingZone::kPitchWheel;
    static constexpr int kChannelPressure = MappingZone::kChannelPressure;
    static constexpr int kPolyAftertouch = MappingZone::kPolyAftertouch;

    static constexpr int kOutOfRangeClip = 2;
    static constexpr int kOutOfRangeExtrapolate = 3;

    // Subscribes nothing yet.
    OscMidiConverter(PianoKeyboard& keyboard, MappingZone& zone, int controller);
    // Unsubscribes every path and waits until no delivery on another thread
    // can still be inside handleMessage. Message thread.
    ~OscMidiConverter() override;

    // Any thread; the zone sets it right after construction.
    void setMidiOutputRouter(MidiSender* router) { router_.store(router); }
    MidiSender* midiOutputRouter() const { return router_.load(); }

    int controller() const { return controller_; }

    // Forgets all contributions and sets the output range. Negative default or
    // centre select the controller's own (8192 for the pitch wheel, else 0).
    // 14-bit is forced on for the pitch wheel and off for controllers 96 and
    // above. Factory's thread.
    void setOutputRange(int defaultValue, int minimum, int maximum, int centre, bool use14Bit);
    // 0-130: adds the zone's stored value of that controller to the output;
    // anything else: none. Factory's thread.
    void setIncomingController(int index);
    int incomingController() const;

    // Registers (or re-registers) an input path and subscribes to it.
    // Factory's thread.
    void addControl(const std::string& path, float inputMinimum, float inputMaximum,
                    float inputCentre, int outOfRangeBehaviour);
    // Removes the path's contributions (re-sending the channels it touched)
    // and unsubscribes from it. Factory's thread.
    void removeControl(const std::string& path);
    bool hasControl(const std::string& path) const;

    // Forgets the channel's contributions and sends its default value.
    // Called when a key is about to start a note on the channel.
    void resetChannel(int channel);
    // Sends the channel's current output if it changed since the last send,
    // or always when forced. note is used by polyphonic aftertouch only (-1
    // for none). MIDI input thread (through the zone) or the sender's thread.
    void sendValue(int channel, int note, bool force);

    // The output value of a channel as sendValue would compute it now.
    int currentValue(int channel) const;

    // Handles a message on a registered path. Sender's thread.
    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

private:
    struct Control {
        int id = 0;
        int argumentIndex = 1;
        float inputMinimum = 0.0f;
        float inputMaximum = 0.0f;
        float normalisedCentre = 0.5f;
        int outOfRangeBehaviour = kOutOfRangeClip;
    };

    // The following run with lock_ held.
    int computeValue(int channel) const;
    void sendOutput(int channel, int note, int value);
    void removeControlLocked(const Control& control);

    PianoKeyboard& keyboard_;
    MappingZone& zone_;
    std::atomic<MidiSender*> router_{nullptr};
    const int controller_;

    mutable juce::CriticalSection lock_;
    bool use14Bit_ = false;
    int outputMinimum_ = 0;
    int outputMaximum_ = 0;
    int outputCentre_ = 0;
    int outputDefault_ = 0;
    int nextControlId_ = 0;
    int incomingController_ = -1;
    int incomingCentre_ = 0;
    std::map<std::string, Control, std::less<>> controls_;
    // What a control adds to a channel's sum. Every control has an entry for
    // each channel from the moment it is added, so that values arriving for
    // every frame never allocate; present tells whether a value was received
    // since the channel was last reset.
    struct Contribution {
        float value = 0.0f;
        bool present = false;
    };
    std::map<int, Contribution> contributions_; // key: control id * 16 + channel
    std::array<float, 16> channelSums_{};
    std::array<int, 16> lastSent_{};
};
