#pragma once

#include <cstdint>
#include <type_traits>

// The keyboard display's scene as plain values: the key layout in key units,
// the drawn state of a frame and the helpers that place keys. Holds no state;
// what draws the scene needs nothing else.
//
// Geometry is in key units (1.0 = the front width of a white key). White keys
// stand at a pitch of 1.1; a white key has a front 1.0 wide and 2.3 high and a
// back part of height 4.1 whose offset and width depend on its place in the
// octave. A black key is 0.5 x 4.0, from y 2.4 to 6.4. The scene has a margin
// of 0.4 at the sides and 0.8 at the bottom and top.
struct KeyboardScene {
    static constexpr int kNumNotes = 128;

    static constexpr float kWhiteKeyPitch = 1.1f;
    static constexpr float kWhiteKeyWidth = 1.0f;
    static constexpr float kWhiteFrontHeight = 2.3f;
    static constexpr float kKeyHeight = 6.4f;
    static constexpr float kBlackKeyWidth = 0.5f;
    static constexpr float kBlackKeyBottom = 2.4f;
    static constexpr float kSideMargin = 0.4f;
    static constexpr float kEndMargin = 0.8f;

    // The drawn state of one key's touch, with the meanings of KeyTouchFrame.
    struct TouchRecord {
        bool active = false;
        std::uint8_t padding[3] = {0, 0, 0};
        float locH = -1.0f;
        float locs[3] = {-1.0f, -1.0f, -1.0f};
        float sizes[3] = {0.0f, 0.0f, 0.0f};
    };
    static_assert(sizeof(TouchRecord) == 32, "TouchRecord must be 32 bytes");
    static_assert(std::is_trivially_copyable<TouchRecord>::value, "TouchRecord is copied as-is");

    // A consistent snapshot of the displayed range and the scene size.
    struct Geometry {
        int lowestNote;
        int highestNote;
        float totalWidth;
        float totalHeight;
    };

    // Everything a frame is drawn from, copied at once by the display: the
    // range, the scene size and the touch records under its lock (one
    // 4096-byte copy), the MIDI flags and divisions without it. Plain data,
    // preallocated by whoever takes the snapshot.
    struct Scene {
        Geometry geometry;
        bool midiActive[kNumNotes];
        int divisions[kNumNotes];
        TouchRecord touches[kNumNotes];
    };

    static bool isValidNote(int note) { return note >= 0 && note < kNumNotes; }
    // Index of a white key in the octave (C 0, D 1, E 2, F 3, G 4, A 5, B 6);
    // -1 for black keys and negative notes.
    static int whiteKeyIndex(int note);
    // Horizontal offset and width of a white key's back part, by white key
    // index 0-6; 0 for any other index.
    static float backOffset(int whiteIndex);
    static float backWidth(int whiteIndex);
    // Left edge of a black key, relative to the left edge of the white key just
    // below it; 0 for a note that is not a black key.
    static float blackKeyOffset(int note);
    // Number of white keys among the notes lowest..highest (0 when lowest > highest).
    static long long whiteKeyCount(int lowest, int highest);
    // The note whose key covers the point (kx, ky) in key coordinates (origin
    // at the front-left corner of the lowest displayed key, y towards the
    // back), or -1 when the point is in the margins, between keys, outside
    // the displayed keys, the range is empty or holds one note, or the note
    // is outside 0-127.
    static int keyAt(const Geometry& g, double kx, double ky);
};
