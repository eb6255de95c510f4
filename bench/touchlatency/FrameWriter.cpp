/*
 * Builds every frame in advance, then plays them into the pty against the monotonic clock, so that
 * building costs nothing while timing runs. makeSchedule has to come first, as it sizes writtenAt,
 * which runWriter fills by index.
 */
#include "touchlatency/FrameWriter.h"

#include "touchlatency/Timing.h"

#include <cerrno>
#include <time.h>

namespace touchlatency {

Schedule makeSchedule(const DeviceLayout& layout, std::uint32_t first, std::size_t count) {
    Schedule s;
    s.burst = layout.burst;
    s.staggerNs = layout.staggerNs();
    s.frames.reserve(count);
    const auto boards = static_cast<std::size_t>(layout.boards);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int board = static_cast<int>(i % boards);
        // Boards take turns and share a frame number per round: with four boards and first = 1, i
        // = 5 is board 1, frame 2.
        const auto n = static_cast<std::uint32_t>(first + i / boards);
        s.frames.push_back(centroidFrame(layout, board, n));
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
        // In a burst only the first board's frame waits: the others follow
        // it at once.
        if (!s.burst || s.boards[i] == 0) {
            // The deadline advances from the previous deadline, not from the current time, so a
            // late wake-up does not delay later frames.
            next.tv_nsec += s.burst ? kBoardPeriodNs : s.staggerNs;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            // An interrupted sleep resumes towards the same absolute deadline.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
        s.writtenAt[i] = nowNs();
        pty.send(s.frames[i]);
    }
    s.writerCpuSeconds = threadCpuSeconds() - cpuStart;
}

} // namespace touchlatency
