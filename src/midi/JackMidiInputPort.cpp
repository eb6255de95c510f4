/*
 * Ties one input slot of a shared JACK client to the life of an object: open() adds the slot,
 * start() and stop() act on it, and the destructor removes it.
 */
#include "midi/JackMidiInputPort.h"

std::unique_ptr<JackMidiInputPort> JackMidiInputPort::open(std::shared_ptr<JackMidiClient> client,
                                                           const std::string& sourcePort,
                                                           const std::string& displayName,
                                                           MidiInputHandler& handler) {
    if (client == nullptr)
        return nullptr;
    std::unique_ptr<JackMidiInputPort> port(new JackMidiInputPort(client, displayName));
    // The port must exist first, because addInput() takes its address. If no slot comes back, the
    // port is destroyed and its destructor skips removeInput().
    port->slot_ = client->addInput(sourcePort, handler, port.get());
    if (port->slot_ == nullptr)
        return nullptr;
    return port;
}

JackMidiInputPort::JackMidiInputPort(std::shared_ptr<JackMidiClient> client,
                                     std::string displayName)
    : client_(std::move(client)), displayName_(std::move(displayName)) {}

JackMidiInputPort::~JackMidiInputPort() {
    if (slot_ != nullptr)
        client_->removeInput(slot_);
}

void JackMidiInputPort::start() {
    client_->startInput(slot_);
}

void JackMidiInputPort::stop() {
    client_->stopInput(slot_);
}

uint64_t JackMidiInputPort::droppedMessages() const {
    return slot_ != nullptr ? slot_->dropped.load(std::memory_order_relaxed) : 0;
}
