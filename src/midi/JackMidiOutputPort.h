#pragma once

#include "midi/JackMidiClient.h"
#include "midi/MidiOutputPort.h"

#include <memory>
#include <string>

// An output port of ours on a JACK client: connected to another client's
// MIDI input, or left unconnected as the program's virtual output. Messages
// are queued for the next JACK process cycle.
class JackMidiOutputPort : public MidiOutputPort {
public:
    // Registers the port and connects it to the named destination port
    // ("client:port"); an empty destination leaves it unconnected (and an
    // empty display name shows it as "JACK: <our port>"). Null when
    // the client is dead or the port cannot be registered or connected.
    // Message thread.
    static std::unique_ptr<JackMidiOutputPort> open(std::shared_ptr<JackMidiClient> client,
                                                    const std::string& destinationPort,
                                                    const std::string& displayName);

    // Unregisters the port; messages still queued are lost. Message thread.
    ~JackMidiOutputPort() override;

    // Any thread (MIDI input, mapping scheduler, sensor, message). Never
    // blocks: once the server has gone, or when the queue is full, the
    // message is dropped and counted.
    void sendMessageNow(const juce::MidiMessage& message) override;

    std::string name() const override { return displayName_; }

    // Full JACK name of our port, e.g. "Sonatiles:virtual_out_1". Any thread.
    std::string jackPortName() const { return jackPortName_; }

    // Messages dropped so far. Any thread.
    uint64_t droppedMessages() const;

private:
    JackMidiOutputPort(std::shared_ptr<JackMidiClient> client, std::string displayName);

    std::shared_ptr<JackMidiClient> client_;
    JackMidiClient::OutputSlot* slot_ = nullptr;
    std::string displayName_;
    std::string jackPortName_;
};
