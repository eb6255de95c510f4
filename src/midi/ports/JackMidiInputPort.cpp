/*
 * Keeps one input registered on whichever JACK client is current, as a list of bindings whose last
 * entry is the current one. open() makes the first binding, reattach() appends another once the
 * client has died, and start() and stop() switch delivery on the slots. lock_ guards the list and
 * the started flag, while the atomic currentClient_ lets isAlive() answer without it.
 */
#include "midi/ports/JackMidiInputPort.h"

#include <algorithm>

std::unique_ptr<JackMidiInputPort>
JackMidiInputPort::open(std::shared_ptr<JackMidiClient> client, const std::string& sourcePort,
                        const std::string& displayName, MidiInputHandler& handler,
                        std::shared_ptr<JackMidiBackend::OpenPorts> openPorts) {
    if (client == nullptr)
        return nullptr;
    std::unique_ptr<JackMidiInputPort> port(
        new JackMidiInputPort(sourcePort, displayName, handler));
    // The port is constructed before this call because the client is given its address.
    JackMidiClient::InputSlot* slot = client->addInput(sourcePort, handler, port.get());
    if (slot == nullptr)
        return nullptr;
    port->currentClient_.store(client.get());
    port->bindings_.push_back({std::move(client), slot});
    if (openPorts != nullptr) {
        const juce::ScopedLock sl(openPorts->lock);
        openPorts->inputs.push_back(port.get());
        // The lock held by sl lives inside the list object, which the member keeps alive after the
        // move, so sl can still release it.
        port->openPorts_ = std::move(openPorts);
    }
    return port;
}

JackMidiInputPort::JackMidiInputPort(std::string source, std::string displayName,
                                     MidiInputHandler& handler)
    : source_(std::move(source)), displayName_(std::move(displayName)), handler_(handler) {}

JackMidiInputPort::~JackMidiInputPort() {
    // Off the backend's list first, so that no reattach runs from now on.
    if (openPorts_ != nullptr) {
        const juce::ScopedLock sl(openPorts_->lock);
        auto& list = openPorts_->inputs;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    // Taken out under lock_ but removed after its release, so a handler that calls stop()
    // meanwhile can still get the lock.
    std::vector<Binding> bindings;
    {
        const juce::ScopedLock sl(lock_);
        started_ = false;
        bindings.swap(bindings_);
    }
    for (const Binding& binding : bindings)
        binding.client->removeInput(binding.slot);
}

std::vector<JackMidiInputPort::Binding> JackMidiInputPort::bindingsCopy() const {
    const juce::ScopedLock sl(lock_);
    return bindings_;
}

void JackMidiInputPort::start() {
    const juce::ScopedLock sl(lock_);
    started_ = true;
    if (!bindings_.empty())
        bindings_.back().client->startInput(bindings_.back().slot);
}

void JackMidiInputPort::stop() {
    std::vector<Binding> bindings;
    {
        const juce::ScopedLock sl(lock_);
        started_ = false;
        bindings = bindings_;
    }
    for (const Binding& binding : bindings)
        binding.client->stopInput(binding.slot);
}

uint64_t JackMidiInputPort::droppedMessages() const {
    uint64_t dropped = 0;
    // Summing over old bindings too keeps the count across a reattach: 3 dropped on a dead client
    // and 2 on the current one give 5.
    for (const Binding& binding : bindingsCopy())
        dropped += binding.slot->dropped.load(std::memory_order_relaxed);
    return dropped;
}

bool JackMidiInputPort::isAlive() const {
    // The current client lives as long as the port (its binding keeps it).
    const JackMidiClient* client = currentClient_.load();
    return client != nullptr && client->isAlive();
}

bool JackMidiInputPort::reattach(const std::shared_ptr<JackMidiClient>& client) {
    if (isAlive())
        return true;
    if (client == nullptr || !client->isAlive())
        return false;
    JackMidiClient::InputSlot* slot = client->addInput(source_, handler_, this);
    if (slot == nullptr)
        return false;
    const juce::ScopedLock sl(lock_);
    bindings_.push_back({client, slot});
    currentClient_.store(client.get());
    // Checked under the lock that stop() also takes: a concurrent stop() either clears the flag
    // first or finds the new binding in its copy and stops it.
    if (started_)
        client->startInput(slot);
    return true;
}
