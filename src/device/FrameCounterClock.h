#pragma once

#include "core/Node.h"
#include "core/Timestamp.h"

#include <cstdint>
#include <utility>

// Turns the sensor device's frame counters into timestamps on the keyboard
// hub's clock. The device counts its scans; the clock predicts the time of a
// frame from the newest frame it has seen and the measured seconds per scan,
// and never gives a time later than its own "now", so bursts of frames that
// were held back in the link do not run ahead of the real time.
//
// Counters are taken modulo 65536 (the older devices send 16-bit counters
// that wrap). The history of (counter, timestamp) pairs survives stopping and
// starting scanning.
//
// Used only by the device's I/O thread (and by tests on their own thread).
class FrameCounterClock {
public:
    static constexpr unsigned int kHistorySize = 100;
    static constexpr std::int64_t kCounterModulus = 65536;

    // startTimestamp is the hub's current time when the clock is created (0
    // while the hub's clock does not run); "now" counts on from it with the
    // framework's high-resolution millisecond counter.
    explicit FrameCounterClock(Timestamp startTimestamp);

    // Seconds on the hub's time base.
    Timestamp now() const;

    // The timestamp of a frame with the given counter, at the current time.
    Timestamp timestampFor(std::uint32_t counter);
    // The same with the current time given; tests and the fuzzer use it.
    Timestamp timestampFor(std::uint32_t counter, Timestamp currentTime);

    // Seconds per device frame, as last estimated (0.001 at first).
    double interval() const { return interval_; }
    unsigned int historySize() const { return history_.size(); }

private:
    using Entry = std::pair<std::int64_t, Timestamp>; // counter, frame timestamp

    Node<Entry> history_{kHistorySize}; // stamped with the arrival time
    double interval_ = 0.001;
    double startMilliseconds_;
    Timestamp startTimestamp_;
};
