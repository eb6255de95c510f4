#pragma once

#include "keyboard/MidiSender.h"
#include "midi/ports/MidiOutputPort.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class MidiPorts;

// Owns the open MIDI outputs and sends MIDI to them by zone number. Each zone
// number maps to at most one open output; a zone without one is silent.
//
// Sends come from the MIDI input, mapping scheduler and sensor threads at the
// same time as the message thread opens and closes outputs. Sends share the
// zone map under a read lock (they never wait for each other); enablePort and
// disablePort change it under the write lock, and a port taken out of the map
// is closed only after the write lock has been released, so no send can be
// using it then and senders are blocked only for the map edit itself.
class MidiOutputRouter : public MidiSender {
public:
    // Device index of the virtual output: a port the program publishes under
    // its own name, where the platform offers one.
    static constexpr int kVirtualOutput = -2;

    explicit MidiOutputRouter(MidiPorts& ports);
    // Closes every output.
    ~MidiOutputRouter() override;
    MidiOutputRouter(const MidiOutputRouter&) = delete;
    MidiOutputRouter& operator=(const MidiOutputRouter&) = delete;

    // The devices that can be opened, (index, name) in list order. Message
    // thread.
    std::vector<std::pair<int, std::string>> availableMidiDevices();
    // "" when the index is out of range. Message thread.
    std::string deviceName(int index);
    // The first device with exactly this name, -1 when none. Message thread.
    int deviceIndex(const std::string& name);
    // Whether enablePort accepts kVirtualOutput. Message thread.
    bool supportsVirtualOutput();

    // Closes the zone's current output, if any, then opens the device (or the
    // virtual output for kVirtualOutput) and stores it under the zone number.
    // False, with the zone left without output, for any other negative index
    // or when the device cannot be opened. Message thread.
    bool enablePort(int zone, int deviceIndex);
    // Closes the zone's output, if any. Message thread.
    void disablePort(int zone);
    // Closes every output. Message thread.
    void disableAllPorts();
    // Takes the zone's output out of the map (under the write lock) and
    // returns it for closing by the caller: a caller that holds the hub's
    // key-data lock, so that no zone sends meanwhile, closes it after
    // letting go. Message thread.
    std::unique_ptr<MidiOutputPort> detach(int zone);
    // The device index stored for the zone, -1 when it has no output. Any
    // thread.
    int enabledPort(int zone) const;

    // Sends, any thread. Channels are 0-15; only the low 4 bits of a channel
    // and the low 7 bits of each data byte are used. A zone without output
    // drops the message. sendNoteOn and sendMessage say whether the zone had
    // an output to send it to.
    bool sendNoteOn(int zone, int channel, int note, int velocity) override;
    void sendNoteOff(int zone, int channel, int note, int velocity) override;
    void sendControlChange(int zone, int channel, int controller, int value) override;
    void sendChannelPressure(int zone, int channel, int value) override;
    void sendAftertouch(int zone, int channel, int note, int value) override;
    void sendPitchWheel(int zone, int channel, int value) override;
    // Sends the message unchanged.
    bool sendMessage(int zone, const juce::MidiMessage& message);

private:
    struct Output {
        int deviceIndex;
        std::unique_ptr<MidiOutputPort> port;
    };

    MidiPorts& ports_;
    std::map<int, Output> outputs_; // guarded by outputsLock_
    mutable juce::ReadWriteLock outputsLock_;
};
