/*
 * Passes one framework input's messages to a handler while started. The port registers itself as
 * the device's callback, and started_ and deliveryLock_ together let stop() end delivery.
 */
#include "midi/ports/JuceMidiInputPort.h"

#include "midi/ports/MidiInputHandler.h"

std::unique_ptr<JuceMidiInputPort> JuceMidiInputPort::open(const juce::MidiDeviceInfo& device,
                                                           MidiInputHandler& handler) {
    std::unique_ptr<JuceMidiInputPort> port(
        new JuceMidiInputPort(device.name.toStdString(), handler));
    port->device_ = juce::MidiInput::openDevice(device.identifier, port.get());
    if (port->device_ == nullptr)
        return nullptr;
    return port;
}

JuceMidiInputPort::JuceMidiInputPort(std::string name, MidiInputHandler& handler)
    : name_(std::move(name)), handler_(handler) {}

JuceMidiInputPort::~JuceMidiInputPort() {
    stop();
    device_.reset();
}

void JuceMidiInputPort::start() {
    // Set before the device starts, or the first messages could be discarded.
    started_.store(true);
    if (device_ != nullptr)
        device_->start();
}

void JuceMidiInputPort::stop() {
    started_.store(false);
    if (device_ != nullptr)
        device_->stop();
    // Waits out a delivery in progress; later ones see the cleared flag. The lock is re-entrant,
    // so a handler calling stop() does not block here.
    const juce::ScopedLock lock(deliveryLock_);
}

void JuceMidiInputPort::handleIncomingMidiMessage(juce::MidiInput*,
                                                  const juce::MidiMessage& message) {
    const juce::ScopedLock lock(deliveryLock_);
    if (started_.load())
        handler_.handleIncomingMidiMessage(this, message);
}
