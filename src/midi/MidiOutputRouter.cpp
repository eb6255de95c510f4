/*
 * Keeps a table from zone number to open output port and turns note, controller, pressure and
 * wheel values into raw MIDI for it. The typed sends build a message and pass it to sendMessage,
 * which looks the zone up and sends. Opening and closing go through detach or a swap of the whole
 * table, so a port is destroyed only after it has left the table and the write lock is free.
 */
#include "midi/MidiOutputRouter.h"

#include "midi/ports/MidiPorts.h"

MidiOutputRouter::MidiOutputRouter(MidiPorts& ports) : ports_(ports) {}

MidiOutputRouter::~MidiOutputRouter() {
    disableAllPorts();
}

std::vector<std::pair<int, std::string>> MidiOutputRouter::availableMidiDevices() {
    std::vector<std::pair<int, std::string>> devices;
    const std::vector<std::string> names = ports_.outputNames();
    // A device index is just a position in the list of names, which is read afresh on each call,
    // so an index kept while the list changes may point to another device.
    for (std::size_t i = 0; i < names.size(); ++i)
        devices.emplace_back(static_cast<int>(i), names[i]);
    return devices;
}

std::string MidiOutputRouter::deviceName(int index) {
    const std::vector<std::string> names = ports_.outputNames();
    if (index < 0 || static_cast<std::size_t>(index) >= names.size())
        return std::string();
    return names[static_cast<std::size_t>(index)];
}

int MidiOutputRouter::deviceIndex(const std::string& name) {
    const std::vector<std::string> names = ports_.outputNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    return -1;
}

bool MidiOutputRouter::supportsVirtualOutput() {
    return ports_.supportsVirtualOutput();
}

std::unique_ptr<MidiOutputPort> MidiOutputRouter::detach(int zone) {
    const juce::ScopedWriteLock sl(outputsLock_);
    const auto found = outputs_.find(zone);
    if (found == outputs_.end())
        return nullptr;
    // The port is moved out before the entry is erased; erasing it with the port inside would
    // close the port under the write lock.
    std::unique_ptr<MidiOutputPort> port = std::move(found->second.port);
    outputs_.erase(found);
    return port;
}

bool MidiOutputRouter::enablePort(int zone, int deviceIndex) {
    if (deviceIndex < 0 && !(deviceIndex == kVirtualOutput && ports_.supportsVirtualOutput()))
        return false;

    // The old output is closed before the new one is opened: a device can
    // often be opened only once, and re-enabling the same device is common.
    detach(zone).reset();

    // Opening runs without the lock, so senders never wait for a device. Until the new entry is
    // stored, the zone's messages are dropped.
    std::unique_ptr<MidiOutputPort> port =
        deviceIndex == kVirtualOutput ? ports_.openVirtualOutput() : ports_.openOutput(deviceIndex);
    if (port == nullptr)
        return false;

    const juce::ScopedWriteLock sl(outputsLock_);
    outputs_[zone] = Output{deviceIndex, std::move(port)};
    return true;
}

void MidiOutputRouter::disablePort(int zone) {
    detach(zone).reset();
}

void MidiOutputRouter::disableAllPorts() {
    // Declared outside the inner block so that it outlives the lock.
    std::map<int, Output> closing;
    {
        const juce::ScopedWriteLock sl(outputsLock_);
        closing.swap(outputs_);
    }
    // Destroying `closing` closes the ports, outside the lock.
}

int MidiOutputRouter::enabledPort(int zone) const {
    const juce::ScopedReadLock sl(outputsLock_);
    const auto found = outputs_.find(zone);
    // A virtual output returns -2 here, so a caller testing for no output must compare with -1,
    // not with any negative number.
    return found == outputs_.end() ? -1 : found->second.deviceIndex;
}

bool MidiOutputRouter::sendNoteOn(int zone, int channel, int note, int velocity) {
    // The masks wrap instead of clamping: note 130 goes out as note 2, and channel 17 as channel
    // 1.
    return sendMessage(zone,
                       juce::MidiMessage(0x90 | (channel & 0x0F), note & 0x7F, velocity & 0x7F));
}

void MidiOutputRouter::sendNoteOff(int zone, int channel, int note, int velocity) {
    sendMessage(zone, juce::MidiMessage(0x80 | (channel & 0x0F), note & 0x7F, velocity & 0x7F));
}

void MidiOutputRouter::sendControlChange(int zone, int channel, int controller, int value) {
    sendMessage(zone, juce::MidiMessage(0xB0 | (channel & 0x0F), controller & 0x7F, value & 0x7F));
}

void MidiOutputRouter::sendChannelPressure(int zone, int channel, int value) {
    sendMessage(zone, juce::MidiMessage(0xD0 | (channel & 0x0F), value & 0x7F));
}

void MidiOutputRouter::sendAftertouch(int zone, int channel, int note, int value) {
    sendMessage(zone, juce::MidiMessage(0xA0 | (channel & 0x0F), note & 0x7F, value & 0x7F));
}

void MidiOutputRouter::sendPitchWheel(int zone, int channel, int value) {
    // The 14-bit value is sent low 7 bits first: the centre, 8192, becomes 0 and 64.
    sendMessage(zone,
                juce::MidiMessage(0xE0 | (channel & 0x0F), value & 0x7F, (value >> 7) & 0x7F));
}

bool MidiOutputRouter::sendMessage(int zone, const juce::MidiMessage& message) {
    // Held until sendMessageNow returns, not just for the lookup, because detach could otherwise
    // hand the port out for destruction in mid-send.
    const juce::ScopedReadLock sl(outputsLock_);
    const auto found = outputs_.find(zone);
    if (found == outputs_.end() || found->second.port == nullptr)
        return false;
    found->second.port->sendMessageNow(message);
    return true;
}
