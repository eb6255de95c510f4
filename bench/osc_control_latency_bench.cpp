// The delay that posting an OSC control command to the message thread adds:
// from the command's datagram to its reply, over loopback UDP, one command
// at a time, against a baseline measured in the same run (the two taken in
// turn, one round trip each).
//
//   osc_control_latency_bench [round trips per path]   (2000 by default)
//
// Both paths go through the same application controller: the same UDP
// receiver takes the datagram in, the same OSC sender sends the reply to the
// bench's socket. The baseline is a handler of the bench's own on that
// receiver, which answers at once on the receiver's server thread; the
// posted path is "/control/sn-autodetect-stop", which the control interface
// queues for the message thread, runs there and then answers. The message
// thread runs the framework's message loop, as in the program; the round
// trips are made from a thread of the bench's own.

#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "osc/OscHandler.h"
#include "osc/OscUdpReceiver.h"

#include <arpa/inet.h>
#include <juce_events/juce_events.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEchoPath = "/bench/echo";
constexpr const char* kReplyPath = "/sonatiles/control/result";

// The baseline: answers on the receiver's thread, through the same sender.
class Echo : public OscHandler {
public:
    Echo(MainApplicationController& controller) : controller_(controller) {
        setDispatcher(&controller_.oscReceiver());
        subscribe(kEchoPath);
    }
    ~Echo() override { unsubscribeAll(); }

    bool handleMessage(const char*, const char*, int, lo_arg**, void*) override {
        controller_.oscSender().send(kReplyPath, "i", 0);
        return true;
    }

private:
    MainApplicationController& controller_;
};

// The bench's UDP socket on a free loopback port: sends commands to the
// controller's receiver and takes the replies back.
class Client {
public:
    explicit Client(int receiverPort) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        port_ = ntohs(local.sin_port);
        timeval timeout{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        target_.sin_family = AF_INET;
        target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target_.sin_port = htons(static_cast<std::uint16_t>(receiverPort));
    }
    ~Client() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int port() const { return port_; }

    // Round trips of the two commands (no arguments) taken in turn, so that
    // both meet the same machine, in microseconds each; a reply that does not
    // come within 2 s is counted as lost.
    void roundTrips(const char* firstPath, const char* secondPath, int count,
                    std::vector<double>* us, int* lost) {
        const std::vector<char> datagrams[2] = {serialise(firstPath), serialise(secondPath)};
        char reply[512];
        for (int i = 0; i < 2 * count; ++i) {
            const int which = i % 2;
            const std::vector<char>& datagram = datagrams[which];
            const Clock::time_point start = Clock::now();
            ::sendto(fd_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
            if (::recv(fd_, reply, sizeof reply, 0) <= 0) {
                ++lost[which];
                continue;
            }
            us[which].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }

private:
    static std::vector<char> serialise(const char* path) {
        std::vector<char> datagram(512);
        lo_message message = lo_message_new();
        std::size_t size = datagram.size();
        lo_message_serialise(message, path, datagram.data(), &size);
        lo_message_free(message);
        datagram.resize(size);
        return datagram;
    }

    int fd_ = -1;
    int port_ = 0;
    sockaddr_in target_{};
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

Figures summarise(std::vector<double> us) {
    Figures f;
    if (us.empty())
        return f;
    std::sort(us.begin(), us.end());
    const auto at = [&us](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = us.back();
    f.count = us.size();
    return f;
}

void print(const char* name, const Figures& f, int lost) {
    std::printf("%-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu replies, %d lost)\n", name,
                f.p50, f.p99, f.max, f.count, lost);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getChildFile("sonatiles-bench-" + juce::Uuid().toString());
    int result = 0;
    {
        MainApplicationController controller(folder);
        bool listening = false;
        for (int port = 19700; port < 19800 && !listening; ++port) {
            controller.setOscReceivePort(port);
            listening =
                controller.setOscReceiveEnabled(true) && controller.oscReceiver().isListening();
            if (!listening)
                controller.setOscReceiveEnabled(false);
        }
        Client client(controller.oscReceiver().port());
        if (!listening || client.port() == 0) {
            std::fprintf(stderr, "no loopback UDP port to listen on\n");
            return 1;
        }
        controller.clearOscDestinations();
        controller.addOscDestination("127.0.0.1", std::to_string(client.port()));
        controller.setOscSendEnabled(true);
        Echo echo(controller);

        constexpr const char* kEcho = "/sonatiles/bench/echo";
        constexpr const char* kPosted = "/sonatiles/control/sn-autodetect-stop";
        std::vector<double> us[2];
        int lost[2] = {0, 0};
        std::thread bench([&] {
            // A warm-up, then the measured round trips.
            client.roundTrips(kEcho, kPosted, 200, us, lost);
            us[0].clear();
            us[1].clear();
            lost[0] = lost[1] = 0;
            client.roundTrips(kEcho, kPosted, count, us, lost);
            juce::MessageManager::callAsync(
                [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        });
        juce::MessageManager::getInstance()->runDispatchLoop();
        bench.join();

        std::printf("OSC control command round trip over loopback UDP, %d per path\n", count);
        const Figures baseline = summarise(us[0]);
        const Figures posted = summarise(us[1]);
        print("answered on the receiver thread", baseline, lost[0]);
        print("posted to the message thread", posted, lost[1]);
        if (baseline.p50 > 0 && baseline.p99 > 0)
            std::printf("posted / baseline: p50 %.2fx, p99 %.2fx; added p50 %.1f us, p99 %.1f us\n",
                        posted.p50 / baseline.p50, posted.p99 / baseline.p99,
                        posted.p50 - baseline.p50, posted.p99 - baseline.p99);
        result = lost[0] + lost[1] == 0 ? 0 : 1;
        controller.setOscReceiveEnabled(false);
    }
    folder.deleteRecursively();
    return result;
}
