// MIDI latency through Sonatiles over JACK, against the direct loopback,
// measured by jackd2's jack_midi_latency_test on one private server in one
// run.
//
//   jack_midi_latency_bench [messages] [period]
//
// Starts `jackd -d dummy` (48 kHz, the given period, 256 frames by default)
// under a name of its own and runs the tool twice:
//  1. direct: the tool's output through a minimal pass-through client back
//     into its input (a client's output cannot be looped straight back into
//     its own input);
//  2. through Sonatiles: the tool's output into our JACK input, through the
//     MIDI input controller and the zones, out of the zones' JACK outputs into
//     the tool's input.
// The tool is run with 2-byte messages: it alternates program change 0 and
// channel pressure 127 on channel 1 and waits for each to come back
// unchanged. Both go through one passthrough zone that passes the keyboard's
// channel pressure on, unchanged, out of the zone's JACK output. (With its
// default 3-byte messages the tool alternates note-off 0 and note-on 127;
// the zones send a note-off only for a note-on they sent, so the note-offs
// would never come back.)
// Prints both results and the difference in JACK periods; the goal is at
// most one period above the direct loopback.
//
// On a loaded machine a step fails now and then. The bench waits for the
// server, then for both of the tool's ports, before it connects them; a
// connection that fails is tried again, and a tool that ended first is
// started again (5 attempts). A run that lost messages or that the server
// had xruns in (counted by a client of the bench) is spoiled: the bench says
// so and repeats it (3 attempts), and reports no figure from it.

#include "PrivateJackServer.h"
#include "app/ChildProcess.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/SystemMidiPorts.h"

#include <juce_events/juce_events.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

bool waitFor(const std::function<bool()>& condition, double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The direct path: copies every event of its input to its output in the
// same cycle.
class PassThrough {
public:
    PassThrough() {
        client_ = jack_client_open("loopback", JackNoStartServer, nullptr);
        if (client_ == nullptr)
            return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &PassThrough::process, this);
        jack_activate(client_);
    }
    ~PassThrough() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool ok() const { return client_ != nullptr && in_ != nullptr && out_ != nullptr; }
    // True when the ports are connected, also when they already were.
    bool connect(const std::string& from, const std::string& to) {
        const int result = jack_connect(client_, from.c_str(), to.c_str());
        return result == 0 || result == EEXIST;
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<PassThrough*>(arg);
        void* in = jack_port_get_buffer(self->in_, frames);
        void* out = jack_port_get_buffer(self->out_, frames);
        jack_midi_clear_buffer(out);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0)
                jack_midi_event_write(out, event.time, event.buffer, event.size);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
};

struct Result {
    bool ok = false;
    double averageMs = 0, averageFrames = 0, lowestMs = 0, highestMs = 0;
    int sent = 0, received = 0;
    std::size_t xruns = 0; // reported by the server during the run
    std::string output;
};

Result parse(const std::string& file) {
    Result result;
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    result.output = all.str();
    std::string line;
    std::istringstream lines(result.output);
    while (std::getline(lines, line)) {
        unsigned lowFrames = 0;
        std::sscanf(line.c_str(), "Average latency: %lf ms (%lf frames)", &result.averageMs,
                    &result.averageFrames);
        std::sscanf(line.c_str(), "Lowest latency: %lf ms (%u frames)", &result.lowestMs,
                    &lowFrames);
        std::sscanf(line.c_str(), "Highest latency: %lf ms (%u frames)", &result.highestMs,
                    &lowFrames);
        std::sscanf(line.c_str(), "Messages sent: %d", &result.sent);
        std::sscanf(line.c_str(), "Messages received: %d", &result.received);
    }
    result.ok = result.sent > 0 && result.received == result.sent && result.averageFrames > 0;
    return result;
}

const char* const toolOut = "jack_midi_latency_test:out";
const char* const toolIn = "jack_midi_latency_test:in";

// A busy machine makes any step of a run fail now and then: the tool not
// reaching the server, its ports not yet listed, a connection refused, a
// cycle missed. Each is tried again, a bounded number of times.
constexpr int kConnectAttempts = 5;
constexpr int kRunAttempts = 3;

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs the tool until it has finished. Waits for both its ports before
// `connect` wires them up; a tool that ended before it could be connected is
// started again, and a connection that failed is tried again.
Result runToolOnce(int messages, const std::string& outputFile, JackMidiBackend& lister,
                   const std::function<bool()>& connect) {
    ChildProcess tool;
    bool connected = false;
    for (int attempt = 1; attempt <= kConnectAttempts && !connected; ++attempt) {
        if (attempt > 1) {
            std::fprintf(stderr,
                         "  could not connect jack_midi_latency_test (attempt %d of %d)%s\n",
                         attempt - 1, kConnectAttempts,
                         tool.running() ? "; trying again" : ": it ended; starting it again");
            std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
        }
        if (!tool.running()) {
            std::ofstream(outputFile, std::ios::trunc).flush();
            if (!tool.start({"jack_midi_latency_test", "-m", "2", "-s", std::to_string(messages)},
                            ChildProcess::Options::outputTo(outputFile)))
                continue;
        }
        const bool portsUp = waitFor(
            [&] {
                return !tool.running() || (has(lister.inputSources(), toolOut) &&
                                           has(lister.outputDestinations(), toolIn));
            },
            10.0);
        connected = portsUp && tool.running() && connect();
    }
    if (!connected) {
        std::fprintf(stderr, "could not connect jack_midi_latency_test after %d attempts\n",
                     kConnectAttempts);
        return {};
    }
    waitFor([&] { return !tool.running(); }, 30.0 + messages * 0.1);
    tool.stop();
    return parse(outputFile);
}

