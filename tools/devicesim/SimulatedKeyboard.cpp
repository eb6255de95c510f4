/*
 * Keeps the touches of each board's 13 keys in one flat array and turns them into frame bodies.
 * Direct touches and gestures both reach a key through locateKey, which maps a keyboard-wide
 * number to a board and key index and refuses keys without a sensor. A running gesture rewrites
 * its keys only when applyGesture is called, so that call has to come before appendCentroidBody
 * for a scan to carry the current shape. The status body and single key records are built from a
 * configuration alone, without touch state.
 */
#include "devicesim/SimulatedKeyboard.h"

#include <algorithm>
#include <cmath>

namespace {

bool isBlackKey(int keyIndex) {
    return keyIndex == 1 || keyIndex == 3 || keyIndex == 6 || keyIndex == 8 || keyIndex == 10;
}

// Stops at 0xFFE because 0xFFF marks an empty slot. Location 0.6 with divisor 2432 gives 1459.2,
// sent as 1459.
std::uint16_t scaled(float value, double divisor) {
    const long scaledValue = std::lround(static_cast<double>(value) * divisor);
    return static_cast<std::uint16_t>(std::clamp(scaledValue, 0L, 0xFFEL));
}

std::uint8_t sizeByte(float size) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(size * 255.0f), 0L, 255L));
}

// With lowestKey 3, board 0 of several gets 0x0FFF without its low three bits, 0x0FF8. The limit
// of 13 keeps the shift in range and is enough to clear every key.
std::uint16_t defaultMask(const DeviceSimulatorConfig& config, int board) {
    std::uint16_t mask = board == config.octaves - 1 ? 0x1FFF : 0x0FFF;
    if (board == 0 && config.lowestKey > 0)
        mask = static_cast<std::uint16_t>(mask & ~((1u << std::min(config.lowestKey, 13)) - 1));
    return mask;
}

