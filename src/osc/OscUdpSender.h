#pragma once

#include <atomic>
#include <cstdarg>
#include <juce_core/juce_core.h>
#include <lo/lo.h>
#include <type_traits>
#include <vector>

class OscMessage;

// Sends OSC messages to every destination in its list (liblo addresses, UDP
// or TCP). The keyboard hub copies every internal message here; the control
// interface sends its replies through it.
//
// Threads: sends come from the sensor, MIDI input, mapping scheduler, OSC
// receiver and message threads at once, while the controller edits the list
// from the message thread or the OSC receiver's thread. One lock (sendLock_)
// guards the list and every use of its addresses: a send walks the list with
// the lock held, so an edit made meanwhile waits until that send is done and
// never frees an address in use. The lock also serialises sends, because a
// liblo address is not safe to use from two threads at once (it resolves the
// host, opens its socket and records its last error lazily, in place). The
// lock is a leaf: nothing else is locked while it is held.
class OscUdpSender {
public:
    OscUdpSender() = default;
    ~OscUdpSender();
    OscUdpSender(const OscUdpSender&) = delete;
    OscUdpSender& operator=(const OscUdpSender&) = delete;

    // Takes ownership of the address (made with lo_address_new_with_proto)
    // and appends it; returns its index. Null is ignored and returns -1.
    // Message or OSC receiver thread.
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

    std::vector<lo_address> destinations_; // guarded by sendLock_
    juce::CriticalSection sendLock_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> printMessages_{false};
};
