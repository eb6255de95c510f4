/*
 * Wraps one output slot of a shared JACK client as a MIDI output port. open() claims the slot,
 * sendMessageNow() passes raw bytes to the client under it, and the destructor gives it back. The
 * shared pointer keeps the client alive for as long as the port holds the slot.
 */
#include "midi/JackMidiOutputPort.h"

#include "midi/JackMidiBackend.h"

std::unique_ptr<JackMidiOutputPort> JackMidiOutputPort::open(std::shared_ptr<JackMidiClient> client,
                                                             const std::string& destinationPort,
                                                             const std::string& displayName) {
    if (client == nullptr)
        return nullptr;
    std::unique_ptr<JackMidiOutputPort> port(new JackMidiOutputPort(client, displayName));
    std::string shortName;
    port->slot_ = client->addOutput(destinationPort, &shortName);
    // The port object already exists here, so this return runs its destructor, which skips
    // removeOutput() because slot_ is still null.
    if (port->slot_ == nullptr)
        return nullptr;
    port->jackPortName_ = client->name() + ":" + shortName;
    if (port->displayName_.empty())
        port->displayName_ = JackMidiBackend::displayName(port->jackPortName_);
    return port;
}

JackMidiOutputPort::JackMidiOutputPort(std::shared_ptr<JackMidiClient> client,
                                       std::string displayName)
    : client_(std::move(client)), displayName_(std::move(displayName)) {}

JackMidiOutputPort::~JackMidiOutputPort() {
    if (slot_ != nullptr)
        client_->removeOutput(slot_);
}

void JackMidiOutputPort::sendMessageNow(const juce::MidiMessage& message) {
    client_->send(slot_, message.getRawData(), message.getRawDataSize());
}

uint64_t JackMidiOutputPort::droppedMessages() const {
    return slot_ != nullptr ? slot_->dropped.load(std::memory_order_relaxed) : 0;
}