// One figure: a run that lost messages, or that the server had xruns in, is
// not one; it is said so and repeated, a bounded number of times.
Result runTool(const char* label, int messages, const std::string& outputFile,
               JackMidiBackend& lister, bench::PrivateJackServer& server,
               const std::function<bool()>& connect) {
    Result result;
    for (int attempt = 1; attempt <= kRunAttempts; ++attempt) {
        const std::size_t xrunsBefore = server.xruns();
        result = runToolOnce(messages, outputFile, lister, connect);
        result.xruns = server.xruns() - xrunsBefore;
        if (result.ok && result.xruns == 0)
            return result;
        std::fprintf(stderr, "%s, run %d of %d spoiled: %s%s\n", label, attempt, kRunAttempts,
                     result.xruns > 0 ? (std::to_string(result.xruns) + " xruns").c_str()
                                      : "no result",
                     attempt < kRunAttempts ? "; repeating it" : "; giving up");
        if (result.ok && attempt == kRunAttempts)
            result.ok = false; // a spoiled figure is not reported
    }
    return result;
}

int indexOf(const std::vector<std::pair<int, std::string>>& devices, const std::string& name) {
    for (const auto& device : devices)
        if (device.second == name)
            return device.first;
    return -1;
}

void print(const char* label, const Result& result, int period) {
    std::printf("%-22s average %6.2f ms (%7.1f frames = %.2f periods), lowest %.2f ms, highest "
                "%.2f ms, %d/%d messages\n",
                label, result.averageMs, result.averageFrames, result.averageFrames / period,
                result.lowestMs, result.highestMs, result.received, result.sent);
}

} // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int period = argc > 2 ? std::atoi(argv[2]) : 256;
    const int rate = 48000;
    juce::ScopedJuceInitialiser_GUI juce;

    char dirPattern[] = "/tmp/sonatiles_latency_XXXXXX";
    const std::string dir = mkdtemp(dirPattern) != nullptr ? dirPattern : "/tmp";

    const std::string jackd = bench::PrivateJackServer::findJackd();
    if (jackd.empty()) {
        std::fprintf(stderr, "jackd not found on PATH\n");
        return 1;
    }
    bench::PrivateJackServer server(jackd, rate, period);
    JackMidiBackend lister("latency_bench");
    if (!server.waitUntilReady(20000) || !waitFor([&] { return lister.reconnect(); }, 20.0) ||
        !server.watchXruns()) {
        std::fprintf(stderr, "jackd did not start\n");
        return 1;
    }
    std::printf("JACK dummy driver, %d Hz, period %d frames (%.2f ms), %d messages per run\n", rate,
                period, period * 1000.0 / rate, messages);

    // 1. Direct loopback.
    Result direct;
    {
        PassThrough loop;
        if (!loop.ok()) {
            std::fprintf(stderr, "could not create the pass-through client\n");
            return 1;
        }
        direct = runTool("direct loopback", messages, dir + "/direct.txt", lister, server, [&] {
            return loop.connect(toolOut, "loopback:in") && loop.connect("loopback:out", toolIn);
        });
    }

    // 2. Through a passthrough zone of Sonatiles.
    Result throughZone;
    {
        PianoKeyboard keyboard;
        SystemMidiPorts ports;
        MidiOutputRouter router(ports);
        MidiInputController controller(keyboard, ports);
        controller.setMidiOutputRouter(&router);

        MidiKeyboardSegment* zone = controller.addSegment(0);
        zone->setModePassThrough();
        zone->setUsesKeyboardChannelPressure(true);

        throughZone =
            runTool("through Sonatiles", messages, dir + "/zone.txt", lister, server, [&] {
                // From scratch on every attempt: the tool may have been started
                // again, and ports still open would keep the old connections.
                controller.disableAllPorts(false);
                router.disableAllPorts();
                const int in = indexOf(controller.availableMidiDevices(),
                                       JackMidiBackend::displayName(toolOut));
                const int out =
                    indexOf(router.availableMidiDevices(), JackMidiBackend::displayName(toolIn));
                return in >= 0 && out >= 0 && router.enablePort(0, out) &&
                       controller.enablePort(in, true);
            });
        controller.disableAllPorts(false);
        router.disableAllPorts();
    }

    if (!direct.ok || !throughZone.ok) {
        std::fprintf(stderr, "a run failed.\ndirect:\n%s\nzone:\n%s\n", direct.output.c_str(),
                     throughZone.output.c_str());
        return 1;
    }
    print("direct loopback", direct, period);
    print("through Sonatiles zone", throughZone, period);
    const double extra = (throughZone.averageFrames - direct.averageFrames) / period;
    std::printf("Sonatiles adds %.2f ms on average = %.2f JACK periods (goal: at most 1)\n",
                throughZone.averageMs - direct.averageMs, extra);
    if (dir != "/tmp") {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return extra <= 1.0 + 1e-6 ? 0 : 2;
}
