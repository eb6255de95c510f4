#include "osc/OscUdpSender.h"

#include "osc/OscArguments.h"
#include "osc/OscMessage.h"

#include <cstdio>

OscUdpSender::~OscUdpSender() {
    clearDestinations();
}

int OscUdpSender::addDestination(lo_address address) {
    if (address == nullptr)
        return -1;
    const juce::ScopedLock sl(sendLock_);
    destinations_.push_back(address);
    return static_cast<int>(destinations_.size()) - 1;
}

void OscUdpSender::clearDestinations() {
    const juce::ScopedLock sl(sendLock_);
    for (lo_address address : destinations_)
        lo_address_free(address);
    destinations_.clear();
}

int OscUdpSender::numDestinations() const {
    const juce::ScopedLock sl(sendLock_);
    return static_cast<int>(destinations_.size());
}

void OscUdpSender::printMessage(const char* path, const char* types, lo_message message) const {
    // lo_arg_pp writes with printf, so the whole line goes through stdio.
    std::printf("%s %s ", path, types);
    lo_arg** values = lo_message_get_argv(message);
    const int count = lo_message_get_argc(message);
    for (int i = 0; i < count && types[i] != '\0'; ++i) {
        lo_arg_pp(static_cast<lo_type>(types[i]), values[i]);
        std::printf(" ");
    }
    std::printf("\n");
}

void OscUdpSender::send(const char* path, const char* types, lo_message message) {
    if (!isEnabled() || message == nullptr || path == nullptr)
        return;
    if (types == nullptr)
        types = oscMessageTypes(message);
    const juce::ScopedLock sl(sendLock_);
    // Printed under the lock so that lines from several threads stay whole
    // and appear in the order the messages left.
    if (printsMessages())
        printMessage(path, types, message);
    for (lo_address address : destinations_)
        lo_send_message(address, path, message);
}

void OscUdpSender::send(const OscMessage& message) {
    send(message.path().c_str(), message.types().c_str(), message.message());
}

void OscUdpSender::send(const char* path, const char* types, ...) {
    va_list args;
    va_start(args, types);
    sendV(path, types, args);
    va_end(args);
}

void OscUdpSender::sendArgs(const char* path, const char* types, ...) {
    va_list args;
    va_start(args, types);
    sendV(path, types, args);
    va_end(args);
}

void OscUdpSender::sendV(const char* path, const char* types, va_list args) {
    if (!isEnabled())
        return;
    lo_message message = newOscMessage(types, args);
    if (message == nullptr)
        return;
    send(path, oscMessageTypes(message), message);
    lo_message_free(message);
}

OscMessage* OscUdpSender::createMessage(const char* path, const char* types, ...) {
    va_list args;
    va_start(args, types);
    OscMessage* message = OscMessage::createV(path, types, args);
    va_end(args);
    return message;
}
