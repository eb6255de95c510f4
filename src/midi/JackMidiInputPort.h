#pragma once

#include "midi/JackMidiClient.h"
#include "midi/MidiInputPort.h"

#include <memory>
#include <string>

class MidiInputHandler;

// An input port of ours on a JACK client, connected from another client's
// MIDI output. Its messages reach the handler on the MIDI input thread
// "JackMidiBackend::inputThread", between start() and stop().
class JackMidiInputPort : public MidiInputPort {
public:
    // Registers the port and connects it from the named source port
    // ("client:port"). Null when the client is dead or the port cannot be
    // registered or connected. Message thread.
    static std::unique_ptr<JackMidiInputPort> open(std::shared_ptr<JackMidiClient> client,
                                                   const std::string& sourcePort,
                                                   const std::string& displayName,
                                                   MidiInputHandler& handler);

    // Stops delivery and unregisters the port. Message thread.
    ~JackMidiInputPort() override;

    // Message thread.
    void start() override;
    // Message thread. When it returns, no further message is delivered.
    void stop() override;

    std::string name() const override { return displayName_; }

    // Events that could not be passed on: too long, malformed, or arriving
    // while the queue to the input thread was full. Any thread.
    uint64_t droppedMessages() const;

private:
    JackMidiInputPort(std::shared_ptr<JackMidiClient> client, std::string displayName);

    std::shared_ptr<JackMidiClient> client_;
    JackMidiClient::InputSlot* slot_ = nullptr;
    std::string displayName_;
};
