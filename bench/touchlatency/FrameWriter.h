#pragma once

// The writer: every board's frame once a millisecond, staggered evenly over
// it (every 250 us with four boards) or in one burst at its start; each frame
// stamped just before its write.

#include "touchlatency/DeviceFrames.h"
#include "touchlatency/Pty.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace touchlatency {

struct Schedule {
    std::vector<Bytes> frames;           // in write order
    std::vector<int> boards;             // board of each frame
    std::vector<long long> writtenAt;    // steady clock, ns
    std::vector<std::size_t> endOffsets; // cumulative bytes after each frame
    bool burst = false;
    long long staggerNs = kBoardPeriodNs;
    double writerCpuSeconds = 0;
    int writerThread = 0; // read after the writer has been joined
};

// Frames start at board frame number `first`; count is the total of frames,
// of all boards.
Schedule makeSchedule(const DeviceLayout& layout, std::uint32_t first, std::size_t count);
// Writes the frames at their pace, stamping each just before its write.
void runWriter(const Pty& pty, Schedule& s);

} // namespace touchlatency
