#pragma once

// A network namespace of the test's own, joined to this machine by a veth
// pair, standing in for another computer on the network: packets to its
// address leave through a real interface, so they carry the source address
// the kernel picked for that route, as they would to another host. Loopback
// cannot show that, since the kernel delivers anything for its own addresses
// locally.
//
// Both ends get addresses of one /30 in 198.18.0.0/15, the range set aside
// for network tests, chosen by the process id so that test runs side by side
// do not collide. Nothing is ever sent beyond the namespace. The namespace
// and the pair are removed on destruction, and one left behind by a test
// process that was killed is removed by the next one. Once they are gone the
// address routes like any other, so whatever sends to it must have stopped
// by then.

#include "osc/OscUdpTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace osctest {

class TestNetworkNamespace {
public:
    static constexpr const char* kNamePrefix = "sonatiles-osc-";

    TestNetworkNamespace() : pid_(static_cast<int>(::getpid())) {
        if (::geteuid() != 0) {
            skipReason_ = "making a network namespace needs root";
            return;
        }
        removeLeftovers();
        // The /30 of this process: .1 on this machine's end, .2 inside.
        const std::uint32_t base = (198u << 24 | 18u << 16) + 4u * (pid_ % 32768u);
        hostAddress_ = dotted(base + 1);
        address_ = dotted(base + 2);
        if (!ip({"netns", "add", name()})) {
            skipReason_ = "'ip netns add' failed: network namespaces are not allowed here";
            return;
        }
        created_ = true;
        const std::string inside = linkName(pid_, 'n');
        if (!ip({"link", "add", hostLink(), "type", "veth", "peer", "name", inside}) ||
            !ip({"link", "set", inside, "netns", name()}) ||
            !ip({"addr", "add", hostAddress_ + "/30", "dev", hostLink()}) ||
            !ip({"link", "set", hostLink(), "up"}) ||
            !ip({"-n", name(), "addr", "add", address_ + "/30", "dev", inside}) ||
            !ip({"-n", name(), "link", "set", inside, "up"})) {
            skipReason_ = "a veth pair into the network namespace could not be set up";
            return;
        }
        ready_ = true;
    }
    ~TestNetworkNamespace() {
        if (created_)
            remove(pid_);
    }
    TestNetworkNamespace(const TestNetworkNamespace&) = delete;
    TestNetworkNamespace& operator=(const TestNetworkNamespace&) = delete;

    // False, with the reason, when the machine does not allow it.
    bool ready() const { return ready_; }
    const std::string& skipReason() const { return skipReason_; }

    std::string name() const { return kNamePrefix + std::to_string(pid_); }
    // The namespace's address, and that of this machine's end of the pair.
    const std::string& address() const { return address_; }
    const std::string& hostAddress() const { return hostAddress_; }

    // A UDP socket (close-on-exec) inside the namespace, bound to its
    // address on a free port; closed on destruction.
    class Socket {
    public:
        explicit Socket(const TestNetworkNamespace& network) {
            // Made on a thread of its own that joins the namespace, so the
            // calling thread stays where it is; the socket stays inside.
            std::thread maker([&] {
                const int ns =
                    ::open(("/run/netns/" + network.name()).c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0)
                    return;
                if (::setns(ns, CLONE_NEWNET) == 0)
                    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ::close(ns);
            });
            maker.join();
            if (fd_ < 0)
                return;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            ::inet_pton(AF_INET, network.address().c_str(), &sa.sin_addr);
            socklen_t length = sizeof sa;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            port_ = ntohs(sa.sin_port);
        }
        ~Socket() {
            if (fd_ >= 0)
                ::close(fd_);
        }
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;

        bool isOpen() const { return fd_ >= 0; }
        int fd() const { return fd_; }
        int port() const { return port_; }

    private:
        int fd_ = -1;
        int port_ = 0;
    };

private:
    static std::string dotted(std::uint32_t address) {
        return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
               std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
    }
    static std::string linkName(int pid, char end) {
        return "sto" + std::to_string(pid) + end; // within the 15 characters allowed
    }
    std::string hostLink() const { return linkName(pid_, 'h'); }

    static bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        return runToSuccess(args);
    }
    // Deleting the namespace deletes the pair's inner end and with it the
    // outer one; the outer one is also deleted by name in case the pair
    // never reached the namespace.
    static void remove(int pid) {
        ip({"link", "del", linkName(pid, 'h')});
        ip({"netns", "del", kNamePrefix + std::to_string(pid)});
    }
    // Namespaces of test processes that no longer run, and one of this
    // process id from an earlier process.
    void removeLeftovers() const {
        DIR* folder = ::opendir("/run/netns");
        if (folder == nullptr)
            return;
        std::vector<int> stale;
        const std::string prefix = kNamePrefix;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string entryName = entry->d_name;
            if (entryName.rfind(prefix, 0) != 0)
                continue;
            const std::string digits = entryName.substr(prefix.size());
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const int pid = std::stoi(digits);
            if (pid == pid_ || (::kill(pid, 0) != 0 && errno == ESRCH))
                stale.push_back(pid);
        }
        ::closedir(folder);
        for (int pid : stale)
            remove(pid);
    }

    const int pid_;
    std::string address_;
    std::string hostAddress_;
    std::string skipReason_;
    bool created_ = false;
    bool ready_ = false;
};

// One datagram received on a socket: the OSC path it begins with and the
// address it came from.
struct ReceivedDatagram {
    std::string path;
    std::string sourceAddress;
    int sourcePort = 0;
};

// Waits for the next datagram on the socket; false after the timeout.
inline bool receiveDatagram(int fd, ReceivedDatagram& received,
                            std::chrono::milliseconds timeout = kTimeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char data[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, data, sizeof data - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
        return false;
    data[n] = '\0';
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    received.path = data;
    received.sourceAddress = text;
    received.sourcePort = ntohs(from.sin_port);
    return true;
}

} // namespace osctest
