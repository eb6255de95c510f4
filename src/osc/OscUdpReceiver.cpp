#include "osc/OscUdpReceiver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The receiver whose server thread is running on this thread, inside a
// delivery; null elsewhere.
thread_local const OscUdpReceiver* deliveringReceiver = nullptr;

struct AddressInfo {
    addrinfo* list = nullptr;
    ~AddressInfo() {
        if (list != nullptr)
            freeaddrinfo(list);
    }
};

// Resolves numeric address text (and an optional port) for a UDP socket
// bound on this machine. No name lookup is made.
bool resolveListenAddress(const std::string& address, const char* port, AddressInfo& info) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    return getaddrinfo(address.c_str(), port, &hints, &info.list) == 0 && info.list != nullptr;
}

// A UDP socket bound to address:port (close-on-exec), or -1.
int openBoundSocket(const std::string& address, int port) {
    AddressInfo info;
    if (!resolveListenAddress(address, std::to_string(port).c_str(), info))
        return -1;
    for (const addrinfo* ai = info.list; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

// Makes `target` refer to the socket `fd` (closing what `target` was), close-on-exec.
bool replaceDescriptor(int fd, int target) {
#ifdef __linux__
    return ::dup3(fd, target, O_CLOEXEC) == target;
#else
    if (::dup2(fd, target) != target)
        return false;
    return ::fcntl(target, F_SETFD, FD_CLOEXEC) == 0;
#endif
}

// How many packets the server thread reads in a row before it looks at its
// stop pipe again: a flood of packets must not hold up a stop.
constexpr int kPacketsPerLook = 64;

} // namespace

// The thread that reads a liblo server's socket: poll() on the socket and on a
// pipe that the destructor writes to, to stop it, with no timeout while liblo holds no bundle for
// later, then every packet that has come, through liblo, which dispatches it
// to the receiver's catch-all method on this thread.
class OscUdpReceiver::ServerThread : public juce::Thread {
public:
    // Takes the server, whose method is added already; nullptr when no pipe
    // could be made or the thread not started (the server is freed then).
    static std::unique_ptr<ServerThread> start(lo_server server) {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            lo_server_free(server);
            return nullptr;
        }
        std::unique_ptr<ServerThread> thread(new ServerThread(server, fds[0], fds[1]));
        if (!thread->startThread())
            return nullptr;
        return thread;
    }

    // Stops and joins the thread, then frees the server.
    ~ServerThread() override {
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
        waitForThreadToExit(-1);
        // The thread has ended, so no message is being dispatched while liblo
        // edits its method list.
        lo_server_del_method(server_, nullptr, nullptr);
        lo_server_free(server_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    void run() override {
        const int socket = lo_server_get_socket_fd(server_);
        pollfd fds[2] = {{socket, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            const int ready = ::poll(fds, 2, timeoutMs());
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0)
                return;
            // A pending socket error (an ICMP report) would make every poll
            // return at once until it is read.
            if ((fds[0].revents & POLLERR) != 0) {
                int error = 0;
                socklen_t length = sizeof(error);
                ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
            }
            // Every packet that has come, and each bundle that has fallen due.
            for (int i = 0; i < kPacketsPerLook && lo_server_recv_noblock(server_, 0) > 0; ++i) {
            }
        }
    }

private:
    ServerThread(lo_server server, int wakeRead, int wakeWrite)
        : juce::Thread("OscUdpReceiver"), server_(server), wakeRead_(wakeRead),
          wakeWrite_(wakeWrite) {}

    // No limit, unless liblo holds a bundle for later: then until it is due.
    int timeoutMs() const {
        if (!lo_server_events_pending(server_))
            return -1;
        const double delay = lo_server_next_event_delay(server_);
        return delay <= 0.0 ? 0 : static_cast<int>(std::ceil(delay * 1000.0));
    }

    lo_server server_;
    int wakeRead_;
    int wakeWrite_;
};

OscUdpReceiver::OscUdpReceiver() = default;

OscUdpReceiver::~OscUdpReceiver() {
    const juce::ScopedLock sl(serverLock_);
    stopServer();
}

bool OscUdpReceiver::isNumericAddress(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return false;
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool OscUdpReceiver::setListenAddress(const std::string& address) {
    const std::string chosen = address.empty() ? std::string(kDefaultListenAddress) : address;
    AddressInfo info;
    if (!isNumericAddress(chosen) || !resolveListenAddress(chosen, nullptr, info))
        return false;
    const juce::ScopedLock sl(serverLock_);
    listenAddress_ = chosen;
    return true;
}

std::string OscUdpReceiver::listenAddress() const {
    const juce::ScopedLock sl(serverLock_);
    return listenAddress_;
}

void OscUdpReceiver::stopServer() {
    if (server_ == nullptr)
        return;
    server_.reset();
    port_.store(0, std::memory_order_relaxed);
}

bool OscUdpReceiver::setPort(int port) {
    // Stopping the server from its own thread would join that thread from
    // itself and free the server under the delivery in progress.
    if (deliveringReceiver == this)
        return false;
    const juce::ScopedLock sl(serverLock_);
    stopServer();
    if (port == 0)
        return true;
    if (port < 0 || port > 65535)
        return false;

    // liblo 0.31 cannot bind a server to one address: it always listens on
    // every interface. So the socket is bound here, to the chosen address,
    // and put in place of the server's own socket before the server thread
    // starts. The server is first made on a free port chosen by liblo; that
    // socket is never read and is closed by the swap.
    const int fd = openBoundSocket(listenAddress_, port);
    if (fd < 0)
        return false;
    lo_server server = lo_server_new(nullptr, ignoreError);
    if (server == nullptr) {
        ::close(fd);
        return false;
    }
    const int target = lo_server_get_socket_fd(server);
    const bool swapped = target >= 0 && replaceDescriptor(fd, target);
    ::close(fd);
    if (!swapped ||
        lo_server_add_method(server, nullptr, nullptr, handleIncoming, this) == nullptr) {
        lo_server_free(server);
        return false;
    }
    server_ = ServerThread::start(server);
    if (server_ == nullptr)
        return false;
    port_.store(port, std::memory_order_relaxed);
    return true;
}

int OscUdpReceiver::handleIncoming(const char* path, const char* types, lo_arg** argv, int argc,
                                   lo_message, void* userData) {
    auto* receiver = static_cast<OscUdpReceiver*>(userData);
    if (types == nullptr)
        types = "";
    else if (*types == ',')
        ++types;
    const OscUdpReceiver* outer = deliveringReceiver;
    deliveringReceiver = receiver;
    const bool handled =
        receiver->dispatchReceivedMessage(kPrefix, path, types, argc, argv, receiver);
    deliveringReceiver = outer;
    // liblo: 0 means handled, non-zero lets it try further methods (there
    // are none, so the message is dropped).
    return handled ? 0 : 1;
}

void OscUdpReceiver::ignoreError(int, const char*, const char*) {}
