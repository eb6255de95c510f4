/*
 * Times a bare reader thread against the writer, with no decoding or mapping in between. The
 * calling thread plays the schedule into the pty's master side while the reader polls the slave
 * side, and cumulative byte offsets tie the bytes read to the frames written. Latencies are
 * computed after the join, from the two arrays of stamps.
 */
#include "touchlatency/FloorMeasurement.h"

#include "touchlatency/FrameWriter.h"
#include "touchlatency/Pty.h"
#include "touchlatency/Timing.h"

#include "device/SonatileDevice.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace touchlatency {

Figures measureFloor(const DeviceLayout& layout, std::size_t frameCount,
                     double& cpuSecondsPerSecond) {
    Pty pty;
    if (!pty.isOpen()) {
        std::fprintf(stderr, "openpty failed\n");
        std::exit(1);
    }
    Schedule s = makeSchedule(layout, 1, frameCount);
    std::vector<long long> arrivedAt(frameCount, 0);
    std::atomic<bool> stop{false};
    double readerCpu = 0.0;
    std::thread reader([&] {
        const double cpuStart = threadCpuSeconds();
        std::uint8_t buffer[SonatileDevice::kReadChunk];
        std::size_t bytes = 0, next = 0;
        while (next < frameCount && !stop.load()) {
            pollfd p{pty.slave(), POLLIN, 0};
            // The 100 ms timeout lets the loop notice stop when no more bytes come.
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(pty.slave(), buffer, sizeof buffer);
            if (n <= 0)
                continue;
            const long long at = nowNs();
            bytes += static_cast<std::size_t>(n);
            // One read may complete several frames, which then share its time: with end offsets
            // 40, 80 and 120, reaching 100 bytes stamps the first two.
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
    // Frames that never arrived still hold 0: they give no latency but count in the total.
    for (std::size_t i = 0; i < frameCount; ++i)
        if (arrivedAt[i] != 0)
            latencies.push_back(static_cast<double>(arrivedAt[i] - s.writtenAt[i]) * 1e-3);
    return summarise(std::move(latencies), frameCount);
}

} // namespace touchlatency
