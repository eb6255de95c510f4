// Touch-to-MIDI latency through the whole engine, against a bare pty floor
// measured in the same run.
//
//   touch_midi_latency_bench [seconds per phase, default 10]
//
// The bench plays a four-board device on the master side of a pseudo-terminal:
// it answers the status command, then writes one centroid frame per board
// every millisecond (the boards staggered by 250 us), with ten keys touched
// across the four boards and every finger moving (a slow slide along the key
// and a 6 Hz sideways rock), so that the frames keep changing the mappings'
// outputs. The engine's SonatileDevice I/O thread decodes the frames into the
// keys; vibrato, pitch bend and control mappings on one polyphonic zone run on
// the mapping scheduler thread and send through the zone's converters and the
// MIDI output router to a capturing output port, which stamps each message
// with the same steady clock that stamped the write.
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
// CPU: process CPU time (getrusage) over the engine phase, minus the writer
// and main threads (measured with their own thread clocks), per second of
// input; the per-thread split is read from /proc/self/task.

#include "core/TriggerDestination.h"
#include "device/SonatileDevice.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/MidiPorts.h"

#include <juce_events/juce_events.h>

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

// FE 00, the body with every 0xFE doubled, FE FF.
Bytes deviceFrame(std::uint8_t type, const Bytes& payload) {
    Bytes out = {0xFE, 0x00};
    auto put = [&out](std::uint8_t b) {
        out.push_back(b);
        if (b == 0xFE)
            out.push_back(0xFE);
    };
    put(type);
    for (std::uint8_t b : payload)
        put(b);
    out.push_back(0xFE);
    out.push_back(0xFF);
    return out;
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
        // key (0.05-0.35 of its length, 400 ms period), within the part of a
        // white key that senses the horizontal position, and a 6 Hz sideways
        // rock (0.2-0.8). The hardware-2 scales are 2432 for the length of a
        // white key and 256 across.
        const double phase = 0.1 * static_cast<double>(i);
        auto triangle = [](double x) { return 2.0 * std::fabs(x - std::floor(x + 0.5)); };
        const double along = 0.05 + 0.3 * triangle(2.5 * t + phase);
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

// ---- The capturing MIDI output ----

struct Captured {
    long long at = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

class CapturingMidiPorts : public MidiPorts {
public:
    explicit CapturingMidiPorts(std::size_t capacity) : log_(capacity) {}

    std::vector<std::string> inputNames() override { return {}; }
    std::vector<std::string> outputNames() override { return {"Capture"}; }
    std::unique_ptr<MidiInputPort> openInput(int, MidiInputHandler&) override { return nullptr; }
    std::unique_ptr<MidiOutputPort> openOutput(int index) override {
        return index == 0 ? std::make_unique<Output>(*this) : nullptr;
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
        explicit Output(CapturingMidiPorts& owner) : owner_(owner) {}
        void sendMessageNow(const juce::MidiMessage& message) override { owner_.record(message); }
        std::string name() const override { return "Capture"; }

    private:
        CapturingMidiPorts& owner_;
    };

    std::vector<Captured> log_;
    std::atomic<std::size_t> reserved_{0};
    std::atomic<std::size_t> published_{0};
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

void printFigures(const char* name, const Figures& f) {
    std::printf("%-28s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu of %zu frames)\n", name,
                f.p50, f.p99, f.max, f.matched, f.total);
}

// The floor: the same bytes through a pty into a thread waiting in poll().
Figures measureFloor(std::size_t frameCount) {
    Pty pty;
    if (!pty.isOpen()) {
        std::fprintf(stderr, "openpty failed\n");
        std::exit(1);
    }
    Schedule s = makeSchedule(1, frameCount);
    std::vector<long long> arrivedAt(frameCount, 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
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
    });
    runWriter(pty, s);
    waitFor([&] { return arrivedAt.back() != 0; }, 2000);
    stop = true;
    reader.join();

    std::vector<double> latencies;
    latencies.reserve(frameCount);
    for (std::size_t i = 0; i < frameCount; ++i)
        if (arrivedAt[i] != 0)
            latencies.push_back(static_cast<double>(arrivedAt[i] - s.writtenAt[i]) * 1e-3);
    return summarise(std::move(latencies), frameCount);
}

struct EngineResult {
    Figures figures;
    Figures answered; // frames whose board sent something within kAnswerWindowNs
    Figures decode;
    double cpuSecondsPerSecond = 0;
    double messagesPerFrame = 0;
    std::map<std::string, double> threadCpuPerSecond;
    std::vector<std::string> diagnostics;
};

EngineResult measureEngine(std::size_t frameCount) {
    EngineResult result;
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
    // Room for the note-ons, the warm-up and up to 16 messages per frame.
    CapturingMidiPorts ports(frameCount * 16 + 100000);
    MidiOutputRouter router(ports);
    router.enablePort(0, 0);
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
    int channelsLearnt = 0;
    for (int b : boardOfChannel)
        channelsLearnt += b >= 0 ? 1 : 0;
    std::printf("zone channels learnt from note-ons: %d of %zu\n", channelsLearnt, kTouched.size());

    Schedule warm = makeSchedule(21, 2000);
    runWriter(pty, warm);

    // The measured phase.
    Schedule s = makeSchedule(21 + 500, frameCount);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t firstMessage = ports.size();
    const std::size_t firstInsert = inserts.size();
    const auto threadsBefore = threadCpuByTid();
    const double processBefore = processCpuSeconds();
    const double mainBefore = threadCpuSeconds();
    const long long wallStart = nowNs();
    std::thread writer([&] { runWriter(pty, s); });
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the last outputs
    const double inputSeconds = static_cast<double>(nowNs() - wallStart) * 1e-9;
    const double engineCpu = (processCpuSeconds() - processBefore) -
                             (threadCpuSeconds() - mainBefore) - s.writerCpuSeconds;
    const auto threadsAfter = threadCpuByTid();
    const std::size_t lastMessage = ports.size();
    const std::size_t lastInsert = inserts.size();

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
                  "longest gap between two output messages: %.1f us, ending %.1f ms into the run",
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
    std::vector<double> latencies, answered;
    latencies.reserve(frameCount);
    answered.reserve(frameCount);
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
        }
    }
    result.figures = summarise(std::move(latencies), frameCount);
    result.answered = summarise(std::move(answered), frameCount);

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

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const auto frameCount = static_cast<std::size_t>(seconds * 1000.0 * kBoards);

    std::printf("touch-to-MIDI latency: %d boards at 1 kHz, %zu keys, %.0f s per phase\n", kBoards,
                kTouched.size(), seconds);
    const Figures floor = measureFloor(frameCount);
    const EngineResult engine = measureEngine(frameCount);

    printFigures("floor (pty -> poll/read)", floor);
    printFigures("decode (pty -> key frame)", engine.decode);
    printFigures("engine, all frames", engine.figures);
    printFigures("engine, answered in 2 ms", engine.answered);
    std::printf("MIDI messages per frame: %.2f\n", engine.messagesPerFrame);
    for (const std::string& line : engine.diagnostics)
        std::printf("  %s\n", line.c_str());
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("p50 / floor p50: %.2fx all frames, %.2fx answered (goal <= 2)\n",
                ratio(engine.figures.p50, floor.p50), ratio(engine.answered.p50, floor.p50));
    std::printf("p99 / floor p99: %.2fx all frames, %.2fx answered (goal <= 3)\n",
                ratio(engine.figures.p99, floor.p99), ratio(engine.answered.p99, floor.p99));
    std::printf("decode stage p50 / floor p50: %.2fx\n", ratio(engine.decode.p50, floor.p50));
    std::printf("engine CPU: %.2f %% of one core (goal < 2)\n", engine.cpuSecondsPerSecond * 100.0);
    std::printf("per thread (%% of one core, /proc, 10 ms ticks):\n");
    for (const auto& [name, perSecond] : engine.threadCpuPerSecond)
        std::printf("  %-20s %6.2f %%\n", name.c_str(), perSecond * 100.0);
    return 0;
}
