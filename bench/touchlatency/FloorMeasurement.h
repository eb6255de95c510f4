#pragma once

#include "touchlatency/DeviceFrames.h"
#include "touchlatency/Figures.h"

#include <cstddef>

namespace touchlatency {

// The floor: the same bytes through a pty into a thread waiting in poll().
// cpuSecondsPerSecond is that thread's CPU time per second of input: what
// waking one thread per frame costs on this machine, the least the engine
// can spend with its one device thread.
Figures measureFloor(const DeviceLayout& layout, std::size_t frameCount,
                     double& cpuSecondsPerSecond);

} // namespace touchlatency
