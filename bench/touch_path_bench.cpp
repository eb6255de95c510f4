// Touch path: frames per second through PianoKey::touchInsertFrame with one
// follower, against a bare insert into a pair of ring buffers of the same
// size. Also counts heap allocations per frame on the touch path.

#include "BenchSupport.h"
#include "CountingAllocator.h"

#include "core/TriggerDestination.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"

#include <boost/circular_buffer.hpp>
#include <juce_events/juce_events.h>

namespace {

// Stands in for a mapping: copies the newest frame on every trigger.
class FrameFollower : public TriggerDestination {
public:
    explicit FrameFollower(Node<KeyTouchFrame>* node) : node_(node) {
        listenTo(node_->triggerSource());
    }
    void onTrigger(TriggerSource*, Timestamp) override {
        latest_ = node_->latestValue();
        benchmark::DoNotOptimize(latest_);
    }

private:
    Node<KeyTouchFrame>* node_;
    KeyTouchFrame latest_;
};

KeyTouchFrame movingFrame(long long i) {
    const float locs[2] = {0.2f + 0.0001f * static_cast<float>(i % 1000), 0.7f};
    const float sizes[2] = {0.5f, 0.4f};
    return KeyTouchFrame(2, locs, sizes, 0.5f, true);
}

void BM_BareRingInsert(benchmark::State& state) {
    boost::circular_buffer<KeyTouchFrame> values(PianoKey::kBufferCapacity);
    boost::circular_buffer<Timestamp> timestamps(PianoKey::kBufferCapacity);
    long long i = 0;
    for (auto _ : state) {
        values.push_back(movingFrame(i));
        timestamps.push_back(static_cast<Timestamp>(i) * 0.001);
        benchmark::DoNotOptimize(values.back());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TouchInsertFrame(benchmark::State& state) {
    PianoKeyboard keyboard;
    PianoKey* key = keyboard.key(60);
    FrameFollower follower(key->touchBuffer());
    KeyTouchFrame first = movingFrame(0);
    key->touchInsertFrame(first, 0.0); // the touch begins outside the timed loop

    long long i = 1;
    const long long allocationsBefore = bench::allocationCount();
    for (auto _ : state) {
        KeyTouchFrame frame = movingFrame(i);
        key->touchInsertFrame(frame, static_cast<Timestamp>(i) * 0.001);
        ++i;
    }
    const long long allocationsAfter = bench::allocationCount();
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocationsAfter - allocationsBefore) /
                           static_cast<double>(state.iterations()));
    key->touchOff(static_cast<Timestamp>(i) * 0.001);
}

BENCHMARK(BM_BareRingInsert);
BENCHMARK(BM_TouchInsertFrame);

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter("BM_BareRingInsert");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
