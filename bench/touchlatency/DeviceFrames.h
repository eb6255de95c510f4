#pragma once

// The frames the bench's device sends: the status frame of a four-board
// device and each board's centroid frame, with ten keys touched and every
// finger moving.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace touchlatency {

using Bytes = std::vector<std::uint8_t>;

constexpr int kBoards = 4;
constexpr int kLowestNote = 48; // board b, key k is note 48 + 12 b + k
constexpr long long kBoardPeriodNs = 1000000;
constexpr long long kStaggerNs = kBoardPeriodNs / kBoards;
// A frame counts as answered when its board's first message comes within two
// board periods; later ones belong to stretches where the mappings' output did
// not change (for example a control value held at its limit).
constexpr long long kAnswerWindowNs = 2 * kBoardPeriodNs;

// The ten touched keys: board, key index on the board.
constexpr std::array<std::pair<int, int>, 10> kTouched = {
    {{0, 0}, {0, 4}, {0, 7}, {1, 0}, {1, 4}, {1, 7}, {2, 0}, {2, 5}, {3, 0}, {3, 5}}};

// A device frame of the given type: FE 00, the body with every 0xFE doubled,
// FE FF.
Bytes deviceFrame(std::uint8_t type, const Bytes& payload);
// Hardware 2, software 2, four boards of 13 keys, no key offset.
Bytes statusFrame();
// The centroid frame of one board at its frame number n (1 ms apart).
Bytes centroidFrame(int board, std::uint32_t n);

} // namespace touchlatency
