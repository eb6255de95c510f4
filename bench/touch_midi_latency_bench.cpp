// Touch-to-MIDI latency through the whole engine, against a bare pty floor
// measured in the same run, in process and through JACK.
//
//   touch_midi_latency_bench [seconds per phase] [--no-jack]
//                            [--period frames] [--rate hz]
//
// 10 s per phase, 64 frames at 48000 Hz by default.
//
// The bench plays a four-board device on the master side of a pseudo-terminal:
// it answers the status command, then writes one centroid frame per board
// every millisecond (the boards staggered by 250 us), with ten keys touched
// across the four boards and every finger moving (a slow slide along the key
// and a 6 Hz sideways rock), so that the frames keep changing the mappings'
// outputs. The engine's SonatileDevice I/O thread decodes the frames into the
// keys; vibrato, pitch bend and control mappings on one polyphonic zone run on
// the mapping scheduler thread and send through the zone's converters and the
// MIDI output router to an output port that stamps each message with the same
// steady clock that stamped the write.
//
// Three phases, one after the other:
//  1. the floor (below);
//  2. in process: the router's only device is a capturing port;
//  3. through JACK, when jackd is on PATH (otherwise the bench says so and
//     skips it): a private `jackd -d dummy` server at the given rate and
//     period, a JACK client of the bench with one MIDI input, and the program's
//     own SystemMidiPorts, whose device list offers that input as
//     "JACK: <client>:in"; the zone's router opens it by that name, as a user
//     would pick it. The stamping port sits in front of the JACK port, so each
//     message is stamped as it enters the JACK backend and then goes on
//     unchanged. The bench's client logs every event it receives with its time
//     on the JACK timeline (the cycle start plus the offset inside the period;
//     the program writes its events at offset 0 of the first cycle after they
//     were queued) and the steady clock when its callback ran. JACK's clock is
//     CLOCK_MONOTONIC_RAW on Linux, not the steady clock (CLOCK_MONOTONIC):
//     the two differ by an offset and, while NTP slews, in rate; the offset is
//     measured before and after the phase and interpolated. The JACK
//     figures are for the same frames as the at-the-port ones (matched by
//     the port's stamps); one queue and one port carry the messages in order,
//     so the received ones are matched to the sent ones by their bytes, in
//     order, and any lost on the way (and the server's xruns) are counted.
//     The JACK period adds up to one period by design
//     (a message waits for the next cycle), so those figures are also given
//     in periods. Two arrivals are given: the JACK event time (where a
//     synthesizer in the graph puts the message) and the bench client's
//     callback (when another client holds the bytes, after the server has
//     woken the clients in turn). A message queued after its cycle's
//     nominal start but before the program's process callback ran is stamped
//     with that start, earlier than its send: those are counted.
//
// Matching: the zone gives each of its notes a channel of its own, learnt from
// the note-ons. The latency of a frame is the time from its write to the first
// message that arrives on a channel of that frame's board. A board writes a
// frame every millisecond, so latencies under 1 ms are matched exactly. The
// figures are given over all frames, and over the frames answered within 2 ms
// (a frame that changes no output is otherwise charged with the wait for the
// next one that does). The decode stage is measured too: from the write to the
// first key frame of that board reaching a key, stamped on the I/O thread.
//
// Set TOUCH_MIDI_BENCH_DUMP=1 to print the messages and key frames around the
// longest silence of the output.
//
// Floor: the same frames at the same pace through a second pty into a thread
// that waits in poll() and read()s; a frame has arrived when the bytes read
// so far reach its last byte.
//
// CPU: process CPU time (getrusage) over an engine phase, minus the writer
// and main threads and, through JACK, the bench's JACK client (measured with
// their own thread clocks), per second of input; the per-thread split is read
// from /proc/self/task. The JACK server's own process is given apart.

#include "core/TriggerDestination.h"
#include "device/SonatileDevice.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/JackMidiOutputPort.h"
#include "midi/ports/MidiPorts.h"
#include "midi/ports/SystemMidiPorts.h"

#include "PrivateJackServer.h"

#include <juce_events/juce_events.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kBoards = 4;
constexpr int kLowestNote = 48; // board b, key k is note 48 + 12 b + k
constexpr long long kBoardPeriodNs = 1000000;
constexpr long long kStaggerNs = kBoardPeriodNs / kBoards;
// A frame counts as answered when its board's first message comes within two
// board periods; later ones belong to stretches where the mappings' output did
// not change (for example a control value held at its limit).
constexpr long long kAnswerWindowNs = 2 * kBoardPeriodNs;

