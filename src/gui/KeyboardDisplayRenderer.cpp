/*
 * Turns one scene snapshot into OpenGL calls: paint() rejects unusable geometry, maps key units to
 * the viewport, then lets drawKeys() and drawTouches() each walk the same notes. Both walks
 * rebuild key positions with a pen that advances only on white keys, so the pen rules in the two
 * must stay identical or circles drift off their keys. Depth test and blending are off, so
 * whatever is drawn later covers what lies beneath. Apart from the frame counter, the only stored
 * state is the circle table filled by the constructor.
 */
#include "gui/KeyboardDisplayRenderer.h"

#include <juce_opengl/juce_opengl.h>

#include <algorithm>
#include <cmath>

using namespace juce::gl;

namespace {

// Where a white key's front ends, as a fraction of the key's whole length
// (2.3 of 6.4 key units): division lines and touch positions below it are on
// the front part.
constexpr float kFrontFraction = 0.34210526f;
// The same boundary as the touch positions use it, and the back's share.
constexpr float kTouchFrontFraction = 0.34210527f;
// The two touch fractions add up to 1, so a back position of 1.0 lands exactly on the key's top
// edge.
constexpr float kTouchBackFraction = 0.65789473f;
constexpr float kBlackKeyHeight = 4.0f;

// The white key's back part, from its left edge: the lowest displayed key's
// starts at 0, the highest displayed key's runs to 1.0.
struct BackPart {
    float left, right;
};

BackPart backPartOf(const KeyboardScene::Geometry& g, int note) {
    const int index = KeyboardScene::whiteKeyIndex(note);
    const float offset = KeyboardScene::backOffset(index);
    const float width = KeyboardScene::backWidth(index);
    BackPart part{offset, offset + width};
    if (note == g.lowestNote)
        part.left = 0.0f;
    if (note == g.highestNote)
        part.right = KeyboardScene::kWhiteKeyWidth;
    return part;
}

void fillRectangle(float left, float bottom, float right, float top) {
    glBegin(GL_QUADS);
    glVertex2f(left, bottom);
    glVertex2f(right, bottom);
    glVertex2f(right, top);
    glVertex2f(left, top);
    glEnd();
}

void horizontalLine(float left, float right, float y) {
    glBegin(GL_LINES);
    glVertex2f(left, y);
    glVertex2f(right, y);
    glEnd();
}

// Needs a note of 0 or more, which keyWalkOf() guarantees. The upper bound is tested here because
// a walk may run past the scene's arrays; such keys are drawn untinted.
bool isMidiActive(const KeyboardScene::Scene& scene, int note) {
    return note < KeyboardScene::kNumNotes && scene.midiActive[note];
}

// Notes beyond the array count as one division, which draws no lines.
int divisionsOf(const KeyboardScene::Scene& scene, int note) {
    return note < KeyboardScene::kNumNotes ? scene.divisions[note] : 1;
}

// The keys walked in a frame: from the lowest displayed note (negative notes
// hold no key) to the highest, at most kMaxKeysDrawn of them.
struct KeyWalk {
    int first, last;
};

// The sum is done in long long because first + 1023 could overflow an int near its maximum. The
// result never exceeds highestNote, so narrowing it back is lossless. A range of 0 to 5000 gives 0
// to 1023; a range ending below note 0 gives last < first, and the loops do not run.
KeyWalk keyWalkOf(const KeyboardScene::Geometry& g) {
    const int first = std::max(g.lowestNote, 0);
    const long long last = std::min<long long>(
        g.highestNote, static_cast<long long>(first) + KeyboardDisplayRenderer::kMaxKeysDrawn - 1);
    return KeyWalk{first, static_cast<int>(last)};
}

} // namespace

KeyboardDisplayRenderer::KeyboardDisplayRenderer() {
    for (int i = 0; i <= kCircleSegments; ++i) {
        // The modulo makes the final angle exactly 0 instead of a rounded 2 pi, so the rim closes
        // on an identical point. Step 18 of 72 gives a quarter turn, about (0, 1).
        const double angle = 2.0 * juce::MathConstants<double>::pi * (i % kCircleSegments) /
                             static_cast<double>(kCircleSegments);
        circleX_[i] = static_cast<float>(std::cos(angle));
        circleY_[i] = static_cast<float>(std::sin(angle));
    }
}

