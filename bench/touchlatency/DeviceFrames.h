#pragma once

// The frames the bench's device sends: the status frame of a device of 1 to
// 16 boards and each board's centroid frame, with at least ten keys touched
// and every finger moving.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace touchlatency {

using Bytes = std::vector<std::uint8_t>;

constexpr int kLowestNote = 48; // board b, key k is note 48 + 12 b + k
constexpr int kMaxBoards = 16;
// The highest board with a key the bench touches: board 6 begins at note 120.
constexpr int kMaxTouchedBoards = 7;
constexpr long long kBoardPeriodNs = 1000000;
// A frame counts as answered when its board's first message comes within two
// board periods; later ones belong to stretches where the mappings' output did
// not change (for example a control value held at its limit).
constexpr long long kAnswerWindowNs = 2 * kBoardPeriodNs;

// The bench's device: how many boards, which keys are touched, and how the
// boards' frames are paced. Every board sends a frame every millisecond.
struct DeviceLayout {
    int boards = 4;
    // false: the boards' frames staggered evenly over the millisecond; true:
    // one burst per scan, every board's frame written back to back at the
    // start of the millisecond, as the simulator does.
    bool burst = false;
    // Touched keys: board, key index on the board. At least ten, and one on
    // every board up to kMaxTouchedBoards; spread over the boards in turn, so
    // that four boards get the keys 0, 4, 7 of boards 0 and 1 and 0, 5 of
    // boards 2 and 3.
    std::vector<std::pair<int, int>> touched;

    static DeviceLayout make(int boards, bool burst);
    // Between two frames' writes when staggered.
    long long staggerNs() const { return kBoardPeriodNs / boards; }
    int touchedBoards() const;
    bool isTouched(int board) const { return board < touchedBoards(); }
    // The most keys touched on one board.
    int keysPerBoard() const;
    int note(std::size_t i) const {
        return kLowestNote + 12 * touched[i].first + touched[i].second;
    }
};

// A device frame of the given type: FE 00, the body with every 0xFE doubled,
// FE FF.
Bytes deviceFrame(std::uint8_t type, const Bytes& payload);
// Hardware 2, software 2, the layout's boards of 13 keys, no key offset.
Bytes statusFrame(const DeviceLayout& layout);
// The centroid frame of one board at its frame number n (1 ms apart).
Bytes centroidFrame(const DeviceLayout& layout, int board, std::uint32_t n);

} // namespace touchlatency
