// OSC output: internal messages per second through PianoKeyboard::sendMessage
// with OSC output on to one loopback destination, against liblo's plain
// lo_send of the same message to the same kind of destination, measured in
// the same run. The destinations are UDP sockets bound here and never read:
// once their buffers are full the kernel drops further packets, so every
// send still does the whole work of building and sending a packet.

#include "BenchSupport.h"

#include "keyboard/PianoKeyboard.h"
#include "osc/Osc.h"

#include <arpa/inet.h>
#include <juce_events/juce_events.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kPath = "/sonatiles/mapping/segment0/vibrato";

// A UDP socket bound to a free loopback port, closed on destruction.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sa;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
            port_ = std::to_string(ntohs(sa.sin_port));
    }
    ~Sink() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool ok() const { return !port_.empty(); }
    const char* port() const { return port_.c_str(); }

private:
    int fd_ = -1;
    std::string port_;
};

void BM_PlainLoSend(benchmark::State& state) {
    Sink sink;
    if (!sink.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    lo_address address = lo_address_new_with_proto(LO_UDP, "127.0.0.1", sink.port());
    int value = 0;
    for (auto _ : state) {
        lo_send(address, kPath, "if", 60, 0.001f * static_cast<float>(value & 1023));
        ++value;
    }
    lo_address_free(address);
    state.SetItemsProcessed(state.iterations());
}

void BM_KeyboardSendMessage(benchmark::State& state) {
    Sink sink;
    if (!sink.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    OscUdpSender sender;
    sender.addDestination(lo_address_new_with_proto(LO_UDP, "127.0.0.1", sink.port()));
    PianoKeyboard keyboard;
    keyboard.setOscSender(&sender);
    int value = 0;
    for (auto _ : state) {
        keyboard.sendMessage(kPath, "if", 60, 0.001 * static_cast<double>(value & 1023));
        ++value;
    }
    keyboard.setOscSender(nullptr);
    state.SetItemsProcessed(state.iterations());
}

// For reference: the same with OSC output switched off (internal delivery
// only, no handler subscribed).
void BM_KeyboardSendMessageOscOff(benchmark::State& state) {
    OscUdpSender sender;
    sender.setEnabled(false);
    PianoKeyboard keyboard;
    keyboard.setOscSender(&sender);
    int value = 0;
    for (auto _ : state) {
        keyboard.sendMessage(kPath, "if", 60, 0.001 * static_cast<double>(value & 1023));
        ++value;
    }
    keyboard.setOscSender(nullptr);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainLoSend);
BENCHMARK(BM_KeyboardSendMessage);
BENCHMARK(BM_KeyboardSendMessageOscOff);

// Adds the throughput ratio of the hub's OSC output to plain lo_send (1.0 =
// as fast, higher is better) to the time ratios of RatioReporter.
class OscSendReporter : public bench::RatioReporter {
public:
    OscSendReporter() : RatioReporter("BM_PlainLoSend") {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        RatioReporter::ReportRuns(runs);
    }

    void Finalize() override {
        RatioReporter::Finalize();
        const double plain = times_["BM_PlainLoSend"];
        const double hub = times_["BM_KeyboardSendMessage"];
        if (plain > 0.0 && hub > 0.0)
            std::printf("\nsendMessage with OSC output / plain lo_send, messages per second: "
                        "%.2f (goal 0.5 or better)\n",
                        plain / hub);
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize(&argc, argv);
    OscSendReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
