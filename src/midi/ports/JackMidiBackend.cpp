/*
 * Keeps one shared JACK client and replaces it once it is dead, then moves the dead ports in the
 * shared open-port list onto the new one. Reading a list or opening the virtual output may connect
 * first; opening a named port needs a live client already. Each opened port is handed both the
 * client and the port list.
 */
#include "midi/ports/JackMidiBackend.h"

#include "midi/ports/JackMidiClient.h"
#include "midi/ports/JackMidiInputPort.h"
#include "midi/ports/JackMidiOutputPort.h"

#include <juce_core/juce_core.h>

#include <algorithm>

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
    // Stamped before the attempt, so a failed one also counts towards the one-second limit in
    // refresh().
    lastAttempt_ = juce::Time::getMillisecondCounterHiRes() * 0.001;
    // A client the server shut down is let go; ports still holding it keep
    // it until they are closed.
    client_ = JackMidiClient::open(requestedName_);
    if (client_ == nullptr)
        return false;
    reattachPorts();
    return true;
}

void JackMidiBackend::reattachPorts() {
    if (!isConnected())
        return;
    // Held to the end, because ports add and remove themselves in these vectors and the loops
    // below walk them.
    const juce::ScopedLock sl(openPorts_->lock);
    const auto dead = [](const auto* port) { return !port->isAlive(); };
    const bool deadOutput =
        std::any_of(openPorts_->outputs.begin(), openPorts_->outputs.end(), dead);
    const bool deadInput = std::any_of(openPorts_->inputs.begin(), openPorts_->inputs.end(), dead);
    if (!deadOutput && !deadInput)
        return;
    // Only where the other port is there again: a port of ours that cannot
    // be connected would be registered and unregistered on every list read.
    const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (deadOutput) {
        // The flag tells the direction of the other client's port: false lists their inputs, which
        // our outputs feed.
        const std::vector<std::string> destinations = client_->otherClientsPorts(false);
        for (JackMidiOutputPort* port : openPorts_->outputs)
            if (!port->isAlive() &&
                (port->destination().empty() || listed(destinations, port->destination())))
                port->reattach(client_);
    }
    if (deadInput) {
        const std::vector<std::string> sources = client_->otherClientsPorts(true);
        for (JackMidiInputPort* port : openPorts_->inputs)
            if (!port->isAlive() && listed(sources, port->source()))
                port->reattach(client_);
    }
}

bool JackMidiBackend::refresh() {
    if (isConnected())
        return true;
    const double now = juce::Time::getMillisecondCounterHiRes() * 0.001;
    // After an attempt at 10.0 s, a call at 10.4 s only lets go of the dead client and fails; one
    // at 11.0 s connects again.
    if (now - lastAttempt_ < 1.0) {
        client_.reset();
        return false;
    }
    return connect();
}

bool JackMidiBackend::reconnect() {
    if (isConnected())
        return true;
    return connect();
}

std::vector<std::string> JackMidiBackend::inputSources() {
    if (!refresh())
        return {};
    // Needed even though connect() does the same: when the client was already alive, refresh()
    // skips connect(), and a dead port whose other port has only now appeared would stay dead.
    reattachPorts();
    return client_->otherClientsPorts(true);
}

std::vector<std::string> JackMidiBackend::outputDestinations() {
    if (!refresh())
        return {};
    reattachPorts();
    return client_->otherClientsPorts(false);
}

std::unique_ptr<MidiInputPort> JackMidiBackend::openInput(const std::string& sourcePort,
                                                          MidiInputHandler& handler) {
    if (!isConnected() || sourcePort.empty())
        return nullptr;
    return JackMidiInputPort::open(client_, sourcePort, displayName(sourcePort), handler,
                                   openPorts_);
}

std::unique_ptr<MidiOutputPort> JackMidiBackend::openOutput(const std::string& destinationPort) {
    // An empty name must be refused here, since further down it stands for a virtual output, left
    // unconnected.
    if (!isConnected() || destinationPort.empty())
        return nullptr;
    return JackMidiOutputPort::open(client_, destinationPort, displayName(destinationPort),
                                    openPorts_);
}

std::unique_ptr<MidiOutputPort> JackMidiBackend::openVirtualOutput() {
    // No list has to be read before this call, so it makes the connection attempt itself.
    if (!refresh())
        return nullptr;
    return JackMidiOutputPort::open(client_, std::string(), std::string(), openPorts_);
}

std::string JackMidiBackend::clientName() const {
    return isConnected() ? client_->name() : std::string();
}
