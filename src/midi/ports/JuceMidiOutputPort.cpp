/*
 * Adapts an open framework output to the program's port interface, owning the device until the
 * port is destroyed.
 */
#include "midi/ports/JuceMidiOutputPort.h"

std::unique_ptr<JuceMidiOutputPort>
JuceMidiOutputPort::wrap(std::unique_ptr<juce::MidiOutput> device, std::string name) {
    if (device == nullptr)
        return nullptr;
    return std::unique_ptr<JuceMidiOutputPort>(
        new JuceMidiOutputPort(std::move(device), std::move(name)));
}

JuceMidiOutputPort::JuceMidiOutputPort(std::unique_ptr<juce::MidiOutput> device, std::string name)
    : device_(std::move(device)), name_(std::move(name)) {}

JuceMidiOutputPort::~JuceMidiOutputPort() = default;

void JuceMidiOutputPort::sendMessageNow(const juce::MidiMessage& message) {
    // No null check is needed, because wrap() never constructs a port without a device.
    device_->sendMessageNow(message);
}
