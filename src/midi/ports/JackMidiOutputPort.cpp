/*
 * Sends MIDI through whichever JACK client is current. bind() registers an output slot, open() and
 * reattach() publish the resulting binding through the atomic current_, and sendMessageNow()
 * follows that pointer without taking lock_. The list of bindings only grows until the destructor
 * empties it, so a reattach does not invalidate a pointer that a sender has already loaded.
 * Senders must have finished before the port is destroyed, since the destructor does not wait for
 * them.
 */
#include "midi/ports/JackMidiOutputPort.h"

#include <algorithm>

std::unique_ptr<JackMidiOutputPort>
JackMidiOutputPort::open(std::shared_ptr<JackMidiClient> client, const std::string& destinationPort,
                         const std::string& displayName,
                         std::shared_ptr<JackMidiBackend::OpenPorts> openPorts) {
    if (client == nullptr)
        return nullptr;
    std::unique_ptr<JackMidiOutputPort> port(new JackMidiOutputPort(destinationPort, displayName));
    std::unique_ptr<Binding> binding = port->bind(client);
    if (binding == nullptr)
        return nullptr;
    // This has to follow bind(), because the JACK name is known only once the port is registered.
    if (port->displayName_.empty())
        port->displayName_ = JackMidiBackend::displayName(binding->jackPortName);
    // Stored before the move on the next line, which leaves the local pointer null; the Binding
    // itself keeps its address.
    port->current_.store(binding.get(), std::memory_order_release);
    port->bindings_.push_back(std::move(binding));
    if (openPorts != nullptr) {
        const juce::ScopedLock sl(openPorts->lock);
        openPorts->outputs.push_back(port.get());
        port->openPorts_ = std::move(openPorts);
    }
    return port;
}

JackMidiOutputPort::JackMidiOutputPort(std::string destination, std::string displayName)
    : destination_(std::move(destination)), displayName_(std::move(displayName)) {}

JackMidiOutputPort::~JackMidiOutputPort() {
    // Off the backend's list first, so that no reattach runs from now on.
    if (openPorts_ != nullptr) {
        const juce::ScopedLock sl(openPorts_->lock);
        auto& list = openPorts_->outputs;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    std::vector<std::unique_ptr<Binding>> bindings;
    {
        const juce::ScopedLock sl(lock_);
        bindings.swap(bindings_);
    }
    for (const auto& binding : bindings)
        binding->client->removeOutput(binding->slot);
}

std::unique_ptr<JackMidiOutputPort::Binding>
JackMidiOutputPort::bind(const std::shared_ptr<JackMidiClient>& client) const {
    std::string shortName;
    JackMidiClient::OutputSlot* slot = client->addOutput(destination_, &shortName);
    if (slot == nullptr)
        return nullptr;
    auto binding = std::make_unique<Binding>();
    binding->client = client;
    binding->slot = slot;
    binding->jackPortName = client->name() + ":" + shortName;
    return binding;
}

void JackMidiOutputPort::sendMessageNow(const juce::MidiMessage& message) {
    // One load yields client and slot as a pair, so a reattach in between cannot mix an old client
    // with a new slot.
    if (Binding* binding = current_.load(std::memory_order_acquire))
        binding->client->send(binding->slot, message.getRawData(), message.getRawDataSize());
}

std::string JackMidiOutputPort::jackPortName() const {
    const Binding* binding = current_.load(std::memory_order_acquire);
    return binding != nullptr ? binding->jackPortName : std::string();
}

uint64_t JackMidiOutputPort::droppedMessages() const {
    // reattach() may grow the vector, which would invalidate this iteration without the lock.
    const juce::ScopedLock sl(lock_);
    uint64_t dropped = 0;
    for (const auto& binding : bindings_)
        dropped += binding->slot->dropped.load(std::memory_order_relaxed);
    return dropped;
}

bool JackMidiOutputPort::isAlive() const {
    const Binding* binding = current_.load(std::memory_order_acquire);
    return binding != nullptr && binding->client->isAlive();
}

bool JackMidiOutputPort::reattach(const std::shared_ptr<JackMidiClient>& client) {
    if (isAlive())
        return true;
    if (client == nullptr || !client->isAlive())
        return false;
    // A failure here has changed no member, so the port stays dead and a later call can try again.
    std::unique_ptr<Binding> binding = bind(client);
    if (binding == nullptr)
        return false;
    const juce::ScopedLock sl(lock_);
    // Sends that load the pointer from now on use the new slot; one that loaded it earlier
    // finishes on the old binding.
    current_.store(binding.get(), std::memory_order_release);
    bindings_.push_back(std::move(binding));
    return true;
}
