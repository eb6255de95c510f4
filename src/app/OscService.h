#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>
#include <vector>

class ApplicationPreferences;
class OscUdpReceiver;
class OscUdpSender;
class SonatileDevice;

// OSC output (the hub's messages and, when chosen, the device's raw frames,
// to the destinations) and OSC input (the control commands' receiver), with
// the preferences that remember them.
//
// Threads: message thread; the getters marked "any thread" read atomics or
// the destination list under a leaf lock.
class OscService {
public:
    static constexpr int kDefaultOscReceivePort = 8001;
    static constexpr const char* kDefaultOscHost = "127.0.0.1";
    static constexpr const char* kDefaultOscPort = "8000";

    struct Destination {
        std::string host;
        std::string port;
    };

    // Every reference must outlive this object.
    OscService(OscUdpSender& sender, OscUdpReceiver& receiver, SonatileDevice& device,
               ApplicationPreferences& values);
    OscService(const OscService&) = delete;
    OscService& operator=(const OscService&) = delete;

    void setSendEnabled(bool enabled);
    // Any thread.
    bool sendEnabled() const;
    void setSendRawFrames(bool enabled);
    // Any thread.
    bool sendRawFrames() const;
    // The index of the new UDP destination, -1 when it cannot be made (an
    // empty host or port among them). Stored.
    int addDestination(const std::string& host, const std::string& port);
    void clearDestinations();
    // Any thread.
    std::vector<Destination> destinations() const;
    // The default destination, not stored, when there is none.
    void addDefaultDestinationIfNone();

    bool setReceiveEnabled(bool enabled);
    // Any thread.
    bool receiveEnabled() const { return receiveEnabled_.load(); }
    // Moves reception to the port (when enabled) and stores it. False when
    // the port cannot be bound: reception then stays on the port it had,
    // and that port stays stored.
    bool setReceivePort(int port);
    // Any thread.
    int receivePort() const { return receivePort_.load(); }
    // The local address reception listens on ("127.0.0.1" by default); takes
    // effect at the next (re)opening. False, with nothing stored, for text
    // that is not a numeric address. Stores "OSCReceiveAddress".
    bool setReceiveAddress(const std::string& address);
    // Any thread.
    std::string receiveAddress() const;
    // Where OSC control listens, for the start-up line: "OSC control on
    // ADDRESS port N", or why it does not. Any thread.
    std::string controlStatus() const;
    // Stops reception (joins the receiver's thread); for the controller's
    // destruction.
    void stopReceiving();

    // The stored output switches, destinations, listen address, port and
    // input switch are applied, in that order.
    void applyPreferences();

private:
    void addDestinationFromPreferences(int index);
    // Any protocol of ApplicationPreferences; not stored.
    int addDestination(const std::string& host, const std::string& port, int protocol);

    OscUdpSender& sender_;
    OscUdpReceiver& receiver_;
    SonatileDevice& device_;
    ApplicationPreferences& values_;
    std::atomic<bool> receiveEnabled_{false};
    std::atomic<int> receivePort_{kDefaultOscReceivePort};
    // Host and port of each sender destination, in the sender's order.
    std::vector<Destination> destinations_; // guarded by lock_
    mutable juce::CriticalSection lock_;    // leaf
};
