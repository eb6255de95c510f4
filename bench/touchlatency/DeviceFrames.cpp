#include "touchlatency/DeviceFrames.h"

#include "devicesim/DeviceSimulator.h"

#include <algorithm>
#include <cmath>

namespace touchlatency {

namespace {

// A 9-byte key record with one touch: 12-bit position p along the key,
// horizontal position h, size s.
void appendOneTouch(Bytes& out, int key, int p, int h, int s) {
    constexpr int none = 0xFFF;
    out.push_back(static_cast<std::uint8_t>(key));
    out.push_back(static_cast<std::uint8_t>(((p >> 8) << 4) | (none >> 8)));
    out.push_back(static_cast<std::uint8_t>(p & 0xFF));
    out.push_back(static_cast<std::uint8_t>(none & 0xFF));
    out.push_back(static_cast<std::uint8_t>(((none >> 8) << 4) | (h >> 8)));
    out.push_back(static_cast<std::uint8_t>(none & 0xFF));
    out.push_back(static_cast<std::uint8_t>(h & 0xFF));
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(0);
    out.push_back(0);
}

} // namespace

Bytes deviceFrame(std::uint8_t type, const Bytes& payload) {
    Bytes body(payload.size() + 1);
    body[0] = type;
    std::copy(payload.begin(), payload.end(), body.begin() + 1);
    return DeviceSimulator::encodeFrame(body);
}

DeviceLayout DeviceLayout::make(int boards, bool burst) {
    DeviceLayout layout;
    layout.boards = boards;
    layout.burst = burst;
    const int touchedBoards = std::min(boards, kMaxTouchedBoards);
    const int keys = std::max(10, touchedBoards);
    std::vector<int> perBoard(static_cast<std::size_t>(touchedBoards), 0);
    for (int k = 0; k < keys; ++k)
        ++perBoard[static_cast<std::size_t>(k % touchedBoards)];
    // The key indices of a board with n touched keys, n = 1, 2, 3 and more.
    static const int kOne[] = {0};
    static const int kTwo[] = {0, 5};
    static const int kMany[] = {0, 4, 7, 2, 9, 11, 5, 1, 3, 6, 8, 10, 12};
    for (int b = 0; b < touchedBoards; ++b) {
        const int n = perBoard[static_cast<std::size_t>(b)];
        const int* indices = n == 1 ? kOne : n == 2 ? kTwo : kMany;
        for (int k = 0; k < n; ++k)
            layout.touched.emplace_back(b, indices[k]);
    }
    return layout;
}

int DeviceLayout::touchedBoards() const {
    return touched.empty() ? 0 : touched.back().first + 1;
}

int DeviceLayout::keysPerBoard() const {
    std::vector<int> count(static_cast<std::size_t>(boards), 0);
    for (const auto& key : touched)
        ++count[static_cast<std::size_t>(key.first)];
    return *std::max_element(count.begin(), count.end());
}

Bytes statusFrame(const DeviceLayout& layout) {
    Bytes payload = {2, 2, 0, 0, static_cast<std::uint8_t>(layout.boards), 0};
    for (int b = 0; b < layout.boards; ++b) {
        payload.push_back(0x1F);
        payload.push_back(0xFF);
    }
    return deviceFrame(0x00, payload);
}

Bytes centroidFrame(const DeviceLayout& layout, int board, std::uint32_t n) {
    const auto& touched = layout.touched;
    Bytes payload = {static_cast<std::uint8_t>(board), static_cast<std::uint8_t>(n),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 24)};
    const double t = static_cast<double>(n) * 0.001;
    for (std::size_t i = 0; i < touched.size(); ++i) {
        if (touched[i].first != board)
            continue;
        // Triangle waves, so that the fingers never rest: a slide along the
        // key and a 6 Hz sideways rock (0.2-0.8). The fingers rest at 0.05
        // while the note-ons go in (the pitch bend's onset), then slide
        // between 0.18 and 0.35 (400 ms period): always past the bend's dead
        // zone of 0.1, so that every frame moves the bend (a slide back
        // into the dead zone holds the bend at 0 and the output goes
        // quiet), and within the part of a white key that senses the
        // horizontal position. The hardware-2 scales are 2432 for the
        // length of a white key and 256 across.
        const double phase = 0.1 * static_cast<double>(i);
        auto triangle = [](double x) { return 2.0 * std::fabs(x - std::floor(x + 0.5)); };
        const double along = t < 0.1 ? 0.05 : 0.18 + 0.17 * triangle(2.5 * t + phase);
        const double across = 0.2 + 0.6 * triangle(6.0 * t + phase);
        appendOneTouch(payload, touched[i].second, static_cast<int>(along * 2432.0),
                       static_cast<int>(across * 256.0), 0x80);
    }
    return deviceFrame(0x10, payload);
}

} // namespace touchlatency
