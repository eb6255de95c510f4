// Mapping cost per touch frame: ten keys of one polyphonic zone touched and
// sounding at once, each followed by a vibrato, a pitch bend and a control
// mapping. One iteration is one sensor frame: a new touch frame for each of
// the ten keys (as the sensor thread delivers them, under the key-data lock),
// then every mapping run that the frames queued, on the mapping scheduler
// thread, including their output through the zone's converters to a MIDI
// output. The time per iteration is printed as a fraction of the 1 ms frame
// period, and against the same frames into the same keys with no mappings.

#include "BenchSupport.h"
#include "CountingAllocator.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/Mapping.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/MidiPorts.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

namespace {

constexpr int kFirstNote = 60;
constexpr int kKeys = 10;
constexpr double kFramePeriod = 0.001;
constexpr int kWarmUpFrames = 1000;

// One MIDI output that only counts what it is sent.
class CountingMidiPorts : public MidiPorts {
public:
    std::vector<std::string> inputNames() override { return {}; }
    std::vector<std::string> outputNames() override { return {"Counter"}; }
    std::unique_ptr<MidiInputPort> openInput(int, MidiInputHandler&) override { return nullptr; }
    std::unique_ptr<MidiOutputPort> openOutput(int index) override {
        return index == 0 ? std::make_unique<Output>(*this) : nullptr;
    }
    bool supportsVirtualOutput() override { return false; }
    std::unique_ptr<MidiOutputPort> openVirtualOutput() override { return nullptr; }

    std::atomic<long long> messages{0};

private:
    class Output : public MidiOutputPort {
    public:
        explicit Output(CountingMidiPorts& owner) : owner_(owner) {}
        void sendMessageNow(const juce::MidiMessage&) override { ++owner_.messages; }
        std::string name() const override { return "Counter"; }

    private:
        CountingMidiPorts& owner_;
    };
};

// Queued behind the runs a frame caused: when it runs, the scheduler has
// worked through all of them (its immediate queue is first in, first out).
class DrainProbe : public Mapping {
public:
    explicit DrainProbe(PianoKeyboard& keyboard)
        : Mapping(keyboard, nullptr, 0, nullptr, nullptr, nullptr) {}
    void onTrigger(TriggerSource*, Timestamp) override {}
    Timestamp process() override {
        done.signal();
        return 0.0;
    }
    juce::WaitableEvent done;
};

KeyTouchFrame frameFor(int key, long long frame) {
    const double t = static_cast<double>(frame) * kFramePeriod;
    // Sideways rocking at 6 Hz (vibrato) over a slow slide along the key
    // (pitch bend, and the control mapping's vertical position).
    const float along = 0.5f + 0.35f * static_cast<float>(std::sin(2.0 * M_PI * 0.5 * t + key));
    const float across = 0.5f + 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 6.0 * t + key));
    const float sizes[1] = {0.5f};
    return KeyTouchFrame(1, &along, sizes, across, false);
}

void runFrames(benchmark::State& state, bool withMappings) {
    PianoKeyboard keyboard;
    CountingMidiPorts ports;
    MidiOutputRouter router(ports);
    router.enablePort(0, 0);
    auto zone = std::make_unique<MidiKeyboardSegment>(keyboard);
    zone->setOutputPort(0);
    zone->setMidiOutputRouter(&router);
    zone->setModePolyphonic();
    zone->setPolyphony(kKeys);
    if (withMappings) {
        zone->addMappingFactory(new SonatileVibratoMappingFactory(keyboard, *zone), true);
        zone->addMappingFactory(new SonatilePitchBendMappingFactory(keyboard, *zone), true);
        auto* control = new SonatileControlMappingFactory(keyboard, *zone);
        control->setInputType(SonatileControlMapping::kTypeNoteOnsetRelative);
        control->setThreshold(0.05f);
        zone->addMappingFactory(control, true);
    }

    auto* probe = new DrainProbe(keyboard);
    keyboard.mappingScheduler().registerMapping(probe);

    // Every key is touched and its note sounds before the timed frames.
    long long frame = 0;
    for (int k = 0; k < kKeys; ++k) {
        const PianoKeyboard::KeyDataScope sl(keyboard);
        KeyTouchFrame first = frameFor(k, frame);
        keyboard.key(kFirstNote + k)->touchInsertFrame(first, keyboard.currentTimestamp());
    }
    for (int k = 0; k < kKeys; ++k)
        zone->handleMidiMessage(nullptr,
                                juce::MidiMessage::noteOn(1, kFirstNote + k, juce::uint8(100)));

    const auto nextFrame = [&] {
        ++frame;
        {
            const PianoKeyboard::KeyDataScope sl(keyboard);
            const Timestamp now = keyboard.currentTimestamp();
            for (int k = 0; k < kKeys; ++k) {
                KeyTouchFrame next = frameFor(k, frame);
                keyboard.key(kFirstNote + k)->touchInsertFrame(next, now);
            }
        }
        keyboard.mappingScheduler().scheduleNow(probe);
        probe->done.wait();
    };
    // The first frames make what is then kept and reused: the subscriptions
    // of the new mappings, and each mapping's first value in its converter
    // (the slow slide takes up to a second of frames to leave the dead zone
    // on every key). The count is of the frames after.
    for (int warmUp = 0; warmUp < kWarmUpFrames; ++warmUp)
        nextFrame();

    const long long allocationsBefore = bench::allocationCount();
    const long long messagesBefore = ports.messages.load();
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    for (auto _ : state)
        nextFrame();
    // Read before the counters below, which allocate.
    const long long allocations = bench::allocationCount() - allocationsBefore;
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const auto iterations = static_cast<double>(state.iterations());

    state.SetItemsProcessed(state.iterations());
    state.counters["wall_fraction_of_1ms"] = wallSeconds / iterations / kFramePeriod;
    // Process CPU time: the sensor-side work and the scheduler thread's runs,
    // while this thread sleeps waiting for them.
    state.counters["cpu_fraction_of_1ms"] = cpuSeconds / iterations / kFramePeriod;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / iterations;
    state.counters["midi_per_frame"] =
        static_cast<double>(ports.messages.load() - messagesBefore) / iterations;

    keyboard.mappingScheduler().unregisterAndDelete(probe);
    for (int k = 0; k < kKeys; ++k) {
        zone->handleMidiMessage(nullptr,
                                juce::MidiMessage::noteOff(1, kFirstNote + k, juce::uint8(0)));
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(kFirstNote + k)->touchOff(keyboard.currentTimestamp());
    }
    zone.reset();
}

void BM_TenKeysNoMappings(benchmark::State& state) {
    runFrames(state, false);
}

void BM_TenKeysVibratoPitchBendControl(benchmark::State& state) {
    runFrames(state, true);
}

BENCHMARK(BM_TenKeysNoMappings)->UseRealTime();
BENCHMARK(BM_TenKeysVibratoPitchBendControl)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize(&argc, argv);
    // UseRealTime() appends "/real_time" to the names.
    bench::RatioReporter reporter("BM_TenKeysNoMappings/real_time");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
