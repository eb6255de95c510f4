/*
 * Hands out MIDI ports that share one JACK client, and opens a new client when the server has gone
 * away. Listing ports and opening a virtual output go through refresh(), which may reconnect;
 * openInput() and openOutput() only check the present client and return null if it is not alive.
 * Each port is given a share of the client.
 */
#include "midi/JackMidiBackend.h"

#include "midi/JackMidiClient.h"
#include "midi/JackMidiInputPort.h"
#include "midi/JackMidiOutputPort.h"

#include <juce_core/juce_core.h>

std::string JackMidiBackend::displayName(const std::string& jackPortName) {
    return displayPrefix + jackPortName;
}

JackMidiBackend::JackMidiBackend(std::string clientName) : requestedName_(std::move(clientName)) {
    connect();
}

JackMidiBackend::~JackMidiBackend() = default;

bool JackMidiBackend::isConnected() const {
    return client_ != nullptr && client_->isAlive();
}

bool JackMidiBackend::connect() {
    // Noted before the attempt, so a failed one also starts the one-second wait in refresh().
    lastAttempt_ = juce::Time::getMillisecondCounterHiRes() * 0.001;
    // A client the server shut down is let go; ports still holding it keep
    // it until they are closed.
    client_ = JackMidiClient::open(requestedName_);
    return client_ != nullptr;
}

bool JackMidiBackend::refresh() {
    if (isConnected())
        return true;
    const double now = juce::Time::getMillisecondCounterHiRes() * 0.001;
    // After an attempt at 10.0, a call at 10.4 only lets go of the dead client; one at 11.0 tries
    // again.
    if (now - lastAttempt_ < 1.0) {
        client_.reset();
        return false;
    }
    return connect();
}

bool JackMidiBackend::reconnect() {
    if (isConnected())
        return true;
    // Tries at once, however recent the last attempt was.
    return connect();
}

std::vector<std::string> JackMidiBackend::inputSources() {
    if (!refresh())
        return {};
    return client_->otherClientsPorts(true);
}

std::vector<std::string> JackMidiBackend::outputDestinations() {
    if (!refresh())
        return {};
    return client_->otherClientsPorts(false);
}

std::unique_ptr<MidiInputPort> JackMidiBackend::openInput(const std::string& sourcePort,
                                                          MidiInputHandler& handler) {
    if (!isConnected() || sourcePort.empty())
        return nullptr;
    return JackMidiInputPort::open(client_, sourcePort, displayName(sourcePort), handler);
}

std::unique_ptr<MidiOutputPort> JackMidiBackend::openOutput(const std::string& destinationPort) {
    if (!isConnected() || destinationPort.empty())
        return nullptr;
    return JackMidiOutputPort::open(client_, destinationPort, displayName(destinationPort));
}

std::unique_ptr<MidiOutputPort> JackMidiBackend::openVirtualOutput() {
    if (!refresh())
        return nullptr;
    // No destination is named here, the case that openOutput() turns away.
    return JackMidiOutputPort::open(client_, std::string(), std::string());
}

std::string JackMidiBackend::clientName() const {
    return isConnected() ? client_->name() : std::string();
}
