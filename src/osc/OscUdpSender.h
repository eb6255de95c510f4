#pragma once

#include <atomic>
#include <cstdarg>
#include <juce_core/juce_core.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <type_traits>
#include <vector>

class OscMessage;

// Sends OSC messages to every destination in its list (liblo addresses, UDP
// or TCP). The keyboard hub copies every internal message here; the control
// interface sends its replies through it.
//
// UDP goes out through the sender's own socket, bound to no particular
// address, so that the kernel picks the source address of the route to each
// destination. (liblo would send through the socket of the first UDP server
// in the process, which is the control receiver's, bound to 127.0.0.1: from
// there no packet can reach another machine, and the receiver closes that
// socket while other threads may still be sending on it.) Each message is
// encoded once into a buffer made at construction and sent to every UDP
// destination from there, without allocating. The socket does not block:
// a packet the kernel cannot queue is dropped rather than holding up the
// sending thread. TCP destinations are sent through liblo, each on its own
// connection.
//
// Threads: sends come from the sensor, MIDI input, mapping scheduler, OSC
// receiver and message threads at once, while the controller edits the list
// from the message thread or the OSC receiver's thread. One lock (sendLock_)
// guards the list and every use of its addresses: a send walks the list with
// the lock held, so an edit made meanwhile waits until that send is done and
// never frees an address in use. The lock also serialises sends, because
// they share the packet buffer, and a liblo address is not safe to use from
// two threads at once (it opens its TCP connection and records its last
// error lazily, in place). The lock is a leaf: nothing else is locked while
// it is held.
class OscUdpSender {
public:
    // Opens the sending socket. Message thread.
    OscUdpSender();
    // Frees the destinations and closes the socket. No thread may send any
    // more: the owner destroys the sender after every thread that sends
    // through it has stopped. Message thread.
    ~OscUdpSender();
    OscUdpSender(const OscUdpSender&) = delete;
    OscUdpSender& operator=(const OscUdpSender&) = delete;

    // Takes ownership of the address (made with lo_address_new_with_proto)
    // and appends it; returns its index. Null is ignored and returns -1. A
    // UDP address's host name is looked up here, not on the sending threads;
    // a host that cannot be resolved (as an IPv4 address, like liblo's own
    // lookup) keeps its place in the list but nothing is sent to it. Message
    // or OSC receiver thread.
    int addDestination(lo_address address);
    // Frees every address and empties the list. Message or OSC receiver
    // thread; waits for a send in progress.
    void clearDestinations();
    // Any thread.
    int numDestinations() const;

    // While disabled nothing is sent (one flag test per message). Enabled at
    // construction. Any thread.
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    // While on, every message sent is also printed on standard output as
    // "path types arg arg ... ". Any thread.
    void setPrintMessages(bool print) { printMessages_.store(print, std::memory_order_relaxed); }
    bool printsMessages() const { return printMessages_.load(std::memory_order_relaxed); }

    // Sends an existing message to every destination in list order while
    // enabled. Send errors are ignored; the other destinations are still
    // tried. `types` has no leading comma. The message is not freed. Any
    // thread.
    void send(const char* path, const char* types, lo_message message);
    // Sends a prepared message (path, types and message as held). Any thread.
    void send(const OscMessage& message);
    // Builds a message from the type tags and the arguments that follow them
    // ("i" int, "f" double-promoted float, "d" double, "s" string, "b"
    // lo_blob), sends it and frees it. Nothing is built while disabled. Any
    // thread.
    void send(const char* path, const char* types, ...);
    // One int argument. lo_message is a plain pointer type, so without this
    // a literal 0 (send("/result", "i", 0)) would select the lo_message
    // overload as a null message and nothing would be sent.
    template <typename T, std::enable_if_t<std::is_same_v<T, int>, int> = 0>
    void send(const char* path, const char* types, T value) {
        sendArgs(path, types, value);
    }

    // A new message built from the arguments as for send(), for sending
    // later; the caller owns it. Null if the library cannot allocate it. Any
    // thread.
    OscMessage* createMessage(const char* path, const char* types, ...);

private:
    void sendArgs(const char* path, const char* types, ...);
    void sendV(const char* path, const char* types, va_list args);
    void printMessage(const char* path, const char* types, lo_message message) const;

    struct Destination {
        lo_address address = nullptr; // owned
        bool udp = false;             // else sent through liblo
        // The resolved target of a UDP destination; length 0 when the host
        // could not be resolved (or the socket could not be opened).
        sockaddr_in udpTarget{};
        socklen_t udpTargetLength = 0;
    };

    void sendUdp(const Destination& destination, std::size_t length);

    std::vector<Destination> destinations_; // guarded by sendLock_
    // The packet being sent, encoded once for every UDP destination.
    std::vector<unsigned char> packet_; // guarded by sendLock_
    const int udpSocket_;               // -1 if it could not be opened
    juce::CriticalSection sendLock_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> printMessages_{false};
};
