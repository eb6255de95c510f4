#include "keyboard/KeyboardScene.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kBackOffsets[7] = {0.0f, 0.22f, 0.42f, 0.0f, 0.14f, 0.3f, 0.44f};
constexpr float kBackWidths[7] = {0.6f, 0.58f, 0.58f, 0.56f, 0.56f, 0.56f, 0.56f};
// White key index by pitch class; -1 for black keys.
constexpr int kWhiteIndexOfPitchClass[12] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
// Number of white keys among the pitch classes below each pitch class.
constexpr int kWhitesBelowPitchClass[12] = {0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6};
// Pitch class of each white key index.
constexpr int kPitchClassOfWhiteIndex[7] = {0, 2, 4, 5, 7, 9, 11};

// Number of white keys among the notes 0 .. note - 1, for note >= 0.
long long whitesBelow(long long note) {
    return (note / 12) * 7 + kWhitesBelowPitchClass[note % 12];
}

// The note of the white key with the given ordinal (0 = note 0, 1 = note 2, ...).
long long noteOfWhiteOrdinal(long long ordinal) {
    return (ordinal / 7) * 12 + kPitchClassOfWhiteIndex[ordinal % 7];
}

bool isBlackKey(long long note) {
    return note >= 0 && kWhiteIndexOfPitchClass[note % 12] < 0;
}

} // namespace

int KeyboardScene::whiteKeyIndex(int note) {
    if (note < 0)
        return -1;
    return kWhiteIndexOfPitchClass[note % 12];
}

float KeyboardScene::backOffset(int whiteIndex) {
    return whiteIndex >= 0 && whiteIndex < 7 ? kBackOffsets[whiteIndex] : 0.0f;
}

float KeyboardScene::backWidth(int whiteIndex) {
    return whiteIndex >= 0 && whiteIndex < 7 ? kBackWidths[whiteIndex] : 0.0f;
}

float KeyboardScene::blackKeyOffset(int note) {
    if (!isBlackKey(note))
        return 0.0f;
    const int below = whiteKeyIndex(note - 1);
    return 0.1f + backOffset(below) + backWidth(below);
}

long long KeyboardScene::whiteKeyCount(int lowest, int highest) {
    const long long first = std::max(lowest, 0);
    const long long last = highest;
    if (last < first)
        return 0;
    return whitesBelow(last + 1) - whitesBelow(first);
}

int KeyboardScene::keyAt(const Geometry& g, double kx, double ky) {
    // Nothing is drawn for an empty or one-note range.
    if (g.lowestNote >= g.highestNote)
        return -1;
    const double tw = g.totalWidth;
    const double th = g.totalHeight;
    if (!(kx >= 0.0 && kx <= tw - 2.0 * kSideMargin))
        return -1;
    if (!(ky >= 0.0 && ky <= th - 2.0 * kEndMargin && ky <= kKeyHeight))
        return -1;

    const long long slot = static_cast<long long>(std::floor(kx / kWhiteKeyPitch));
    const long long whiteNote = noteOfWhiteOrdinal(whitesBelow(std::max(g.lowestNote, 0)) + slot);
    if (whiteNote > g.highestNote)
        return -1;
    const double rx = kx - static_cast<double>(slot) * kWhiteKeyPitch;

    long long result = -1;
    if (ky < kWhiteFrontHeight) {
        if (rx <= kWhiteKeyWidth)
            result = whiteNote;
    } else {
        const int index = whiteKeyIndex(static_cast<int>(whiteNote));
        const double backLeft = whiteNote == g.lowestNote ? 0.0 : backOffset(index);
        const double backRight =
            whiteNote == g.highestNote ? 1.0 : backOffset(index) + backWidth(index);
        if (rx >= backLeft && rx <= backRight) {
            result = whiteNote;
        } else if (ky >= kBlackKeyBottom) {
            // Beside the back part: the black key to the left or right, if displayed.
            const long long black = rx < backLeft ? whiteNote - 1 : whiteNote + 1;
            if (isBlackKey(black) && black >= g.lowestNote && black <= g.highestNote) {
                double left = blackKeyOffset(static_cast<int>(black));
                if (black < whiteNote)
                    left -= kWhiteKeyPitch;
                if (rx >= left && rx <= left + kBlackKeyWidth)
                    result = black;
            }
        }
    }
    return result >= 0 && result < kNumNotes ? static_cast<int>(result) : -1;
}