void KeyboardDisplayRenderer::paint(const KeyboardScene::Scene& scene) {
    const KeyboardScene::Geometry& g = scene.geometry;
    // Nothing at all is drawn while the range is empty, not even the clear.
    if (g.lowestNote == g.highestNote)
        return;
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes,
    // before the sizes are used as divisors.
    if (!(g.totalWidth > 0.0f) || !(g.totalHeight > 0.0f) || !std::isfinite(g.totalWidth) ||
        !std::isfinite(g.totalHeight))
        return;

    glDisable(GL_TEXTURE_2D);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glClearColor(0.8f, 0.8f, 0.8f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // A vertex passes through these calls in reverse: margins are added, the scene is centred,
    // then scaled to -1 ... 1. With a totalWidth of 20, x = -kSideMargin becomes 0, then -10, then
    // -1, the left edge of the view.
    const float s = 2.0f / g.totalWidth;
    glScalef(s, 2.0f / g.totalHeight, s);
    glTranslatef(-g.totalWidth / 2.0f, -g.totalHeight / 2.0f, 0.0f);
    glTranslatef(KeyboardScene::kSideMargin, KeyboardScene::kEndMargin, 0.0f);

    // Touches come after all keys, otherwise a neighbouring key could cover part of a circle.
    drawKeys(scene);
    drawTouches(scene);
    glFlush();
    // Relaxed order is enough, as readers of the count infer nothing about other data from it.
    framesDrawn_.fetch_add(1, std::memory_order_relaxed);
}

void KeyboardDisplayRenderer::drawKeys(const KeyboardScene::Scene& scene) const {
    const KeyWalk walk = keyWalkOf(scene.geometry);
    // Left edge of the next white key. After a white key at 0 it stands one pitch further, so the
    // black key that follows subtracts that pitch again.
    float pen = 0.0f;
    for (int note = walk.first; note <= walk.last; ++note) {
        if (KeyboardScene::whiteKeyIndex(note) >= 0) {
            drawWhiteKey(scene, note, pen);
            pen += KeyboardScene::kWhiteKeyPitch;
        } else {
            // Placed from the left edge of the white key just below it.
            drawBlackKey(scene, note,
                         pen - KeyboardScene::kWhiteKeyPitch + KeyboardScene::blackKeyOffset(note));
        }
    }
}

void KeyboardDisplayRenderer::drawWhiteKey(const KeyboardScene::Scene& scene, int note,
                                           float x) const {
    const BackPart back = backPartOf(scene.geometry, note);
    const float front = KeyboardScene::kWhiteFrontHeight;
    const float top = KeyboardScene::kKeyHeight;
    const float width = KeyboardScene::kWhiteKeyWidth;

    if (isMidiActive(scene, note))
        glColor3f(1.0f, 0.8f, 0.8f);
    else
        glColor3f(1.0f, 1.0f, 1.0f);
    fillRectangle(x, 0.0f, x + width, front);
    fillRectangle(x + back.left, front, x + back.right, top);

    // This black also colours the division lines below, which set no colour themselves.
    glColor3f(0.0f, 0.0f, 0.0f);
    glBegin(GL_LINE_LOOP);
    glVertex2f(x, 0.0f);
    glVertex2f(x + width, 0.0f);
    glVertex2f(x + width, front);
    glVertex2f(x + back.right, front);
    glVertex2f(x + back.right, top);
    glVertex2f(x + back.left, top);
    glVertex2f(x + back.left, front);
    glVertex2f(x, front);
    glEnd();

    const int d = divisionsOf(scene, note);
    // One division or fewer draws nothing, so d is never a zero divisor. With d = 4 the fractions
    // are 0.25, 0.5 and 0.75: the first line spans the full front, the other two only the narrower
    // back.
    for (int k = 1; k < d; ++k) {
        const float fraction = static_cast<float>(k) / static_cast<float>(d);
        const float y = fraction * top;
        if (fraction <= kFrontFraction)
            horizontalLine(x, x + width, y);
        else
            horizontalLine(x + back.left, x + back.right, y);
    }
}

void KeyboardDisplayRenderer::drawBlackKey(const KeyboardScene::Scene& scene, int note,
                                           float x) const {
    const float bottom = KeyboardScene::kBlackKeyBottom;
    const float width = KeyboardScene::kBlackKeyWidth;
    if (isMidiActive(scene, note))
        glColor3f(0.7f, 0.0f, 0.0f);
    else
        glColor3f(0.0f, 0.0f, 0.0f);
    fillRectangle(x, bottom, x + width, bottom + kBlackKeyHeight);

    const int d = divisionsOf(scene, note);
    if (d > 1) {
        glColor3f(1.0f, 1.0f, 1.0f);
        for (int k = 1; k < d; ++k)
            horizontalLine(x, x + width,
                           bottom +
                               static_cast<float>(k) * kBlackKeyHeight / static_cast<float>(d));
    }
}

void KeyboardDisplayRenderer::drawTouches(const KeyboardScene::Scene& scene) const {
    const KeyWalk walk = keyWalkOf(scene.geometry);
    float pen = 0.0f;
    for (int note = walk.first; note <= walk.last; ++note) {
        const int whiteIndex = KeyboardScene::whiteKeyIndex(note);
        const float x = whiteIndex >= 0 ? pen
                                        : pen - KeyboardScene::kWhiteKeyPitch +
                                              KeyboardScene::blackKeyOffset(note);
        // The pen moves before the skip below; untouched white keys must still take up their
        // width.
        if (whiteIndex >= 0)
            pen += KeyboardScene::kWhiteKeyPitch;
        if (note >= KeyboardScene::kNumNotes || !scene.touches[note].active)
            continue;

        const KeyboardScene::TouchRecord& touch = scene.touches[note];
        if (whiteIndex >= 0)
            glColor3f(1.0f, 0.0f, 1.0f);
        else
            glColor3f(0.0f, 1.0f, 0.0f);
        for (int i = 0; i < 3; ++i) {
            const float position = touch.locs[i];
            // Negative marks an unused slot; the negated test skips NaN too.
            if (!(position >= 0.0f))
                continue;
            // The added 0.1 keeps a touch of size 0 visible; size 1 gives a radius of 0.6.
            const float radius = touch.sizes[i] * 0.5f + 0.1f;
            if (whiteIndex >= 0) {
                // The horizontal position, not the lengthwise one, decides between front and back
                // placement. It is added in key units here, whereas on black keys it is a fraction
                // of the width.
                if (touch.locH >= 0.0f) {
                    drawCircle(x + touch.locH,
                               position / kTouchFrontFraction * KeyboardScene::kWhiteFrontHeight,
                               radius);
                } else {
                    const float offset = KeyboardScene::backOffset(whiteIndex);
                    const float width = KeyboardScene::backWidth(whiteIndex);
                    // Position 0.342 maps to the top of the front part and 1.0 to the key's top;
                    // about 0.671 falls halfway up the back.
                    drawCircle(
                        x + offset + width / 2.0f,
                        KeyboardScene::kWhiteFrontHeight +
                            (position - kTouchFrontFraction) / kTouchBackFraction *
                                (KeyboardScene::kKeyHeight - KeyboardScene::kWhiteFrontHeight),
                        radius);
                }
            } else {
                // Without a horizontal position the touch is on the key's centre line.
                const float h = touch.locH >= 0.0f ? touch.locH : 0.5f;
                drawCircle(x + h * KeyboardScene::kBlackKeyWidth,
                           KeyboardScene::kBlackKeyBottom + position * kBlackKeyHeight, radius);
            }
        }
    }
}

void KeyboardDisplayRenderer::drawCircle(float x, float y, float radius) const {
    // One infinite or NaN value drops just this circle, and the rest of the frame goes on.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius))
        return;
    glBegin(GL_TRIANGLE_FAN);
    glVertex2f(x, y);
    for (int i = 0; i <= kCircleSegments; ++i)
        glVertex2f(x + radius * circleX_[i], y + radius * circleY_[i]);
    glEnd();
}
