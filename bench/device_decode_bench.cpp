// Sensor decode path: serial bytes per second through the receiving state
// machine and the frame decoders into the keys, for a realistic stream of a
// four-board device (hardware 2, software 2) scanning with ten keys touched
// across the boards; every sensed key sends its record in every frame, as a
// scanning device does. Reported against a bare byte loop over the same bytes,
// and as a multiple of the link's 100,000 bytes per second (1,000,000 baud,
// 10 bits per byte). Also counts heap allocations per decoded frame once the
// touches exist, i.e. for frames that only move them.

#include "BenchSupport.h"
#include "CountingAllocator.h"

#include "device/DeviceFrameDecoder.h"
#include "device/DeviceFrameReceiver.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKeyboard.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr double kLinkBytesPerSecond = 100000.0;
constexpr int kBoards = 4;
constexpr int kScans = 1000;

using Bytes = std::vector<std::uint8_t>;

void putEscaped(Bytes& out, std::uint8_t b) {
    out.push_back(b);
    if (b == 0xFE)
        out.push_back(0xFE);
}

// One 9-byte record: up to three 12-bit positions (0xFFF = none), a 12-bit
// horizontal position and three sizes.
void putRecord(Bytes& body, const int (&positions)[3], int horizontal, const int (&sizes)[3]) {
    body.push_back(static_cast<std::uint8_t>(((positions[0] >> 8) << 4) | (positions[1] >> 8)));
    body.push_back(static_cast<std::uint8_t>(positions[0] & 0xFF));
    body.push_back(static_cast<std::uint8_t>(positions[1] & 0xFF));
    body.push_back(static_cast<std::uint8_t>(((positions[2] >> 8) << 4) | (horizontal >> 8)));
    body.push_back(static_cast<std::uint8_t>(positions[2] & 0xFF));
    body.push_back(static_cast<std::uint8_t>(horizontal & 0xFF));
    for (int s : sizes)
        body.push_back(static_cast<std::uint8_t>(s));
}

struct TouchedKey {
    int board;
    int key;
    int fingers;
};

// Ten keys over four boards, three of them with two fingers.
constexpr TouchedKey kTouchedKeys[] = {{0, 0, 1}, {0, 4, 2}, {0, 7, 1},  {1, 0, 1}, {1, 5, 1},
                                       {1, 9, 2}, {2, 2, 1}, {2, 11, 1}, {3, 3, 2}, {3, 8, 1}};

struct Stream {
    Bytes bytes;
    long long frames = 0;
};

// kScans scans, one centroid frame per board per scan. The fingers slide and
// rock slowly and come back to where they started, so the stream can be
// replayed without any touch beginning or ending.
Stream makeStream() {
    Stream stream;
    for (int scan = 0; scan < kScans; ++scan) {
        const double phase = 2.0 * 3.14159265358979 * scan / kScans;
        for (int board = 0; board < kBoards; ++board) {
            Bytes body = {0x10, static_cast<std::uint8_t>(board)};
            const auto counter = static_cast<std::uint32_t>(scan);
            for (int i = 0; i < 4; ++i)
                body.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
            const int keys = board == kBoards - 1 ? 13 : 12;
            for (int key = 0; key < keys; ++key) {
                int positions[3] = {0xFFF, 0xFFF, 0xFFF};
                int sizes[3] = {0, 0, 0};
                int horizontal = 0xFFF;
                for (const TouchedKey& t : kTouchedKeys) {
                    if (t.board != board || t.key != key)
                        continue;
                    const double slide = 0.5 + 0.3 * std::sin(phase + key);
                    positions[0] = static_cast<int>(slide * 1200.0);
                    sizes[0] = 120 + static_cast<int>(40.0 * std::cos(phase));
                    if (t.fingers == 2) {
                        positions[1] = positions[0] + 700;
                        sizes[1] = 90;
                    }
                    horizontal = static_cast<int>(128.0 + 100.0 * std::sin(3.0 * phase));
                }
                body.push_back(static_cast<std::uint8_t>(key));
                putRecord(body, positions, horizontal, sizes);
            }
            stream.bytes.push_back(0xFE);
            stream.bytes.push_back(0x00);
            for (std::uint8_t b : body)
                putEscaped(stream.bytes, b);
            stream.bytes.push_back(0xFE);
            stream.bytes.push_back(0xFF);
            ++stream.frames;
        }
    }
    return stream;
}

const Stream& stream() {
    static const Stream s = makeStream();
    return s;
}

void reportRate(benchmark::State& state) {
    const auto bytes = static_cast<double>(stream().bytes.size()) * state.iterations();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["link_multiple"] =
        benchmark::Counter(bytes / kLinkBytesPerSecond, benchmark::Counter::kIsRate);
}

// Baseline: a bare loop over the bytes that looks at each one.
void BM_ByteLoop(benchmark::State& state) {
    const Bytes& bytes = stream().bytes;
    for (auto _ : state) {
        unsigned int escapes = 0;
        for (std::uint8_t b : bytes)
            escapes += b == 0xFE;
        benchmark::DoNotOptimize(escapes);
    }
    reportRate(state);
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& bytes = stream().bytes;
    Bytes copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    reportRate(state);
}

class CountingListener : public DeviceFrameReceiver::Listener {
public:
    void frameReceived(const std::uint8_t* body, int length) override {
        frames += 1;
        bytes += length > 0 ? body[length - 1] : 0;
    }
    long long frames = 0;
    long long bytes = 0;
};

// The state machine alone.
void BM_ReceiverOnly(benchmark::State& state) {
    const Bytes& bytes = stream().bytes;
    CountingListener listener;
    DeviceFrameReceiver receiver(listener);
    for (auto _ : state)
        receiver.processBytes(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(listener.bytes);
    reportRate(state);
}

// The whole path into the keys, with the keyboard display receiving touches.
void decodeIntoKeys(benchmark::State& state, bool withDisplay) {
    PianoKeyboard keyboard;
    KeyboardDisplay display;
    if (withDisplay)
        keyboard.setDisplay(&display);
    DeviceFrameDecoder decoder(keyboard);
    const std::uint8_t status[] = {2,    2,    0,    0,    4,    0,    0x0F,
                                   0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x1F, 0xFF};
    decoder.applyStatus(status, static_cast<int>(sizeof status));
    DeviceFrameReceiver receiver(decoder);
    const Bytes& bytes = stream().bytes;

    // The touches begin outside the timed loop.
    receiver.processBytes(bytes.data(), static_cast<int>(bytes.size()));

    const long long allocationsBefore = bench::allocationCount();
    for (auto _ : state)
        receiver.processBytes(bytes.data(), static_cast<int>(bytes.size()));
    const long long allocations = bench::allocationCount() - allocationsBefore;

    reportRate(state);
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(allocations) /
        (static_cast<double>(stream().frames) * static_cast<double>(state.iterations())));
    decoder.touchOffAllKeys();
    keyboard.setDisplay(nullptr);
}

void BM_DecodeIntoKeys(benchmark::State& state) {
    decodeIntoKeys(state, false);
}

void BM_DecodeIntoKeysWithDisplay(benchmark::State& state) {
    decodeIntoKeys(state, true);
}

BENCHMARK(BM_ByteLoop);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ReceiverOnly);
BENCHMARK(BM_DecodeIntoKeys);
BENCHMARK(BM_DecodeIntoKeysWithDisplay);

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter("BM_ByteLoop");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
