/*
 * Sets where OSC output goes and where OSC input listens, switches both on and off, and mirrors
 * these choices in the preferences. The output switches live in the sender and the device, while
 * receiveEnabled_ and receivePort_ hold what was asked of the receiver, which can differ from what
 * it managed to open. applyPreferences replays stored values, partly through the same setters,
 * which then store them again. destinations_ shadows the sender's list, and both change together
 * under lock_.
 */
#include "app/OscService.h"

#include "app/ApplicationPreferences.h"
#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"
#include "device/SonatileDevice.h"
#include "osc/OscUdpReceiver.h"
#include "osc/OscUdpSender.h"

using Prefs = ApplicationPreferences;

namespace {

juce::String toJuce(const std::string& text) {
    return juce::String::fromUTF8(text.c_str());
}

} // namespace

OscService::OscService(OscUdpSender& sender, OscUdpReceiver& receiver, SonatileDevice& device,
                       ApplicationPreferences& values)
    : sender_(sender), receiver_(receiver), device_(device), values_(values) {}

void OscService::setSendEnabled(bool enabled) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    sender_.setEnabled(enabled);
    values_.set(Prefs::kKeyOscTransmitEnabled, enabled);
}

bool OscService::sendEnabled() const {
    return sender_.isEnabled();
}

void OscService::setSendRawFrames(bool enabled) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    device_.setSendRawMessages(enabled);
    values_.set(Prefs::kKeyOscTransmitRaw, enabled);
}

bool OscService::sendRawFrames() const {
    return device_.sendRawMessages();
}

// The overload that stores nothing, shared by the storing one, the default destination and the
// loading of preferences.
int OscService::addDestination(const std::string& host, const std::string& port, int protocol) {
    if (host.empty() || port.empty())
        return -1;
    // Any protocol value other than kProtocolTcp becomes UDP here, so callers holding stored text
    // must check it first.
    lo_address address = lo_address_new_with_proto(
        protocol == Prefs::kProtocolTcp ? LO_TCP : LO_UDP, host.c_str(), port.c_str());
    if (address == nullptr)
        return -1;
    // One lock spans both lists, and the entry is added only once the sender has accepted the
    // address, so the two keep the same order.
    const juce::ScopedLock sl(lock_);
    const int index = sender_.addDestination(address);
    if (index >= 0)
        destinations_.push_back({host, port});
    return index;
}

int OscService::addDestination(const std::string& host, const std::string& port) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const int index = addDestination(host, port, Prefs::kProtocolUdp);
    // The sender's position picks the keys: a destination that lands at index 2 writes the host,
    // port and protocol keys for 2. A refused one writes nothing.
    if (index >= 0) {
        values_.set(Prefs::oscTransmitHostKey(index), toJuce(host));
        values_.set(Prefs::oscTransmitPortKey(index), toJuce(port));
        values_.set(Prefs::oscTransmitProtocolKey(index), Prefs::kProtocolUdp);
    }
    return index;
}

void OscService::addDefaultDestinationIfNone() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (sender_.numDestinations() == 0)
        addDestination(kDefaultOscHost, kDefaultOscPort, Prefs::kProtocolUdp);
}

void OscService::clearDestinations() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    {
        // The inner block releases the lock before the preferences are written, so lock_ is not
        // held while the store does its own work.
        const juce::ScopedLock sl(lock_);
        sender_.clearDestinations();
        destinations_.clear();
    }
    for (int i = 0; i < Prefs::kMaxOscDestinationKeys; ++i) {
        // Indexes that were never stored are passed over, so clearing creates no blank entries for
        // them.
        if (!values_.has(Prefs::oscTransmitHostKey(i)))
            continue;
        // Host and port are blanked rather than removed; addDestinationFromPreferences finds the
        // keys, sees the empty text and adds nothing.
        values_.set(Prefs::oscTransmitHostKey(i), juce::String());
        values_.set(Prefs::oscTransmitPortKey(i), juce::String());
        values_.remove(Prefs::oscTransmitProtocolKey(i));
    }
}

std::vector<OscService::Destination> OscService::destinations() const {
    const juce::ScopedLock sl(lock_);
    return destinations_;
}

bool OscService::setReceiveEnabled(bool enabled) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The wish is stored before the socket is tried, so it is kept even when the port cannot be
    // opened.
    values_.set(Prefs::kKeyOscReceiveEnabled, enabled);
    // Enabling again after a failed attempt (the port was taken) tries again
    // rather than reporting success while nothing listens.
    if (enabled && (!receiveEnabled_.load() || !receiver_.isListening())) {
        // Stays true when setPort fails, which lets controlStatus tell a failed opening from a
        // reception that is switched off.
        receiveEnabled_ = true;
        return receiver_.setPort(receivePort_.load());
    }
    // Port 0 closes the receiver. Switching off what is already off falls through to the final
    // return without touching it.
    if (!enabled && receiveEnabled_.load()) {
        receiveEnabled_ = false;
        return receiver_.setPort(0);
    }
    return true;
}

