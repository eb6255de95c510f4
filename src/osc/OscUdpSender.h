#pragma once

#include <atomic>
#include <juce_core/juce_core.h>
#include <lo/lo.h>
#include <vector>

// Sends messages to every destination in its list, over UDP.
class OscUdpSender {
public:
    OscUdpSender() = default;
    ~OscUdpSender();
    OscUdpSender(const OscUdpSender&) = delete;
    OscUdpSender& operator=(const OscUdpSender&) = delete;

    // Takes ownership of the address; returns its index. Message or OSC thread.
    int addDestination(lo_address address);
    // Frees every address. Message or OSC thread; waits for sends in progress.
    void clearDestinations();
    int numDestinations() const;

    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    void setPrintMessages(bool print) { printMessages_.store(print, std::memory_order_relaxed); }

    // Sends an existing message to every destination, in list order, while
    // enabled. Send errors are ignored. Any thread: the sensor, MIDI input,
    // mapping scheduler, OSC and message threads send concurrently.
    void send(const char* path, const char* types, lo_message message);
    // Builds the message from the type tags and arguments, sends and frees it.
    void send(const char* path, const char* types, ...);

private:
    std::vector<lo_address> destinations_;
    // Sends share the list; edits wait until no send is using it.
    juce::ReadWriteLock destinationsLock_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> printMessages_{false};
};
