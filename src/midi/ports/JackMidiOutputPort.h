#pragma once

#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/JackMidiClient.h"
#include "midi/ports/MidiOutputPort.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// An output port of ours on a JACK client: connected to another client's
// MIDI input, or left unconnected as the program's virtual output. Messages
// are queued for the next JACK process cycle.
//
// When the server goes away the port is dead; once a new client of a server
// that has come back is made, reattach() registers the port again on it and
// connects it to the same destination. Senders never see the switch: they
// follow an atomic pointer to the current binding (client and slot), and
// the bindings of dead clients are kept until the port is closed, so a send
// that still holds one stays valid.
class JackMidiOutputPort : public MidiOutputPort {
public:
    // Registers the port and connects it to the named destination port
    // ("client:port"); an empty destination leaves it unconnected (and an
    // empty display name shows it as "JACK: <our port>"). Null when
    // the client is dead or the port cannot be registered or connected.
    // openPorts, when given, is the backend's list the port joins until it
    // is closed. Message thread.
    static std::unique_ptr<JackMidiOutputPort>
    open(std::shared_ptr<JackMidiClient> client, const std::string& destinationPort,
         const std::string& displayName,
         std::shared_ptr<JackMidiBackend::OpenPorts> openPorts = nullptr);

    // Unregisters the port; messages still queued are lost. Message thread.
    ~JackMidiOutputPort() override;

    // Any thread (MIDI input, mapping scheduler, sensor, message). Never
    // blocks: once the server has gone, or when the queue is full, the
    // message is dropped and counted.
    void sendMessageNow(const juce::MidiMessage& message) override;

    std::string name() const override { return displayName_; }

    // Full JACK name of our port, e.g. "Sonatiles:virtual_out_1". Message
    // thread.
    std::string jackPortName() const;

    // The destination port, "" for a virtual output.
    const std::string& destination() const { return destination_; }

    // Messages dropped so far, on every client the port has been on. Any
    // thread.
    uint64_t droppedMessages() const;

    // Whether the port is on a live client. Any thread.
    bool isAlive() const;

    // Registers the port on client (a live one) and connects it to the
    // destination, when the port's own client has died. True when the port
    // is alive afterwards. Message thread (the backend).
    bool reattach(const std::shared_ptr<JackMidiClient>& client);

private:
    struct Binding {
        std::shared_ptr<JackMidiClient> client;
        JackMidiClient::OutputSlot* slot = nullptr;
        std::string jackPortName;
    };

    JackMidiOutputPort(std::string destination, std::string displayName);
    std::unique_ptr<Binding> bind(const std::shared_ptr<JackMidiClient>& client) const;

    std::string destination_;
    std::string displayName_;
    std::shared_ptr<JackMidiBackend::OpenPorts> openPorts_;
    // Every binding the port has had, the current one last; guarded by lock_.
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::atomic<Binding*> current_{nullptr};
    mutable juce::CriticalSection lock_;
};
