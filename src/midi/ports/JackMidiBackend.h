#pragma once

#include "midi/ports/MidiInputPort.h"
#include "midi/ports/MidiOutputPort.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

class JackMidiClient;
class JackMidiInputPort;
class JackMidiOutputPort;
class MidiInputHandler;

// JACK MIDI. While a JACK server runs, the program is a client of it (named
// "Sonatiles" unless told otherwise); it never starts a server itself. The
// devices it offers are the other clients' MIDI ports: their outputs as our
// inputs, their inputs as our outputs. Opening one registers a port of ours
// and connects it; the virtual output is a port of ours left unconnected.
//
// When the server goes away the open ports go dead (sends are dropped, no
// input arrives) and the lists become empty. The connection is made again
// when the lists are read or refresh() is called after a server has come
// back. The ports opened before come back with it: each is registered again
// on the new connection and connected to the same other port as soon as a
// list read finds that port again (a virtual output at once), so the zones
// and the keyboard input play on without being opened again.
class JackMidiBackend {
public:
    // The prefix of every JACK entry in the device lists: "JACK: client:port".
    static constexpr const char* displayPrefix = "JACK: ";
    static std::string displayName(const std::string& jackPortName);

    // Tries to connect to a running server. Message thread.
    explicit JackMidiBackend(std::string clientName = "Sonatiles");
    // Ports still open keep their connection until they are closed.
    ~JackMidiBackend();

    JackMidiBackend(const JackMidiBackend&) = delete;
    JackMidiBackend& operator=(const JackMidiBackend&) = delete;

    // Whether we are a live client of a server, without trying to connect.
    // Message thread.
    bool isConnected() const;

    // Connects when not connected (or when the server has gone), at most
    // once a second; returns whether we are connected. Message thread.
    bool refresh();
    // The same without the rate limit. Message thread.
    bool reconnect();

    // Full names ("client:port") of the other clients' MIDI outputs and
    // inputs, in the server's order. Empty without a server. Both call
    // refresh(). Message thread.
    std::vector<std::string> inputSources();
    std::vector<std::string> outputDestinations();

    // Null when not connected or the port cannot be connected. The ports
    // are named displayName(port). Message thread.
    std::unique_ptr<MidiInputPort> openInput(const std::string& sourcePort,
                                             MidiInputHandler& handler);
    std::unique_ptr<MidiOutputPort> openOutput(const std::string& destinationPort);
    // An unconnected output port of ours, for the user's patchbay.
    std::unique_ptr<MidiOutputPort> openVirtualOutput();

    // The name the server gave us, "" when not connected. Message thread.
    std::string clientName() const;

    // The ports opened here and not yet closed. Each port adds and removes
    // itself; the list may outlive the backend (ports closed later).
    struct OpenPorts {
        juce::CriticalSection lock;
        std::vector<JackMidiInputPort*> inputs;   // guarded by lock
        std::vector<JackMidiOutputPort*> outputs; // guarded by lock
    };

private:
    bool connect();
    // Brings the dead ports back on the current client where their other
    // port is listed (or, for a virtual output, always).
    void reattachPorts();

    std::string requestedName_;
    std::shared_ptr<JackMidiClient> client_;
    std::shared_ptr<OpenPorts> openPorts_ = std::make_shared<OpenPorts>();
    double lastAttempt_ = -1.0e9;
};
