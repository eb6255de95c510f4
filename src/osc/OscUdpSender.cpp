#include "osc/OscUdpSender.h"

#include "osc/OscArguments.h"

#include <cstdio>

OscUdpSender::~OscUdpSender() {
    clearDestinations();
}

int OscUdpSender::addDestination(lo_address address) {
    const juce::ScopedWriteLock sl(destinationsLock_);
    destinations_.push_back(address);
    return static_cast<int>(destinations_.size()) - 1;
}

void OscUdpSender::clearDestinations() {
    const juce::ScopedWriteLock sl(destinationsLock_);
    for (lo_address address : destinations_)
        lo_address_free(address);
    destinations_.clear();
}

int OscUdpSender::numDestinations() const {
    const juce::ScopedReadLock sl(destinationsLock_);
    return static_cast<int>(destinations_.size());
}

void OscUdpSender::send(const char* path, const char* types, lo_message message) {
    if (!isEnabled() || message == nullptr)
        return;
    if (printMessages_.load(std::memory_order_relaxed)) {
        std::printf("%s %s ", path, types);
        lo_arg** values = lo_message_get_argv(message);
        for (int i = 0; types[i] != '\0' && i < lo_message_get_argc(message); ++i) {
            lo_arg_pp(static_cast<lo_type>(types[i]), values[i]);
            std::printf(" ");
        }
        std::printf("\n");
    }
    const juce::ScopedReadLock sl(destinationsLock_);
    for (lo_address address : destinations_)
        lo_send_message(address, path, message);
}

void OscUdpSender::send(const char* path, const char* types, ...) {
    if (!isEnabled())
        return;
    va_list args;
    va_start(args, types);
    lo_message message = newOscMessage(types, args);
    va_end(args);
    if (message == nullptr)
        return;
    send(path, oscMessageTypes(message), message);
    lo_message_free(message);
}