// The ten touched keys: board, key index on the board.
constexpr std::array<std::pair<int, int>, 10> kTouched = {
    {{0, 0}, {0, 4}, {0, 7}, {1, 0}, {1, 4}, {1, 7}, {2, 0}, {2, 5}, {3, 0}, {3, 5}}};

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const long long deadline = nowNs() + static_cast<long long>(timeoutMs) * 1000000;
    while (!condition()) {
        if (nowNs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds per thread id (utime + stime from /proc/self/task/*/stat).
std::map<int, double> threadCpuByTid() {
    std::map<int, double> result;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return result;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::atof(field.c_str());
            if (i == 15)
                stime = std::atof(field.c_str());
        }
        result[std::atoi(entry->d_name)] = (utime + stime) / tick;
    }
    closedir(dir);
    return result;
}

std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& entry : threadCpuByTid())
        ids.insert(entry.first);
    return ids;
}

int currentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

// ---- Frames, as the device sends them ----

// A device frame of the given type: FE 00, the body with every 0xFE doubled,
// FE FF.
Bytes deviceFrame(std::uint8_t type, const Bytes& payload) {
    Bytes body(payload.size() + 1);
    body[0] = type;
    std::copy(payload.begin(), payload.end(), body.begin() + 1);
    return DeviceSimulator::encodeFrame(body);
}

// Hardware 2, software 2, four boards of 13 keys, no key offset.
Bytes statusFrame() {
    Bytes payload = {2, 2, 0, 0, kBoards, 0};
    for (int b = 0; b < kBoards; ++b) {
        payload.push_back(0x1F);
        payload.push_back(0xFF);
    }
    return deviceFrame(0x00, payload);
}

// A 9-byte key record with one touch: 12-bit position p along the key,
// horizontal position h, size s.
void appendOneTouch(Bytes& out, int key, int p, int h, int s) {
    constexpr int none = 0xFFF;
    out.push_back(static_cast<std::uint8_t>(key));
    out.push_back(static_cast<std::uint8_t>(((p >> 8) << 4) | (none >> 8)));
    out.push_back(static_cast<std::uint8_t>(p & 0xFF));
    out.push_back(static_cast<std::uint8_t>(none & 0xFF));
    out.push_back(static_cast<std::uint8_t>(((none >> 8) << 4) | (h >> 8)));
    out.push_back(static_cast<std::uint8_t>(none & 0xFF));
    out.push_back(static_cast<std::uint8_t>(h & 0xFF));
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(0);
    out.push_back(0);
}

// The centroid frame of one board at its frame number n (1 ms apart).
Bytes centroidFrame(int board, std::uint32_t n) {
    Bytes payload = {static_cast<std::uint8_t>(board), static_cast<std::uint8_t>(n),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 24)};
    const double t = static_cast<double>(n) * 0.001;
    for (std::size_t i = 0; i < kTouched.size(); ++i) {
        if (kTouched[i].first != board)
            continue;
        // Triangle waves, so that the fingers never rest: a slide along the
        // key and a 6 Hz sideways rock (0.2-0.8). The fingers rest at 0.05
        // while the note-ons go in (the pitch bend's onset), then slide
        // between 0.18 and 0.35 (400 ms period): always past the bend's dead
        // zone of 0.1, so that every frame moves the bend (a slide back
        // into the dead zone holds the bend at 0 and the output goes
        // quiet), and within the part of a white key that senses the
        // horizontal position. The hardware-2 scales are 2432 for the
        // length of a white key and 256 across.
        const double phase = 0.1 * static_cast<double>(i);
        auto triangle = [](double x) { return 2.0 * std::fabs(x - std::floor(x + 0.5)); };
        const double along = t < 0.1 ? 0.05 : 0.18 + 0.17 * triangle(2.5 * t + phase);
        const double across = 0.2 + 0.6 * triangle(6.0 * t + phase);
        appendOneTouch(payload, kTouched[i].second, static_cast<int>(along * 2432.0),
                       static_cast<int>(across * 256.0), 0x80);
    }
    return deviceFrame(0x10, payload);
}

// ---- The device side of a pty ----

class Pty {
public:
    Pty() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        termios settings{};
        tcgetattr(slave_, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave_, TCSANOW, &settings);
        path_ = name;
    }
    ~Pty() {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool isOpen() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    void send(const Bytes& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (errno != EINTR && errno != EAGAIN)
                return;
        }
    }
    // Whatever the program wrote, after up to timeoutMs for the first byte.
    Bytes receive(int timeoutMs) const {
        Bytes result;
        int wait = timeoutMs;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0)
                return result;
            std::uint8_t buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return result;
            result.insert(result.end(), buffer, buffer + n);
            wait = 20;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// ---- The writer: one board frame every 250 us, stamped just before write ----

struct Schedule {
    std::vector<Bytes> frames;           // in write order
    std::vector<int> boards;             // board of each frame
    std::vector<long long> writtenAt;    // steady clock, ns
    std::vector<std::size_t> endOffsets; // cumulative bytes after each frame
    double writerCpuSeconds = 0;
    int writerThread = 0; // read after the writer has been joined
};

// Frames start at board frame number `first`; count is the total of frames.
Schedule makeSchedule(std::uint32_t first, std::size_t count) {
    Schedule s;
    s.frames.reserve(count);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int board = static_cast<int>(i % kBoards);
        const auto n = static_cast<std::uint32_t>(first + i / kBoards);
        s.frames.push_back(centroidFrame(board, n));
        s.boards.push_back(board);
        total += s.frames.back().size();
        s.endOffsets.push_back(total);
    }
    s.writtenAt.assign(count, 0);
    return s;
}

void runWriter(const Pty& pty, Schedule& s) {
    s.writerThread = currentThreadId();
    const double cpuStart = threadCpuSeconds();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        next.tv_nsec += kStaggerNs;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        s.writtenAt[i] = nowNs();
        pty.send(s.frames[i]);
    }
    s.writerCpuSeconds = threadCpuSeconds() - cpuStart;
}

// ---- The zone's MIDI output ----

struct Captured {
    long long at = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

// The MIDI devices the zone's router sees. Every message the engine sends is
// stamped with the steady clock as it leaves the router. On its own this is
// the capturing end of the in-process path: one device, "Capture". Built
// around the program's own MidiPorts (SystemMidiPorts) it lists and opens
// their devices, and hands each message on to the opened port right after
// stamping it; the stamp is then the moment the message entered that port.
class StampingMidiPorts : public MidiPorts {
public:
    StampingMidiPorts(std::size_t capacity, MidiPorts* forwardTo)
        : log_(capacity), forwardTo_(forwardTo) {}

    std::vector<std::string> inputNames() override {
        return forwardTo_ != nullptr ? forwardTo_->inputNames() : std::vector<std::string>{};
    }
    std::vector<std::string> outputNames() override {
        return forwardTo_ != nullptr ? forwardTo_->outputNames()
                                     : std::vector<std::string>{"Capture"};
    }
    std::unique_ptr<MidiInputPort> openInput(int index, MidiInputHandler& handler) override {
        return forwardTo_ != nullptr ? forwardTo_->openInput(index, handler) : nullptr;
    }
    std::unique_ptr<MidiOutputPort> openOutput(int index) override {
        if (forwardTo_ == nullptr)
            return index == 0 ? std::make_unique<Output>(*this, nullptr) : nullptr;
        auto port = forwardTo_->openOutput(index);
        if (port == nullptr)
            return nullptr;
        auto output = std::make_unique<Output>(*this, std::move(port));
        outputs_.push_back(output.get());
        return output;
    }
    bool supportsVirtualOutput() override { return false; }
    std::unique_ptr<MidiOutputPort> openVirtualOutput() override { return nullptr; }

    // Entries [0, size()) are complete. Any thread.
    std::size_t size() const { return std::min(published_.load(), log_.size()); }
    const Captured& at(std::size_t i) const { return log_[i]; }
    std::size_t dropped() const {
        const std::size_t n = published_.load();
        return n > log_.size() ? n - log_.size() : 0;
    }
    // Messages the opened JACK ports have dropped so far (queue full, server
    // gone). Message thread, while the router holds its outputs.
    std::uint64_t droppedByJackPorts() const {
        std::uint64_t n = 0;
        for (const Output* output : outputs_)
            if (const auto* jack = dynamic_cast<const JackMidiOutputPort*>(output->next()))
                n += jack->droppedMessages();
        return n;
    }

private:
    // Called on whichever thread sends (main for the note-ons, the mapping
    // scheduler for the mappings' output); one sender at a time here, as the
    // note-ons are sent before the measured phase.
    void record(const juce::MidiMessage& message) {
        const long long at = nowNs();
        const std::size_t i = reserved_.fetch_add(1);
        if (i < log_.size()) {
            const juce::uint8* raw = message.getRawData();
            const int n = message.getRawDataSize();
            log_[i] = Captured{at, raw[0], n > 1 ? raw[1] : std::uint8_t(0),
                               n > 2 ? raw[2] : std::uint8_t(0)};
        }
        published_.fetch_add(1);
    }

    class Output : public MidiOutputPort {
    public:
        Output(StampingMidiPorts& owner, std::unique_ptr<MidiOutputPort> next)
            : owner_(owner), next_(std::move(next)) {}
        ~Output() override {
            auto& list = owner_.outputs_;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        const MidiOutputPort* next() const { return next_.get(); }
        void sendMessageNow(const juce::MidiMessage& message) override {
            owner_.record(message);
            if (next_ != nullptr)
                next_->sendMessageNow(message);
        }
        std::string name() const override {
            return next_ != nullptr ? next_->name() : std::string("Capture");
        }

    private:
        StampingMidiPorts& owner_;
        std::unique_ptr<MidiOutputPort> next_;
    };

    std::vector<Captured> log_;
    MidiPorts* forwardTo_;
    std::vector<const Output*> outputs_; // the forwarding ones now open
    std::atomic<std::size_t> reserved_{0};
    std::atomic<std::size_t> published_{0};
};

// ---- The far end of the JACK path ----

// A JACK client of the bench with one MIDI input, to which the program's JACK
// output is connected. Its process callback logs every event it receives
// with two times, both in nanoseconds:
//
//  - the event's own time on the JACK timeline: the start of the cycle it
//    belongs to plus its offset inside the period, from jack_get_cycle_times
//    (the frame counter and the microsecond times of this and the next cycle
//    start, which is what jack_frames_to_time(jack_last_frame_time + offset)
//    computes, without its rounding to whole frames). This is the moment
//    JACK's timeline assigns to the message, i.e. where a synthesizer in the
//    graph places it in its audio. It is on JACK's clock (jack_get_time(),
//    microseconds), which is converted to the steady clock of the writer's
//    stamps by an offset measured at run time (see clockOffsetNs()), never
//    assumed;
//  - the steady clock when the callback ran: when another JACK client gets
//    the bytes in its hands.
//
// The log is preallocated; the callback takes no lock and allocates nothing.
class JackReceiver {
public:
    struct Arrival {
        long long eventJackNs = 0; // JACK clock
        long long callbackNs = 0;  // steady clock
        long long cycleStartJackNs = 0;
        std::uint8_t bytes[3] = {};
        std::uint8_t size = 0;
    };

    JackReceiver(const std::string& clientName, std::size_t capacity) : log_(capacity) {
        client_ = jack_client_open(clientName.c_str(), JackNoStartServer, nullptr);
        if (client_ == nullptr)
            return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_xrun_callback(client_, &JackReceiver::xrun, this);
        if (in_ == nullptr ||
            jack_set_process_callback(client_, &JackReceiver::process, this) != 0 ||
            jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
            return;
        }
        portName_ = jack_port_name(in_);
    }
    ~JackReceiver() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    JackReceiver(const JackReceiver&) = delete;
    JackReceiver& operator=(const JackReceiver&) = delete;

    bool ok() const { return client_ != nullptr; }
    // Full JACK name of the input, "client:in".
    const std::string& portName() const { return portName_; }
    int sampleRate() const { return static_cast<int>(jack_get_sample_rate(client_)); }
    int bufferSize() const { return static_cast<int>(jack_get_buffer_size(client_)); }
    bool realtime() const { return jack_is_realtime(client_) != 0; }

    // Entries [0, size()) are complete. Any thread.
    std::size_t size() const {
        return std::min(count_.load(std::memory_order_acquire), log_.size());
    }
    const Arrival& at(std::size_t i) const { return log_[i]; }
    std::size_t dropped() const {
        const std::size_t n = count_.load(std::memory_order_acquire);
        return n > log_.size() ? n - log_.size() : 0;
    }

    // The steady clock minus JACK's clock, in ns: the midpoint of the
    // shortest of many steady / jack_get_time() / steady readings. Needs an
    // open client (the library sets its clock up then). Any thread.
    static long long clockOffsetNs(long long* uncertaintyNs = nullptr) {
        long long best = -1, offset = 0;
        for (int i = 0; i < 2000; ++i) {
            const long long before = nowNs();
            const auto jack = static_cast<long long>(jack_get_time());
            const long long after = nowNs();
            if (best < 0 || after - before < best) {
                best = after - before;
                offset = (before + after) / 2 - jack * 1000;
            }
        }
        if (uncertaintyNs != nullptr)
            *uncertaintyNs = best / 2 + 500; // the reading window and the 1 us step
        return offset;
    }

    // Xruns the server has reported, and events the server could not put
    // into our input buffer, so far. Any thread.
    std::size_t xruns() const { return xruns_.load(); }
    std::size_t lostEvents() const { return lost_.load(); }

    // The process callback's thread, and the CPU it has used so far. Any
    // thread.
    int threadId() const { return threadId_.load(); }
    double threadCpuSeconds() const { return static_cast<double>(cpuNs_.load()) * 1e-9; }

private:
    // The JACK process thread of this client.
    static int xrun(void* arg) {
        static_cast<JackReceiver*>(arg)->xruns_.fetch_add(1);
        return 0;
    }
    static int process(jack_nframes_t frames, void* arg) {
        static_cast<JackReceiver*>(arg)->receive(frames);
        return 0;
    }
    void receive(jack_nframes_t frames) {
        const long long callbackNs = nowNs();
        if (threadId_.load(std::memory_order_relaxed) == 0)
            threadId_.store(currentThreadId());
        jack_nframes_t cycleFrames = 0;
        jack_time_t cycleUs = 0, nextUs = 0;
        float periodUs = 0;
        const bool times =
            jack_get_cycle_times(client_, &cycleFrames, &cycleUs, &nextUs, &periodUs) == 0;
        const auto cycleNs = static_cast<long long>(cycleUs) * 1000;
        const double nsPerFrame =
            times && frames > 0 ? static_cast<double>(static_cast<long long>(nextUs - cycleUs)) *
                                      1000.0 / static_cast<double>(frames)
                                : 0.0;
        void* buffer = jack_port_get_buffer(in_, frames);
        const jack_nframes_t count = buffer != nullptr ? jack_midi_get_event_count(buffer) : 0;
        if (buffer != nullptr)
            lost_.fetch_add(jack_midi_get_lost_event_count(buffer), std::memory_order_relaxed);
        for (jack_nframes_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, e) != 0)
                continue;
            const std::size_t i = count_.load(std::memory_order_relaxed);
            if (i < log_.size()) {
                Arrival& a = log_[i];
                a.callbackNs = callbackNs;
                a.cycleStartJackNs = times ? cycleNs : 0;
                a.eventJackNs =
                    times ? cycleNs + std::llround(nsPerFrame * static_cast<double>(event.time))
                          : static_cast<long long>(jack_frames_to_time(
                                client_, jack_last_frame_time(client_) + event.time)) *
                                1000;
                a.size = static_cast<std::uint8_t>(std::min<std::size_t>(event.size, 3));
                for (std::size_t b = 0; b < a.size; ++b)
                    a.bytes[b] = event.buffer[b];
            }
            count_.store(i + 1, std::memory_order_release);
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        cpuNs_.store(static_cast<long long>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec);
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::string portName_;
    std::vector<Arrival> log_;
    std::atomic<std::size_t> count_{0};
    std::atomic<int> threadId_{0};
    std::atomic<long long> cpuNs_{0};
    std::atomic<std::size_t> xruns_{0};
    std::atomic<std::size_t> lost_{0};
};

// Stamps every touch frame a key receives, on the thread that inserts it (the
// device I/O thread): the decode stage of the path.
class InsertLog {
public:
    explicit InsertLog(std::size_t capacity) : log_(capacity), stamps_(capacity) {}
    void record(int board, Timestamp stamp) {
        const std::size_t i = count_.load(std::memory_order_relaxed);
        if (i < log_.size()) {
            log_[i] = {nowNs(), board};
            stamps_[i] = stamp;
            count_.store(i + 1, std::memory_order_release);
        }
    }
    std::size_t size() const { return count_.load(std::memory_order_acquire); }
    long long at(std::size_t i) const { return log_[i].first; }
    int board(std::size_t i) const { return log_[i].second; }
    // The frame's own timestamp (the device's frame clock), in seconds.
    Timestamp stamp(std::size_t i) const { return stamps_[i]; }

private:
    std::vector<std::pair<long long, int>> log_;
    std::vector<Timestamp> stamps_;
    std::atomic<std::size_t> count_{0};
};

class KeyFrameStamp : public TriggerDestination {
public:
    KeyFrameStamp(Node<KeyTouchFrame>* node, int board, InsertLog& log) : board_(board), log_(log) {
        listenTo(node->triggerSource());
    }
    void onTrigger(TriggerSource*, Timestamp timestamp) override { log_.record(board_, timestamp); }

private:
    int board_;
    InsertLog& log_;
};

// ---- Figures ----

struct Figures {
    double p50 = 0, p99 = 0, max = 0; // microseconds
    std::size_t matched = 0, total = 0;
};

Figures summarise(std::vector<double> latenciesUs, std::size_t total) {
    Figures f;
    f.total = total;
    f.matched = latenciesUs.size();
    if (latenciesUs.empty())
        return f;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(latenciesUs.size() - 1));
        return latenciesUs[i];
    };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = latenciesUs.back();
    return f;
}

void printFigures(const char* name, const Figures& f, const char* items = "frames") {
    std::printf("%-28s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu of %zu %s)\n", name, f.p50,
                f.p99, f.max, f.matched, f.total, items);
}

// The floor: the same bytes through a pty into a thread waiting in poll().
// cpuSecondsPerSecond is that thread's CPU time per second of input: what
// waking one thread per frame costs on this machine, the least the engine
// can spend with its one device thread.
Figures measureFloor(std::size_t frameCount, double& cpuSecondsPerSecond) {
    Pty pty;
    if (!pty.isOpen()) {
        std::fprintf(stderr, "openpty failed\n");
        std::exit(1);
    }
    Schedule s = makeSchedule(1, frameCount);
    std::vector<long long> arrivedAt(frameCount, 0);
    std::atomic<bool> stop{false};
    double readerCpu = 0.0;
    std::thread reader([&] {
        const double cpuStart = threadCpuSeconds();
        std::uint8_t buffer[SonatileDevice::kReadChunk];
        std::size_t bytes = 0, next = 0;
        while (next < frameCount && !stop.load()) {
            pollfd p{pty.slave(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(pty.slave(), buffer, sizeof buffer);
            if (n <= 0)
                continue;
            const long long at = nowNs();
            bytes += static_cast<std::size_t>(n);
            while (next < frameCount && s.endOffsets[next] <= bytes)
                arrivedAt[next++] = at;
        }
        readerCpu = threadCpuSeconds() - cpuStart;
    });
    const long long wallStart = nowNs();
    runWriter(pty, s);
    const double inputSeconds = static_cast<double>(nowNs() - wallStart) * 1e-9;
    waitFor([&] { return arrivedAt.back() != 0; }, 2000);
    stop = true;
    reader.join();
    cpuSecondsPerSecond = readerCpu / inputSeconds;

    std::vector<double> latencies;
    latencies.reserve(frameCount);
    for (std::size_t i = 0; i < frameCount; ++i)
        if (arrivedAt[i] != 0)
            latencies.push_back(static_cast<double>(arrivedAt[i] - s.writtenAt[i]) * 1e-3);
    return summarise(std::move(latencies), frameCount);
}

// The far end of the JACK path, measured on the frames of the engine's
// figures: each frame is matched to its first message as it left the router
// (the same matching as in process), and charged with that message's arrival.
struct JackFigures {
    Figures event;            // JACK event time, all frames
    Figures eventAnswered;    // JACK event time, frames answered in 2 ms at the port
    Figures callbackAnswered; // receiver's callback, the same frames
    Figures added;            // per message: JACK event time - stamp at the port
    Figures callbackLag;      // per message: receiver's callback - its cycle start
    double addedMinUs = 0;
    std::size_t negative = 0;        // messages whose JACK time is before their stamp
    std::size_t mismatched = 0;      // received messages not among those sent
    std::size_t missing = 0;         // messages of the phase sent but not received
    std::size_t missingBefore = 0;   // the same for the note-ons and the warm-up
    std::size_t xruns = 0;           // reported by the server during the phase
    std::size_t lostEvents = 0;      // reported lost in the receiver's input buffer
    std::uint64_t droppedAtPort = 0; // counted by the program's JACK port
    std::vector<double> lossesMs;    // when the first lost messages were sent
    std::string serverLog;           // jackd's output, when anything was lost
    // JACK's clock (jack_get_time(), CLOCK_MONOTONIC_RAW on Linux) and the
    // steady clock (CLOCK_MONOTONIC) differ by an offset, and their rates by
    // whatever NTP is slewing the latter by (up to 500 ppm: 5 ms over 10 s).
    // The offset is measured before and after the phase and interpolated.
    long long clockOffsetNs = 0, clockDriftNs = 0, clockUncertaintyNs = 0;
    long long clockBeforeAt = 0, clockSpanNs = 1;
    long long toSteady(long long jackNs) const {
        const long long approx = jackNs + clockOffsetNs;
        return approx + static_cast<long long>(static_cast<double>(clockDriftNs) *
                                               static_cast<double>(approx - clockBeforeAt) /
                                               static_cast<double>(clockSpanNs));
    }
    bool realtime = false;
    double jackdCpuPerSecond = 0;
    int rate = 0, period = 0;
};

struct EngineResult {
    Figures figures;
    Figures answered; // frames whose board sent something within kAnswerWindowNs
    Figures decode;
    double cpuSecondsPerSecond = 0;
    double messagesPerFrame = 0;
    std::map<std::string, double> threadCpuPerSecond;
    std::vector<std::string> diagnostics;
    int channelsLearnt = 0;
    bool hasJack = false;
    JackFigures jack;
};

// Where the zone's output goes: into the capture log (in process), or through
// the program's MIDI ports (SystemMidiPorts: the JACK backend, the port opened
// by its name in the router's device list, as a user would pick it) to a JACK
// client of the bench. jackd is the server, for its CPU figure.
struct OutputPath {
    JackReceiver* receiver = nullptr;
    bench::PrivateJackServer* jackd = nullptr;
};

EngineResult measureEngine(std::size_t frameCount, const OutputPath& path = {}) {
    EngineResult result;
    result.hasJack = path.receiver != nullptr;
    std::map<int, std::string> label;
    for (int id : threadIds())
        label[id] = "bench/JUCE";
    auto labelNew = [&label](const char* name) {
        for (int id : threadIds())
            if (label.count(id) == 0)
                label[id] = name;
    };
    PianoKeyboard keyboard;
    labelNew("keyboard (clock + mapping schedulers)");
    if (!waitFor([&] { return keyboard.scheduler().isClockRunning(); }, 5000)) {
        std::fprintf(stderr, "keyboard clock did not start\n");
        std::exit(1);
    }
    std::unique_ptr<SystemMidiPorts> system;
    if (result.hasJack) {
        system = std::make_unique<SystemMidiPorts>("Sonatiles");
        labelNew("Sonatiles JACK client (process + MIDI input)");
    }
    // Room for the note-ons, the warm-up and up to 16 messages per frame.
    const std::size_t capacity = frameCount * 16 + 100000;
    StampingMidiPorts ports(capacity, system.get());
    MidiOutputRouter router(ports);
    const int output =
        result.hasJack ? router.deviceIndex(JackMidiBackend::displayName(path.receiver->portName()))
                       : 0;
    if (output < 0 || !router.enablePort(0, output)) {
        std::fprintf(stderr, "could not open the zone's output\n");
        std::exit(1);
    }
    auto zone = std::make_unique<MidiKeyboardSegment>(keyboard);
    zone->setOutputPort(0);
    zone->setMidiOutputRouter(&router);
    zone->setModePolyphonic();
    zone->setPolyphony(static_cast<int>(kTouched.size()));
    zone->addMappingFactory(new SonatileVibratoMappingFactory(keyboard, *zone), true);
    zone->addMappingFactory(new SonatilePitchBendMappingFactory(keyboard, *zone), true);
    auto* control = new SonatileControlMappingFactory(keyboard, *zone);
    control->setInputType(SonatileControlMapping::kTypeNoteOnsetRelative);
    control->setThreshold(0.05f);
    zone->addMappingFactory(control, true);

    Pty pty;
    auto device = std::make_unique<SonatileDevice>(&keyboard);
    if (!pty.isOpen() || !device->openPort(pty.path())) {
        std::fprintf(stderr, "could not open the device pty\n");
        std::exit(1);
    }
    pty.send(statusFrame());
    if (!device->queryStatus() || device->octaveCount() != kBoards) {
        std::fprintf(stderr, "device not identified\n");
        std::exit(1);
    }
    pty.receive(50); // the status command
    if (!device->startAutoGather()) {
        std::fprintf(stderr, "could not start scanning\n");
        std::exit(1);
    }
    pty.receive(200); // the start command
    labelNew("device (I/O + LED)");

    // Touch the keys, then play their notes so that the mappings exist; then
    // warm up for half a second.
    Schedule touch = makeSchedule(1, 40);
    runWriter(pty, touch);
    auto note = [](std::size_t i) {
        return kLowestNote + 12 * kTouched[i].first + kTouched[i].second;
    };
    if (!waitFor(
            [&] {
                for (std::size_t i = 0; i < kTouched.size(); ++i)
                    if (!keyboard.key(note(i))->touchIsActive())
                        return false;
                return true;
            },
            5000)) {
        std::fprintf(stderr, "keys were not touched\n");
        std::exit(1);
    }
    InsertLog inserts(frameCount * 4 + 100000);
    std::vector<std::unique_ptr<KeyFrameStamp>> stamps;
    for (std::size_t i = 0; i < kTouched.size(); ++i)
        stamps.push_back(std::make_unique<KeyFrameStamp>(keyboard.key(note(i))->touchBuffer(),
                                                         kTouched[i].first, inserts));
    // Keep touching while the note-ons go in.
    Schedule hold = makeSchedule(11, 40);
    std::thread holder([&] { runWriter(pty, hold); });
    for (std::size_t i = 0; i < kTouched.size(); ++i)
        zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOn(1, note(i), juce::uint8(100)));
    holder.join();

    // Which board each channel plays, from the note-ons the zone sent.
    std::array<int, 16> boardOfChannel{};
    boardOfChannel.fill(-1);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const Captured& c = ports.at(i);
        if ((c.status & 0xF0) == 0x90 && c.data2 > 0)
            for (std::size_t k = 0; k < kTouched.size(); ++k)
                if (c.data1 == note(k))
                    boardOfChannel[c.status & 0x0F] = kTouched[k].first;
    }
    for (int b : boardOfChannel)
        result.channelsLearnt += b >= 0 ? 1 : 0;

    Schedule warm = makeSchedule(21, 2000);
    runWriter(pty, warm);

    // The measured phase.
    Schedule s = makeSchedule(21 + 500, frameCount);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t firstMessage = ports.size();
    const std::size_t firstInsert = inserts.size();
    long long uncertaintyBefore = 0, uncertaintyAfter = 0;
    const long long offsetBefore =
        result.hasJack ? JackReceiver::clockOffsetNs(&uncertaintyBefore) : 0;
    const long long offsetBeforeAt = nowNs();
    const double receiverBefore = result.hasJack ? path.receiver->threadCpuSeconds() : 0.0;
    const std::size_t xrunsBefore = result.hasJack ? path.receiver->xruns() : 0;
    const std::size_t lostBefore = result.hasJack ? path.receiver->lostEvents() : 0;
    const double jackdBefore = path.jackd != nullptr ? path.jackd->cpuSeconds() : 0.0;
    const auto threadsBefore = threadCpuByTid();
    const double processBefore = processCpuSeconds();
    const double mainBefore = threadCpuSeconds();
    const long long wallStart = nowNs();
    std::thread writer([&] { runWriter(pty, s); });
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the last outputs
    const double inputSeconds = static_cast<double>(nowNs() - wallStart) * 1e-9;
    // The bench's JACK client is not part of the engine.
    const double receiverCpu =
        result.hasJack ? path.receiver->threadCpuSeconds() - receiverBefore : 0.0;
    const double engineCpu = (processCpuSeconds() - processBefore) -
                             (threadCpuSeconds() - mainBefore) - s.writerCpuSeconds - receiverCpu;
    const auto threadsAfter = threadCpuByTid();
    const std::size_t lastMessage = ports.size();
    const std::size_t lastInsert = inserts.size();
    if (result.hasJack) {
        result.jack.jackdCpuPerSecond =
            path.jackd != nullptr ? (path.jackd->cpuSeconds() - jackdBefore) / inputSeconds : 0.0;
        label[path.receiver->threadId()] = "bench JACK receiver";
        // The last messages are at most a cycle or two behind.
        waitFor([&] { return path.receiver->size() >= lastMessage; }, 2000);
        const long long offsetAfter = JackReceiver::clockOffsetNs(&uncertaintyAfter);
        const long long offsetAfterAt = nowNs();
        result.jack.clockOffsetNs = offsetBefore;
        result.jack.clockDriftNs = offsetAfter - offsetBefore;
        result.jack.clockUncertaintyNs = std::max(uncertaintyBefore, uncertaintyAfter);
        result.jack.clockSpanNs = std::max(1LL, offsetAfterAt - offsetBeforeAt);
        result.jack.clockBeforeAt = offsetBeforeAt;
        result.jack.xruns = path.receiver->xruns() - xrunsBefore;
        result.jack.lostEvents = path.receiver->lostEvents() - lostBefore;
        result.jack.droppedAtPort = ports.droppedByJackPorts();
    }

    result.cpuSecondsPerSecond = engineCpu / inputSeconds;
    result.messagesPerFrame =
        static_cast<double>(lastMessage - firstMessage) / static_cast<double>(frameCount);
    for (const auto& [id, seconds] : threadsAfter) {
        const auto before = threadsBefore.find(id);
        const double used = seconds - (before == threadsBefore.end() ? 0.0 : before->second);
        std::string name = id == s.writerThread ? "bench writer" : label[id];
        if (name.empty())
            name = "other";
        if (used > 0)
            result.threadCpuPerSecond[name + " [" + std::to_string(id) + "]"] = used / inputSeconds;
    }

    // What the frames caused, and the longest silence of the output.
    std::map<int, long long> kinds;
    long long longestGap = 0, gapEnd = 0;
    std::size_t longGaps = 0;
    for (std::size_t m = firstMessage; m < lastMessage; ++m) {
        ++kinds[ports.at(m).status & 0xF0];
        if (m > firstMessage && ports.at(m).at - ports.at(m - 1).at > 20000000)
            ++longGaps;
        if (m > firstMessage && ports.at(m).at - ports.at(m - 1).at > longestGap) {
            longestGap = ports.at(m).at - ports.at(m - 1).at;
            gapEnd = ports.at(m).at;
        }
    }
    char text[160];
    for (const auto& [kind, count] : kinds) {
        std::snprintf(text, sizeof text, "messages of kind 0x%02X: %.2f per frame", kind,
                      static_cast<double>(count) / static_cast<double>(frameCount));
        result.diagnostics.push_back(text);
    }
    std::snprintf(text, sizeof text,
                  "longest gap between two output messages: %.1f us, ending %.1f "
                  "ms into the run",
                  static_cast<double>(longestGap) * 1e-3,
                  static_cast<double>(gapEnd - s.writtenAt.front()) * 1e-6);
    result.diagnostics.push_back(text);
    std::snprintf(text, sizeof text, "output silences over 20 ms: %zu (%.2f per second)", longGaps,
                  static_cast<double>(longGaps) / inputSeconds);
    result.diagnostics.push_back(text);
    {
        std::size_t during = 0;
        for (std::size_t m = firstInsert; m < lastInsert; ++m)
            if (inserts.at(m) > gapEnd - longestGap && inserts.at(m) < gapEnd)
                ++during;
        std::snprintf(text, sizeof text, "key frames decoded during that gap: %zu", during);
        result.diagnostics.push_back(text);
    }
    std::size_t shown = 0;
    if (std::getenv("TOUCH_MIDI_BENCH_DUMP") != nullptr)
        for (std::size_t m = firstInsert; m < lastInsert; ++m)
            if (inserts.board(m) == 0 && inserts.at(m) > gapEnd - longestGap - 30000000 &&
                inserts.at(m) < gapEnd + 3000000 && (shown++ % 30) == 0)
                std::printf("key frame %10.3f ms  stamp %.4f s\n",
                            static_cast<double>(inserts.at(m) - s.writtenAt.front()) * 1e-6,
                            inserts.stamp(m));
    if (std::getenv("TOUCH_MIDI_BENCH_DUMP") != nullptr)
        for (std::size_t m = firstMessage; m < lastMessage; ++m)
            if (ports.at(m).at > gapEnd - longestGap - 20000000 &&
                ports.at(m).at < gapEnd + 3000000)
                std::printf("%10.3f ms  %02X %3d %3d\n",
                            static_cast<double>(ports.at(m).at - s.writtenAt.front()) * 1e-6,
                            ports.at(m).status, ports.at(m).data1, ports.at(m).data2);

    // Per frame: the first message on one of its board's channels at or
    // after its write.
    std::vector<double> latencies, answered, jackAll, jackAnswered, jackCallback;
    latencies.reserve(frameCount);
    answered.reserve(frameCount);
    if (result.hasJack) {
        jackAll.reserve(frameCount);
        jackAnswered.reserve(frameCount);
        jackCallback.reserve(frameCount);
    }
    // Which received message each sent one is. One queue and one port carry
    // them in order, so the receiver's messages are the sent ones, in order,
    // less any lost on the way: each is looked for among the next ones sent
    // from where the last was found.
    constexpr std::size_t kResync = 256;
    const std::size_t received = result.hasJack ? path.receiver->size() : 0;
    std::vector<std::ptrdiff_t> arrivalOf(result.hasJack ? lastMessage : 0, -1);
    if (result.hasJack) {
        auto same = [](const Captured& sent, const JackReceiver::Arrival& got) {
            return got.size > 0 && got.bytes[0] == sent.status &&
                   (got.size < 2 || got.bytes[1] == sent.data1) &&
                   (got.size < 3 || got.bytes[2] == sent.data2);
        };
        std::size_t next = 0;
        for (std::size_t r = 0; r < received; ++r) {
            std::size_t m = next;
            while (m < lastMessage && m < next + kResync &&
                   !same(ports.at(m), path.receiver->at(r)))
                ++m;
            if (m < lastMessage && m < next + kResync) {
                for (std::size_t lost = next; lost < m; ++lost) {
                    ++(lost < firstMessage ? result.jack.missingBefore : result.jack.missing);
                    if (result.jack.lossesMs.size() < 8)
                        result.jack.lossesMs.push_back(
                            static_cast<double>(ports.at(lost).at - s.writtenAt.front()) * 1e-6);
                }
                arrivalOf[m] = static_cast<std::ptrdiff_t>(r);
                next = m + 1;
            } else {
                ++result.jack.mismatched;
            }
        }
        result.jack.missing += lastMessage - std::min(std::max(next, firstMessage), lastMessage);
        result.jack.missingBefore += firstMessage - std::min(next, firstMessage);
    }
    // A sent message's arrival at the far end of the JACK path, on the
    // steady clock.
    auto arrival = [&](std::size_t m) -> const JackReceiver::Arrival& {
        return path.receiver->at(static_cast<std::size_t>(arrivalOf[m]));
    };
    auto jackEventAt = [&](std::size_t m) { return result.jack.toSteady(arrival(m).eventJackNs); };
    std::array<std::size_t, kBoards> cursor{};
    cursor.fill(firstMessage);
    for (std::size_t i = 0; i < frameCount; ++i) {
        const int board = s.boards[i];
        std::size_t& m = cursor[static_cast<std::size_t>(board)];
        while (m < lastMessage && (ports.at(m).at < s.writtenAt[i] ||
                                   boardOfChannel[ports.at(m).status & 0x0F] != board))
            ++m;
        if (m < lastMessage) {
            const long long latency = ports.at(m).at - s.writtenAt[i];
            latencies.push_back(static_cast<double>(latency) * 1e-3);
            if (latency <= kAnswerWindowNs)
                answered.push_back(static_cast<double>(latency) * 1e-3);
            if (result.hasJack && arrivalOf[m] >= 0) {
                const double jack = static_cast<double>(jackEventAt(m) - s.writtenAt[i]) * 1e-3;
                jackAll.push_back(jack);
                if (latency <= kAnswerWindowNs) {
                    jackAnswered.push_back(jack);
                    jackCallback.push_back(
                        static_cast<double>(arrival(m).callbackNs - s.writtenAt[i]) * 1e-3);
                }
            }
        }
    }
    result.figures = summarise(std::move(latencies), frameCount);
    result.answered = summarise(std::move(answered), frameCount);
    if (result.hasJack) {
        JackFigures& j = result.jack;
        j.event = summarise(std::move(jackAll), frameCount);
        j.eventAnswered = summarise(std::move(jackAnswered), frameCount);
        j.callbackAnswered = summarise(std::move(jackCallback), frameCount);
        // What JACK added to each message of the phase.
        std::vector<double> added, lag;
        added.reserve(lastMessage - firstMessage);
        lag.reserve(lastMessage - firstMessage);
        j.addedMinUs = 1e300;
        for (std::size_t m = firstMessage; m < lastMessage; ++m) {
            if (arrivalOf[m] < 0)
                continue;
            const Captured& sent = ports.at(m);
            const JackReceiver::Arrival& got = arrival(m);
            const double us = static_cast<double>(jackEventAt(m) - sent.at) * 1e-3;
            added.push_back(us);
            j.addedMinUs = std::min(j.addedMinUs, us);
            j.negative += us < 0 ? 1 : 0;
            lag.push_back(static_cast<double>(got.callbackNs - j.toSteady(got.cycleStartJackNs)) *
                          1e-3);
        }
        const std::size_t measured = lastMessage - firstMessage;
        j.added = summarise(std::move(added), measured);
        j.callbackLag = summarise(std::move(lag), measured);
        if (j.addedMinUs > 1e299)
            j.addedMinUs = 0;
        if (path.receiver->dropped() > 0)
            std::printf("warning: %zu messages beyond the JACK receiver's log\n",
                        path.receiver->dropped());
    }

    // The decode stage: the first key frame of the board's keys at or after
    // the write.
    std::vector<double> decode;
    decode.reserve(frameCount);
    std::array<std::size_t, kBoards> insertCursor{};
    insertCursor.fill(firstInsert);
    for (std::size_t i = 0; i < frameCount; ++i) {
        const int board = s.boards[i];
        std::size_t& m = insertCursor[static_cast<std::size_t>(board)];
        while (m < lastInsert && (inserts.at(m) < s.writtenAt[i] || inserts.board(m) != board))
            ++m;
        if (m < lastInsert)
            decode.push_back(static_cast<double>(inserts.at(m) - s.writtenAt[i]) * 1e-3);
    }
    result.decode = summarise(std::move(decode), frameCount);
    if (ports.dropped() > 0)
        std::printf("warning: %zu messages beyond the capture log\n", ports.dropped());

    // Release the notes and the touches, then stop.
    for (std::size_t i = 0; i < kTouched.size(); ++i)
        zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOff(1, note(i), juce::uint8(0)));
    pty.send(deviceFrame(0x10, {0, 0, 0, 0, 0}));
    device->stopAutoGather(true);
    device.reset();
    stamps.clear();
    zone.reset();
    return result;
}

// The third phase: the same engine run with the zone's output on a JACK port
// of the program, connected to a JACK client of the bench on a private
// dummy-driver server.
struct JackPhase {
    std::string skipped; // why it did not run; empty when it did
    EngineResult result;
};

JackPhase measureJack(std::size_t frameCount, int rate, int period) {
    JackPhase phase;
    const std::string jackd = bench::PrivateJackServer::findJackd();
    if (jackd.empty()) {
        phase.skipped = "jackd not found on PATH";
        return phase;
    }
    bench::PrivateJackServer server(jackd, rate, period);
    if (!server.waitUntilReady(20000)) {
        phase.skipped = "jackd did not start; its output:\n" + server.log();
        return phase;
    }
    JackReceiver receiver("touch_latency_receiver", frameCount * 16 + 100000);
    if (!receiver.ok()) {
        phase.skipped = "could not open the bench's JACK client";
        return phase;
    }
    phase.result = measureEngine(frameCount, OutputPath{&receiver, &server});
    phase.result.jack.rate = receiver.sampleRate();
    phase.result.jack.period = receiver.bufferSize();
    phase.result.jack.realtime = receiver.realtime();
    if (phase.result.jack.missing > 0 || phase.result.jack.missingBefore > 0 ||
        phase.result.jack.xruns > 0)
        phase.result.jack.serverLog = server.log();
    return phase;
}

void printDiagnostics(const EngineResult& engine) {
    std::printf("MIDI messages per frame: %.2f\n", engine.messagesPerFrame);
    for (const std::string& line : engine.diagnostics)
        std::printf("  %s\n", line.c_str());
}

void printCpu(const EngineResult& engine, double floorCpu) {
    std::printf("engine CPU: %.2f %% of one core (goal < 2); floor reader thread %.2f %% (%.2fx)\n",
                engine.cpuSecondsPerSecond * 100.0, floorCpu * 100.0,
                floorCpu > 0 ? engine.cpuSecondsPerSecond / floorCpu : 0.0);
    std::printf("per thread (%% of one core, /proc, 10 ms ticks):\n");
    for (const auto& [name, perSecond] : engine.threadCpuPerSecond)
        std::printf("  %-20s %6.2f %%\n", name.c_str(), perSecond * 100.0);
}

void printInPeriods(const Figures& f, double periodUs) {
    std::printf("%-28s p50 %8.2f      p99 %8.2f      max %8.2f      JACK periods\n", "",
                f.p50 / periodUs, f.p99 / periodUs, f.max / periodUs);
}

void usage() {
    std::fprintf(stderr, "usage: touch_midi_latency_bench [seconds per phase] [--no-jack] "
                         "[--period frames] [--rate hz]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    double seconds = 10.0;
    bool jack = true;
    int period = 64, rate = 48000;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--no-jack")
            jack = false;
        else if (arg == "--period" && a + 1 < argc)
            period = std::atoi(argv[++a]);
        else if (arg == "--rate" && a + 1 < argc)
            rate = std::atoi(argv[++a]);
        else if (!arg.empty() && arg[0] != '-')
            seconds = std::max(1.0, std::atof(arg.c_str()));
        else
            usage();
    }
    if (period < 16 || rate < 8000)
        usage();
    const auto frameCount = static_cast<std::size_t>(seconds * 1000.0 * kBoards);

    std::printf("touch-to-MIDI latency: %d boards at 1 kHz, %zu keys, %.0f s per phase\n", kBoards,
                kTouched.size(), seconds);
    double floorCpu = 0.0;
    const Figures floor = measureFloor(frameCount, floorCpu);
    const EngineResult engine = measureEngine(frameCount);
    JackPhase jackPhase;
    if (jack)
        jackPhase = measureJack(frameCount, rate, period);
    else
        jackPhase.skipped = "--no-jack";

    std::printf("zone channels learnt from note-ons: %d of %zu\n", engine.channelsLearnt,
                kTouched.size());
    printFigures("floor (pty -> poll/read)", floor);
    printFigures("decode (pty -> key frame)", engine.decode);
    printFigures("engine, all frames", engine.figures);
    printFigures("engine, answered in 2 ms", engine.answered);
    printDiagnostics(engine);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("p50 / floor p50: %.2fx all frames, %.2fx answered (goal <= 2)\n",
                ratio(engine.figures.p50, floor.p50), ratio(engine.answered.p50, floor.p50));
    std::printf("p99 / floor p99: %.2fx all frames, %.2fx answered (goal <= 3)\n",
                ratio(engine.figures.p99, floor.p99), ratio(engine.answered.p99, floor.p99));
    std::printf("decode stage p50 / floor p50: %.2fx\n", ratio(engine.decode.p50, floor.p50));
    printCpu(engine, floorCpu);

    if (!jackPhase.skipped.empty()) {
        std::printf("JACK path: not measured (%s)\n", jackPhase.skipped.c_str());
        return 0;
    }
    const EngineResult& viaJack = jackPhase.result;
    const JackFigures& j = viaJack.jack;
    const double periodUs = 1e6 * j.period / j.rate;
    std::printf("\nJACK path: jackd -d dummy, %d Hz, period %d frames (%.1f us), "
                "%s; zone output "
                "through SystemMidiPorts to a JACK client of the bench\n",
                j.rate, j.period, periodUs, j.realtime ? "real-time" : "NOT real-time");
    std::printf("JACK clock - steady clock: %+.1f us (+-%.1f us), drift over the "
                "phase %+.1f us\n",
                static_cast<double>(-j.clockOffsetNs) * 1e-3,
                static_cast<double>(j.clockUncertaintyNs) * 1e-3,
                static_cast<double>(j.clockDriftNs) * 1e-3);
    std::printf("zone channels learnt from note-ons: %d of %zu\n", viaJack.channelsLearnt,
                kTouched.size());
    std::printf("messages: %zu lost on the way (and %zu before the phase; %llu dropped by the "
                "program's JACK port), %zu received that were not sent; xruns during the phase: "
                "%zu; events lost in the receiver's buffer: %zu\n",
                j.missing, j.missingBefore, static_cast<unsigned long long>(j.droppedAtPort),
                j.mismatched, j.xruns, j.lostEvents);
    if (!j.serverLog.empty()) {
        // The end of it: the server's start-up banner is of no interest.
        std::istringstream in(j.serverLog);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::printf("  jackd said (last lines):\n");
        for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
            std::printf("    %s\n", lines[i].c_str());
    }
    if (!j.lossesMs.empty()) {
        std::printf("  lost messages sent at (ms into the phase, the first 8):");
        for (double ms : j.lossesMs)
            std::printf(" %.3f", ms);
        std::printf("\n");
    }
    printFigures("engine -> port, all frames", viaJack.figures);
    printFigures("engine -> port, answered", viaJack.answered);
    printFigures("JACK event time, all frames", j.event);
    printInPeriods(j.event, periodUs);
    printFigures("JACK event time, answered", j.eventAnswered);
    printInPeriods(j.eventAnswered, periodUs);
    printFigures("JACK client callback, answ.", j.callbackAnswered);
    printInPeriods(j.callbackAnswered, periodUs);
    printFigures("added by JACK, per message", j.added, "messages");
    printInPeriods(j.added, periodUs);
    std::printf("  lowest %.1f us; %zu messages (%.2f %%) stamped in a cycle "
                "that started before "
                "they were sent\n",
                j.addedMinUs, j.negative,
                j.added.matched > 0
                    ? 100.0 * static_cast<double>(j.negative) / static_cast<double>(j.added.matched)
                    : 0.0);
    printFigures("receiver callback - cycle", j.callbackLag, "messages");
    printDiagnostics(viaJack);
    std::printf("JACK event time p50 / in-process p50 (answered): %.2fx; JACK "
                "p50 - in-process p50 "
                "= %.1f us = %.2f periods\n",
                ratio(j.eventAnswered.p50, engine.answered.p50),
                j.eventAnswered.p50 - engine.answered.p50,
                (j.eventAnswered.p50 - engine.answered.p50) / periodUs);
    std::printf("JACK event time p50 / floor p50 (answered): %.2fx\n",
                ratio(j.eventAnswered.p50, floor.p50));
    printCpu(viaJack, floorCpu);
    std::printf("jackd (server process): %.2f %% of one core\n", j.jackdCpuPerSecond * 100.0);
    return 0;
}
