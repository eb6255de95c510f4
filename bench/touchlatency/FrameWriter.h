#pragma once

// The writer: one board frame every 250 us, stamped just before its write.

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
    double writerCpuSeconds = 0;
    int writerThread = 0; // read after the writer has been joined
};

// Frames start at board frame number `first`; count is the total of frames.
Schedule makeSchedule(std::uint32_t first, std::size_t count);
// Writes the frames at their pace, stamping each just before its write.
void runWriter(const Pty& pty, Schedule& s);

} // namespace touchlatency
