#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One sensor reading of one key. The layout is fixed (52 bytes, little-endian
// on the platforms we run on) because it is written as-is into touch logs.
struct KeyTouchFrame {
    std::int32_t count = 0;
    std::int32_t ids[3] = {-1, -1, -1};
    float locs[3] = {-1.0f, -1.0f, -1.0f};
    float sizes[3] = {0.0f, 0.0f, 0.0f};
    float locH = -1.0f;
    std::int32_t nextId = 0;
    std::uint8_t white = 1;
    std::uint8_t padding[3] = {0, 0, 0};

    KeyTouchFrame() = default;

    // Copies the first `count` positions and sizes; the other slots are empty
    // and every identifier is unassigned.
    KeyTouchFrame(int touchCount, const float* positions, const float* touchSizes, float horizontal,
                  bool isWhite)
        : count(touchCount < 0 ? 0 : (touchCount > 3 ? 3 : touchCount)), locH(horizontal),
          white(isWhite ? 1 : 0) {
        for (int i = 0; i < count; ++i) {
            locs[i] = positions[i];
            sizes[i] = touchSizes[i];
        }
    }
};

static_assert(sizeof(KeyTouchFrame) == 52, "KeyTouchFrame must be 52 bytes");
static_assert(std::is_standard_layout<KeyTouchFrame>::value,
              "KeyTouchFrame must be a plain record");
static_assert(offsetof(KeyTouchFrame, count) == 0);
static_assert(offsetof(KeyTouchFrame, ids) == 4);
static_assert(offsetof(KeyTouchFrame, locs) == 16);
static_assert(offsetof(KeyTouchFrame, sizes) == 28);
static_assert(offsetof(KeyTouchFrame, locH) == 40);
static_assert(offsetof(KeyTouchFrame, nextId) == 44);
static_assert(offsetof(KeyTouchFrame, white) == 48);
