#pragma once

#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/JackMidiClient.h"
#include "midi/ports/MidiInputPort.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class MidiInputHandler;

// An input port of ours on a JACK client, connected from another client's
// MIDI output. Its messages reach the handler on the MIDI input thread
// "JackMidiBackend::inputThread", between start() and stop().
//
// When the server goes away the port is dead; once a new client of a server
// that has come back is made, reattach() registers the port again on it,
// connects it from the same source and, if the port was started, starts
// delivery there. The slots on dead clients are kept until the port closes.
class JackMidiInputPort : public MidiInputPort {
public:
    // Registers the port and connects it from the named source port
    // ("client:port"). Null when the client is dead or the port cannot be
    // registered or connected. openPorts, when given, is the backend's list
    // the port joins until it is closed. Message thread.
    static std::unique_ptr<JackMidiInputPort>
    open(std::shared_ptr<JackMidiClient> client, const std::string& sourcePort,
         const std::string& displayName, MidiInputHandler& handler,
         std::shared_ptr<JackMidiBackend::OpenPorts> openPorts = nullptr);

    // Stops delivery and unregisters the port. Message thread.
    ~JackMidiInputPort() override;

    // Message thread.
    void start() override;
    // Message thread (or the handler). When it returns, no further message
    // is delivered.
    void stop() override;

    std::string name() const override { return displayName_; }

    // The source port.
    const std::string& source() const { return source_; }

    // Events that could not be passed on: too long, malformed, or arriving
    // while the queue to the input thread was full, on every client the port
    // has been on. Any thread.
    uint64_t droppedMessages() const;

    // Whether the port is on a live client. Any thread.
    bool isAlive() const;

    // Registers the port on client (a live one) and connects it from the
    // source, when the port's own client has died. True when the port is
    // alive afterwards. Message thread (the backend).
    bool reattach(const std::shared_ptr<JackMidiClient>& client);

private:
    struct Binding {
        std::shared_ptr<JackMidiClient> client;
        JackMidiClient::InputSlot* slot = nullptr;
    };

    JackMidiInputPort(std::string source, std::string displayName, MidiInputHandler& handler);
    std::vector<Binding> bindingsCopy() const;

    std::string source_;
    std::string displayName_;
    MidiInputHandler& handler_;
    std::shared_ptr<JackMidiBackend::OpenPorts> openPorts_;
    // Every binding the port has had, the current one last; guarded by lock_.
    // Of the client's operations only startInput (which sets a flag) is
    // called under lock_, so a handler that stops the port cannot deadlock.
    std::vector<Binding> bindings_;
    std::atomic<JackMidiClient*> currentClient_{nullptr};
    bool started_ = false; // guarded by lock_
    mutable juce::CriticalSection lock_;
};
