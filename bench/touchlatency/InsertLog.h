#pragma once

#include "core/Timestamp.h"
#include "touchlatency/Timing.h"

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace touchlatency {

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

} // namespace touchlatency