std::uint8_t byteOf(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

SimulatedKeyboard::SimulatedKeyboard(const DeviceSimulatorConfig& configuration)
    : config(configuration) {
    for (int board = 0; board < config.octaves; ++board) {
        const auto index = static_cast<std::size_t>(board);
        // A configured mask is taken as it stands; lowestKey shapes only the default ones.
        masks.push_back(index < config.keyMasks.size() ? config.keyMasks[index]
                                                       : defaultMask(config, board));
    }
    keys.resize(static_cast<std::size_t>(config.octaves * kKeysPerBoard));
}

// ---------------------------------------------------------------------------
// Touch state

bool SimulatedKeyboard::locateKey(int key, int& board, int& keyIndex) const {
    // 12 × octaves is itself a valid key, the top C, hence > and not >=.
    if (key < 0 || key > 12 * config.octaves)
        return false;
    board = key / 12;
    keyIndex = key % 12;
    // With 4 octaves, key 48 divides into board 4, index 0. There is no such board, so it becomes
    // key 12 of board 3.
    if (board == config.octaves) {
        board = config.octaves - 1;
        keyIndex = 12;
    } else if (keyIndex == 0 && board > 0 && (masks[static_cast<std::size_t>(board)] & 1u) == 0 &&
               (masks[static_cast<std::size_t>(board - 1)] & (1u << 12)) != 0) {
        // Key 24 lands here when board 2 lacks key 0 and board 1 has key 12. If both are sensed,
        // the number means board 2's key 0, and no number reaches board 1's key 12.
        board -= 1;
        keyIndex = 12;
    }
    return (masks[static_cast<std::size_t>(board)] & (1u << keyIndex)) != 0;
}

SimulatedKeyboard::KeyState* SimulatedKeyboard::stateOf(int key) {
    int board = 0;
    int keyIndex = 0;
    if (!locateKey(key, board, keyIndex))
        return nullptr;
    return &keys[static_cast<std::size_t>(board * kKeysPerBoard + keyIndex)];
}

void SimulatedKeyboard::setTouch(int key, const std::vector<Touch>& touches, float horizontal) {
    KeyState* const state = stateOf(key);
    if (state == nullptr)
        return;
    // Slots from count on are reset to an empty touch, so no finger of an earlier, longer list
    // remains.
    state->count = static_cast<int>(std::min<std::size_t>(touches.size(), 3));
    for (int i = 0; i < 3; ++i)
        state->touches[static_cast<std::size_t>(i)] =
            i < state->count ? touches[static_cast<std::size_t>(i)] : Touch{};
    state->horizontal = horizontal;
}

void SimulatedKeyboard::setTouch(int key, const std::vector<Touch>& touches) {
    // The state is looked up only to carry the present horizontal position over; the other
    // overload looks the key up again and writes it.
    if (const KeyState* const state = stateOf(key))
        setTouch(key, touches, state->horizontal);
}

void SimulatedKeyboard::setHorizontal(int key, float horizontal) {
    if (KeyState* const state = stateOf(key))
        state->horizontal = horizontal;
}

void SimulatedKeyboard::clearTouch(int key) {
    setTouch(key, {}, -1.0f);
}

// ---------------------------------------------------------------------------
// Gestures

void SimulatedKeyboard::liftGestureKeys() {
    // This also wipes touches set by hand on these keys. Keys beyond the keyboard or without a
    // sensor are passed over by clearTouch.
    for (const int gestureKey : gesture.keys)
        clearTouch(gestureKey);
}

void SimulatedKeyboard::playGesture(GestureKind kind, int key, double durationSeconds, bool loop,
                                    std::chrono::steady_clock::time_point now) {
    // The old keys must be lifted before the gesture is reset, since the reset drops the list of
    // them and their fingers would stay down.
    liftGestureKeys();
    gesture = Gesture{};
    if (kind == GestureKind::Lift) {
        clearTouch(key);
        return;
    }
    gesture.active = true;
    gesture.kind = kind;
    gesture.key = key;
    // A zero or negative duration becomes one second, as applyGesture divides by it.
    gesture.duration = durationSeconds > 0.0 ? durationSeconds : 1.0;
    gesture.loop = loop;
    gesture.start = now;
    // The list has to hold every key that applyGesture touches for this kind; one left out would
    // never be lifted.
    switch (kind) {
    case GestureKind::Chord:
        gesture.keys = {key, key + 4, key + 7};
        break;
    case GestureKind::Demo:
        gesture.keys = {key, key + 2, key + 4, key + 7};
        break;
    default:
        gesture.keys = {key};
        break;
    }
}

void SimulatedKeyboard::stopGesture() {
    liftGestureKeys();
    gesture = Gesture{};
}

// The shape depends only on the time since the start, not on how often this is called, so a late
// or skipped scan does not slow the gesture down.
void SimulatedKeyboard::applyGesture(std::chrono::steady_clock::time_point now) {
    if (!gesture.active)
        return;
    constexpr double kPi = 3.14159265358979323846;
    const double d = gesture.duration;
    // A demo round is five segments of length d and a rest of d / 2.
    const double cycle = gesture.kind == GestureKind::Demo ? 5.5 * d : d;
    double t = std::chrono::duration<double>(now - gesture.start).count();
    bool finished = false;
    if (gesture.loop)
        t = std::fmod(t, cycle);
    else if (t >= cycle)
        finished = true;

    // Each call starts from lifted keys, so a finger that has no place in the present segment or
    // phase does not linger.
    liftGestureKeys();

    const auto f = [](double value) { return static_cast<float>(value); };
    // Each shape works on u = 0-1 through its own segment; outside it the keys
    // stay lifted.
    const auto press = [&](int key, double u, bool holdAtEnd) {
        // The contact size grows over the first fifth of the segment: at u = 0.1 the ramp is 0.5
        // and the size 0.45, and from u = 0.2 on it is 0.8.
        if (u >= 0.8 && !holdAtEnd)
            return;
        const double ramp = std::min(1.0, u / 0.2);
        setTouch(key, {{0.6f, f(0.1 + 0.7 * ramp)}}, 0.5f);
    };
    const auto slide = [&](int key, double u) { setTouch(key, {{f(0.15 + 0.7 * u), 0.7f}}, 0.5f); };
    // One segment holds four vibrato cycles of ±0.03 along the key and two rocks of ±0.35 across
    // it.
    const auto rock = [&](int key, double u) {
        setTouch(key, {{f(0.5 + 0.03 * std::sin(2.0 * kPi * 4.0 * u)), 0.7f}},
                 f(0.5 + 0.35 * std::sin(2.0 * kPi * 2.0 * u)));
    };
    const auto chord = [&](int key, double u) {
        // The joining finger at 0.25 takes slot 0 and moves the first finger to slot 1, which
        // keeps the slots in order of location.
        if (u >= 0.5)
            setTouch(key, {{0.25f, 0.5f}, {0.55f, 0.6f}}, 0.5f);
        else
            setTouch(key, {{0.55f, 0.6f}}, 0.5f);
        setTouch(key + 4, {{0.55f, 0.6f}}, 0.5f);
        setTouch(key + 7, {{0.55f, 0.6f}}, 0.5f);
    };
    const auto spread = [&](int key, double u) {
        setTouch(key, {{0.3f, 0.6f}, {f(0.5 + 0.3 * u), 0.6f}}, 0.5f);
    };

    const int key = gesture.key;
    if (finished) {
        // Every shape ends lifted, except a press that is not repeated.
        if (gesture.kind == GestureKind::Press)
            press(key, 1.0, true);
        // gesture.keys is kept, so stopGesture or the next playGesture can still lift a press that
        // is being held.
        gesture.active = false;
        return;
    }
    const double u = t / d;
    switch (gesture.kind) {
    case GestureKind::Press:
        // A repeated press lifts for the last fifth of each cycle; without that gap the repeats
        // would run together as one long touch.
        press(key, u, !gesture.loop);
        break;
    case GestureKind::Slide:
        slide(key, u);
        break;
    case GestureKind::Rock:
        rock(key, u);
        break;
    case GestureKind::Chord:
        chord(key, u);
        break;
    case GestureKind::Lift:
        break;
    case GestureKind::Demo: {
        // With d = 2 and t = 5, u is 2.5: segment 2, half-way through the rock. From u = 5 on no
        // branch matches, which makes the rest.
        const int segment = static_cast<int>(u);
        const double within = u - segment;
        if (segment == 0)
            press(key, within, false);
        else if (segment == 1)
            slide(key + 2, within);
        else if (segment == 2)
            rock(key + 4, within);
        else if (segment == 3)
            chord(key, within);
        else if (segment == 4)
            spread(key + 7, within);
        // then a rest with every finger lifted
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Frame bodies

std::vector<std::uint8_t> SimulatedKeyboard::statusBody(const DeviceSimulatorConfig& config) {
    // The clamp is repeated here because this static function may be given a configuration whose
    // octaves were not limited beforehand.
    const int octaves = std::clamp(config.octaves, 1, 16);
    std::vector<std::uint8_t> body{kStatusFrame,
                                   byteOf(config.hardwareVersion),
                                   byteOf(config.softwareVersion),
                                   byteOf(config.softwareMinor),
                                   static_cast<std::uint8_t>(config.rgbLeds ? 0x10 : 0x00),
                                   byteOf(octaves)};
    // This byte shifts the key masks: they start at body index 7 with software 2 or more, at index
    // 6 below that.
    if (config.softwareVersion >= 2)
        body.push_back(byteOf(config.lowestKey));
    for (int board = 0; board < octaves; ++board) {
        const auto index = static_cast<std::size_t>(board);
        const std::uint16_t mask =
            index < config.keyMasks.size() ? config.keyMasks[index] : defaultMask(config, board);
        // Masks go high byte first, unlike the 32-bit frame counter of the centroid header.
        body.push_back(static_cast<std::uint8_t>(mask >> 8));
        body.push_back(static_cast<std::uint8_t>(mask & 0xFF));
    }
    return body;
}

void SimulatedKeyboard::appendKeyRecord(std::vector<std::uint8_t>& out,
                                        const DeviceSimulatorConfig& config, int keyIndex,
                                        const Touch* touches, int count, float horizontal) {
    // Software 0 shortens an untouched key to this single byte; newer software sends a full record
    // of empty slots.
    if (count <= 0 && config.softwareVersion <= 0) {
        out.push_back(0xFF);
        return;
    }
    const bool black = isBlackKey(keyIndex);
    const bool newHardware = config.hardwareVersion >= 2;
    // The divisor sets the value at location 1.0, which is smaller for black keys on both hardware
    // generations.
    const double divisor = newHardware ? (black ? 1536.0 : 2432.0) : (black ? 1024.0 : 1280.0);
    const double horizontalDivisor = newHardware ? 256.0 : 255.0;

    std::uint16_t position[3] = {0xFFF, 0xFFF, 0xFFF};
    std::uint8_t size[3] = {0, 0, 0};
    for (int i = 0; i < std::min(count, 3); ++i) {
        position[i] = scaled(touches[i].location, divisor);
        size[i] = sizeByte(touches[i].size);
    }
    const std::uint16_t across = horizontal < 0.0f ? 0xFFF : scaled(horizontal, horizontalDivisor);

    // Two 12-bit positions share three bytes, high nibbles first: 0x5B3 and an empty 0xFFF become
    // 5F B3 FF.
    out.push_back(static_cast<std::uint8_t>(((position[0] >> 8) << 4) | (position[1] >> 8)));
    out.push_back(static_cast<std::uint8_t>(position[0] & 0xFF));
    out.push_back(static_cast<std::uint8_t>(position[1] & 0xFF));
    if (black && !newHardware) {
        // The older hardware's black keys carry no horizontal position.
        out.push_back(static_cast<std::uint8_t>(((position[2] >> 8) << 4) | 0x0F));
        out.push_back(static_cast<std::uint8_t>(position[2] & 0xFF));
    } else {
        // The third position and the horizontal one share a byte in the same way, but here the low
        // byte of each follows in turn.
        out.push_back(static_cast<std::uint8_t>(((position[2] >> 8) << 4) | (across >> 8)));
        out.push_back(static_cast<std::uint8_t>(position[2] & 0xFF));
        out.push_back(static_cast<std::uint8_t>(across & 0xFF));
    }
    // The three sizes close the record, empty slots as 0. That makes 9 bytes, or 8 for a black key
    // on the older hardware.
    out.insert(out.end(), size, size + 3);
}

std::vector<std::uint8_t> SimulatedKeyboard::keyRecord(const DeviceSimulatorConfig& config,
                                                       int keyIndex,
                                                       const std::vector<Touch>& touches,
                                                       float horizontal) {
    std::vector<std::uint8_t> record;
    appendKeyRecord(record, config, keyIndex, touches.data(), static_cast<int>(touches.size()),
                    horizontal);
    return record;
}

void SimulatedKeyboard::appendCentroidBody(std::vector<std::uint8_t>& body, int board,
                                           std::uint32_t frameCounter) const {
    body.push_back(kCentroidFrame);
    // The two headers differ in order as well as width. Counter 0x0102 is sent as 01 02 and then
    // the board with software 0, otherwise as the board and then 02 01 00 00.
    if (config.softwareVersion <= 0) {
        body.push_back(static_cast<std::uint8_t>((frameCounter >> 8) & 0xFF));
        body.push_back(static_cast<std::uint8_t>(frameCounter & 0xFF));
        body.push_back(byteOf(board));
    } else {
        body.push_back(byteOf(board));
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(static_cast<std::uint8_t>((frameCounter >> shift) & 0xFF));
    }
    const std::uint16_t mask = masks[static_cast<std::size_t>(board)];
    for (int keyIndex = 0; keyIndex < kKeysPerBoard; ++keyIndex) {
        // Keys without a sensor are left out altogether, which is why each record is preceded by
        // its key index.
        if ((mask & (1u << keyIndex)) == 0)
            continue;
        const KeyState& state = keys[static_cast<std::size_t>(board * kKeysPerBoard + keyIndex)];
        body.push_back(byteOf(keyIndex));
        appendKeyRecord(body, config, keyIndex, state.touches.data(), state.count,
                        state.horizontal);
    }
}