bool OscService::setReceivePort(int port) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const int listening = receiver_.port();
    // While reception is off the port is not tried, so true then means stored, not bound. While
    // on, if 8001 is open and 9000 is taken, setReceivePort(9000) asks for 8001 again, returns
    // false and leaves receivePort_ at 8001.
    if (receiveEnabled_.load() && !receiver_.setPort(port)) {
        // A port that cannot be bound (taken, privileged, out of range)
        // leaves control where it was: the old port opened again, and
        // stored.
        if (listening != 0)
            receiver_.setPort(listening);
        return false;
    }
    values_.set(Prefs::kKeyOscReceivePort, port);
    receivePort_ = port;
    return true;
}

bool OscService::setReceiveAddress(const std::string& address) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!receiver_.setListenAddress(address))
        return false;
    // "" chooses the default; the address itself is stored.
    values_.set(Prefs::kKeyOscReceiveAddress, toJuce(receiver_.listenAddress()));
    return true;
}

std::string OscService::receiveAddress() const {
    return receiver_.listenAddress();
}

std::string OscService::controlStatus() const {
    if (!receiveEnabled())
        return std::string("OSC control is off (preference \"") + Prefs::kKeyOscReceiveEnabled +
               "\")";
    // Enabled with port 0 means the opening failed, so the message names the requested port, the
    // receiver having none to give.
    const int port = receiver_.port();
    if (port == 0)
        return "OSC control could not listen on port " + std::to_string(receivePort());
    return "OSC control on " + receiveAddress() + " port " + std::to_string(port);
}

void OscService::stopReceiving() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // Unlike setReceiveEnabled(false), this leaves the stored switch alone, so shutting down does
    // not turn reception off for the next run.
    receiver_.setPort(0);
    receiveEnabled_ = false;
}

void OscService::addDestinationFromPreferences(int index) {
    const juce::String hostKey = Prefs::oscTransmitHostKey(index);
    const juce::String portKey = Prefs::oscTransmitPortKey(index);
    if (!values_.has(hostKey) || !values_.has(portKey))
        return;
    const std::string host = values_.text(hostKey).toStdString();
    const std::string port = values_.text(portKey).toStdString();
    const juce::String protocolKey = Prefs::oscTransmitProtocolKey(index);
    const int protocol =
        values_.has(protocolKey) ? values_.text(protocolKey).getIntValue() : Prefs::kProtocolUdp;
    // An unknown protocol is dropped here, because addDestination would treat it as UDP.
    if (host.empty() || port.empty() ||
        (protocol != Prefs::kProtocolUdp && protocol != Prefs::kProtocolTcp))
        return;
    addDestination(host, port, protocol);
}

void OscService::applyPreferences() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // A missing key leaves the current state as it is; the same holds for the other settings
    // below.
    if (values_.has(Prefs::kKeyOscTransmitEnabled))
        setSendEnabled(values_.isTrue(Prefs::kKeyOscTransmitEnabled));
    if (values_.has(Prefs::kKeyOscTransmitRaw))
        setSendRawFrames(values_.isTrue(Prefs::kKeyOscTransmitRaw));

    // A gap does not end the loop: later indexes are still tried after one that is absent or
    // blank.
    for (int i = 0; i < Prefs::kMaxOscDestinationKeys; ++i)
        addDestinationFromPreferences(i);

    // The listen address and the port come before reception is switched on,
    // so that the socket opens once, on the stored port (opening the default
    // port first and then moving would end in the same state).
    if (values_.has(Prefs::kKeyOscReceiveAddress)) {
        // Only a complete numeric address: the resolver would read "0" as
        // 0.0.0.0, every interface. The stored text is kept as it is.
        const std::string address = values_.text(Prefs::kKeyOscReceiveAddress).toStdString();
        if (!OscUdpReceiver::isNumericAddress(address) || !receiver_.setListenAddress(address)) {
            // Calls the receiver directly, since setReceiveAddress would overwrite the stored
            // text. The fallback precedes the log call so that the message names the address now
            // in force.
            receiver_.setListenAddress({});
            LogSink::error(
                std::string("The preference \"") + Prefs::kKeyOscReceiveAddress + "\" is \"" +
                address + "\", not a complete numeric IPv4 or IPv6 address; OSC input listens on " +
                receiver_.listenAddress());
        }
    }
    if (values_.has(Prefs::kKeyOscReceivePort)) {
        const juce::String text = values_.text(Prefs::kKeyOscReceivePort).trim();
        const int port = text.getIntValue();
        // getIntValue alone would read "80x" as 80, so the digit check rejects such text whole. An
        // unusable port keeps the previous one.
        if (text.isNotEmpty() && text.containsOnly("0123456789") && port >= 1 && port <= 65535)
            setReceivePort(port);
    }
    if (values_.has(Prefs::kKeyOscReceiveEnabled))
        setReceiveEnabled(values_.isTrue(Prefs::kKeyOscReceiveEnabled));
}
