#pragma once

#include "osc/OscDispatcher.h"

#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <atomic>
#include <memory>
#include <string>

// Receives OSC messages from other programs over UDP and delivers those whose
// path begins with "/sonatiles" to its own listeners, with the prefix removed
// and the wildcard fallback of OscDispatcher::dispatchReceivedMessage.
//
// A thread of the receiver's own ("OscUdpReceiver") reads the socket through a
// liblo server and calls the listeners on that thread. It sleeps until a
// packet comes or it is told to stop, and otherwise wakes only when a bundle
// that liblo holds for a later time is due. The socket listens on the loopback interface
// (127.0.0.1) unless another listen address has been chosen, so by default
// only programs on this machine can reach the control commands.
class OscUdpReceiver : public OscDispatcher {
public:
    static constexpr const char* kPrefix = "/sonatiles";
    static constexpr const char* kDefaultListenAddress = "127.0.0.1";

    OscUdpReceiver();
    // Stops listening (joins the server thread). Listeners must have
    // unsubscribed already.
    ~OscUdpReceiver();
    OscUdpReceiver(const OscUdpReceiver&) = delete;
    OscUdpReceiver& operator=(const OscUdpReceiver&) = delete;

    // Chooses the local address the socket is bound to, as numeric IPv4 or
    // IPv6 text: "127.0.0.1" (the default) for this machine only, "0.0.0.0"
    // for every interface, or the address of one interface. "" restores the
    // default. Takes effect at the next setPort. Returns false, and keeps the
    // previous address, for text that is not a numeric address. Message
    // thread.
    bool setListenAddress(const std::string& address);
    // True only for a complete numeric address: four decimal parts for IPv4
    // ("127.0.0.1"; not the short forms "0", "127.1" or "1.2.3" that the
    // resolver would also take), or IPv6 text ("::1"). Any thread.
    static bool isNumericAddress(const std::string& text);
    std::string listenAddress() const;

    // Stops the current server, if any, and for a port of 1-65535 starts
    // listening on that UDP port at the listen address. Port 0 only stops and
    // returns true. Returns false when nothing listens afterwards: the port
    // is in use or cannot be bound, the port number is out of range, or the
    // call comes from the receiver's own server thread (a listener cannot
    // replace the server that is calling it). Waits for the old server
    // thread to end. Message thread.
    bool setPort(int port);
    // The port listened on, 0 when not listening. Any thread.
    int port() const { return port_.load(std::memory_order_relaxed); }
    bool isListening() const { return port() != 0; }

    // The liblo method handler for every path and type string, with the
    // receiver as user data: delivers a message that liblo has parsed
    // (bundles unpacked) to the listeners. Returns 0 when a listener took it.
    // Server thread; the OSC fuzz target calls it on a server of its own.
    static int handleIncoming(const char* path, const char* types, lo_arg** argv, int argc,
                              lo_message message, void* userData);

private:
    class ServerThread;

    // Errors of the server (bad packets, failed binds) are not reported.
    static void ignoreError(int number, const char* message, const char* where);
    void stopServer();

    juce::CriticalSection serverLock_;
    std::unique_ptr<ServerThread> server_;             // guarded by serverLock_
    std::atomic<int> port_{0};                         // written under serverLock_
    std::string listenAddress_{kDefaultListenAddress}; // guarded by serverLock_
};
