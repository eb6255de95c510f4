#include "osc/OscUdpSender.h"

#include "core/LogSink.h"
#include "osc/OscArgumentText.h"
#include "osc/OscMessage.h"
#include "osc/OscMessageBuilding.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

namespace {

// The largest UDP payload over IPv4; liblo refuses larger messages too.
constexpr std::size_t kMaxPacketSize = 65507;

// A UDP socket for sending (non-blocking, close-on-exec), or -1. It is left
// unbound: the first send binds it to a free port on every interface, and
// the kernel chooses each packet's source address by its route.
int openSendSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
}

// Looks up a UDP address's host and port as liblo does (IPv4 only).
bool resolveUdpTarget(lo_address address, sockaddr_in& target) {
    const char* host = lo_address_get_hostname(address);
    const char* port = lo_address_get_port(address);
    if (host == nullptr || port == nullptr)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0 || list == nullptr)
        return false;
    const bool found = list->ai_family == AF_INET && list->ai_addrlen == sizeof target;
    if (found)
        std::memcpy(&target, list->ai_addr, sizeof target);
    freeaddrinfo(list);
    return found;
}

} // namespace

OscUdpSender::OscUdpSender() : packet_(kMaxPacketSize), udpSocket_(openSendSocket()) {}

OscUdpSender::~OscUdpSender() {
    clearDestinations();
    if (udpSocket_ >= 0)
        ::close(udpSocket_);
}

int OscUdpSender::addDestination(lo_address address) {
    if (address == nullptr)
        return -1;
    Destination destination;
    destination.address = address;
    destination.udp = lo_address_get_protocol(address) == LO_UDP;
    // The lookup may wait for a name server, so it is done before the lock
    // that the sending threads take.
    if (destination.udp && udpSocket_ >= 0 && resolveUdpTarget(address, destination.udpTarget))
        destination.udpTargetLength = sizeof destination.udpTarget;
    const juce::ScopedLock sl(sendLock_);
    destinations_.push_back(destination);
    return static_cast<int>(destinations_.size()) - 1;
}

void OscUdpSender::clearDestinations() {
    const juce::ScopedLock sl(sendLock_);
    for (const Destination& destination : destinations_)
        lo_address_free(destination.address);
    destinations_.clear();
}

int OscUdpSender::numDestinations() const {
    const juce::ScopedLock sl(sendLock_);
    return static_cast<int>(destinations_.size());
}

void OscUdpSender::printMessage(const char* path, const char* types, lo_message message) const {
    std::string line = std::string(path) + " " + types + " ";
    lo_arg** values = lo_message_get_argv(message);
    const int count = lo_message_get_argc(message);
    for (int i = 0; i < count && types[i] != '\0'; ++i) {
        if (!OscArgumentText::append(line, static_cast<lo_type>(types[i]), values[i]))
            LogSink::errorf("warning in lo_arg_pp: unhandled type: %c", types[i]);
        line += ' ';
    }
    LogSink::out(line);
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
    // Encoded once, at the first UDP destination; a message too large for
    // one packet is not sent over UDP.
    bool encoded = false;
    std::size_t length = 0;
    for (const Destination& destination : destinations_) {
        if (!destination.udp) {
            lo_send_message(destination.address, path, message);
            continue;
        }
        if (destination.udpTargetLength == 0)
            continue;
        if (!encoded) {
            encoded = true;
            length = lo_message_length(message, path);
            if (length <= packet_.size())
                lo_message_serialise(message, path, packet_.data(), nullptr);
            else
                length = 0;
        }
        if (length > 0)
            sendUdp(destination, length);
    }
}

void OscUdpSender::sendUdp(const Destination& destination, std::size_t length) {
    // Errors (no route, a full queue) drop this packet only.
    while (::sendto(udpSocket_, packet_.data(), length, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&destination.udpTarget),
                    destination.udpTargetLength) < 0 &&
           errno == EINTR) {
    }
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
