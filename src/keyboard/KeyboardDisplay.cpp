/*
 * Holds what is currently shown on a picture of the keyboard and passes it from the threads that
 * change it to the one that draws it. Writers store a value and, except for the sensor marks, call
 * repaint(), which only asks the canvas for a new frame; render() later copies the state into a
 * scene and hands that to the painter. The key range, sizes, touches and division entries share
 * lock_, while the per-key flags and values are atomics read without it. Mouse positions are
 * turned into notes by keyForLocation() and reach the registered listeners as clicks.
 */
#include "keyboard/KeyboardDisplay.h"

#include <algorithm>
#include <cmath>
#include <thread>

// Before C++20 a default-constructed atomic holds no defined value, so each element is given one
// here. A key starts with one division and no valid position.
KeyboardDisplay::KeyboardDisplay() {
    for (int n = 0; n < kNumNotes; ++n) {
        midiActive_[n].store(false, std::memory_order_relaxed);
        divisionsPerKey_[n].store(1, std::memory_order_relaxed);
        keyPositions_[n].store(0.0f, std::memory_order_relaxed);
        keyPositionValid_[n].store(false, std::memory_order_relaxed);
        sensorMarks_[n].store(false, std::memory_order_relaxed);
    }
}

KeyboardDisplay::~KeyboardDisplay() = default;

// ---- OpenGLDisplayBase ----

void KeyboardDisplay::setCanvas(DisplayCanvas* canvas) {
    // The store here and the counter and load in repaint() use the default sequentially consistent
    // order, and the wait depends on it: with weaker ordering each side could miss the other's
    // write. Do not call this from inside requestRepaint(), as the wait would then include its own
    // caller and not end.
    canvas_.store(canvas);
    // A caller that entered repaint() before the store may still hold the old
    // canvas; one that enters after it sees the new one. Requests never block,
    // so this wait is short.
    while (repaintCallers_.load() != 0)
        std::this_thread::yield();
}

void KeyboardDisplay::setDisplaySize(float width, float height) {
    {
        const juce::ScopedLock sl(lock_);
        pixelWidth_ = width;
        pixelHeight_ = height;
    }
    // The lock is released first, here and in the other writers, so the canvas is not called while
    // lock_ is held.
    repaint();
}

// Draws nothing until a painter is set. The painter works on a copy, so writers are not held up
// while it paints. The copy is a member reused for each frame, so two renders must not overlap.
void KeyboardDisplay::render() {
    if (KeyboardDisplayPainter* painter = painter_.load(std::memory_order_acquire)) {
        snapshot(renderScene_);
        painter->paint(renderScene_);
    }
}

// Unlike setCanvas(), this does not wait: a render already under way may still use the previous
// painter, which has to outlive it.
void KeyboardDisplay::setPainter(KeyboardDisplayPainter* painter) {
    painter_.store(painter, std::memory_order_release);
}

void KeyboardDisplay::mouseDown(float x, float y) {
    highlightedKey_.store(keyForLocation(x, y), std::memory_order_relaxed);
    repaint();
}

// The highlight follows the pointer, so a drag changes which key the release will click.
void KeyboardDisplay::mouseDragged(float x, float y) {
    highlightedKey_.store(keyForLocation(x, y), std::memory_order_relaxed);
    repaint();
}

// The release position is ignored; the key last highlighted counts, and -1 means there was none.
// Listeners are told before the highlight is cleared, so highlightedKey() still names the key
// during the call.
void KeyboardDisplay::mouseUp(float, float) {
    const int key = highlightedKey_.load(std::memory_order_relaxed);
    if (key != -1)
        keyClicked(key);
    highlightedKey_.store(-1, std::memory_order_relaxed);
    repaint();
}

// A right press reports at once and leaves the highlight alone.
void KeyboardDisplay::rightMouseDown(float x, float y) {
    const int key = keyForLocation(x, y);
    if (key != -1)
        keyRightClicked(key);
}

void KeyboardDisplay::rightMouseDragged(float, float) {}

void KeyboardDisplay::rightMouseUp(float, float) {}

void KeyboardDisplay::keyClicked(int note) {
    tellKeyClickListeners(&KeyClickListener::keyClicked, note);
}

void KeyboardDisplay::keyRightClicked(int note) {
    tellKeyClickListeners(&KeyClickListener::keyRightClicked, note);
}

// Null and duplicates are ignored, so a listener is told once per click and a single removal is
// enough.
void KeyboardDisplay::addKeyClickListener(KeyClickListener* listener) {
    if (listener != nullptr && std::find(keyClickListeners_.begin(), keyClickListeners_.end(),
                                         listener) == keyClickListeners_.end())
        keyClickListeners_.push_back(listener);
}

void KeyboardDisplay::removeKeyClickListener(KeyClickListener* listener) {
    keyClickListeners_.erase(
        std::remove(keyClickListeners_.begin(), keyClickListeners_.end(), listener),
        keyClickListeners_.end());
}

void KeyboardDisplay::tellKeyClickListeners(void (KeyClickListener::*hook)(int), int note) {
    // The listeners may change the list while they are told: walk a copy, and
    // skip any that has been removed in the meantime (it may be gone).
    const std::vector<KeyClickListener*> listeners = keyClickListeners_;
    // A listener added during the walk is first told of the next click. The lookup compares
    // pointers only, so a removed listener is not dereferenced.
    for (KeyClickListener* listener : listeners) {
        if (std::find(keyClickListeners_.begin(), keyClickListeners_.end(), listener) !=
            keyClickListeners_.end())
            (listener->*hook)(note);
    }
}

// ---- Writers ----

void KeyboardDisplay::repaint() {
    // The count must rise before the canvas is read and fall after the request is made;
    // setCanvas() relies on it to know that no caller still holds the old canvas.
    repaintCallers_.fetch_add(1);
    if (DisplayCanvas* c = canvas_.load())
        c->requestRepaint();
    repaintCallers_.fetch_sub(1);
}

// A negative upper note is ignored. Otherwise the range is stored as given, even beyond the notes
// that exist, and only the array accesses are clamped.
void KeyboardDisplay::setKeyboardRange(int lowest, int highest) {
    if (highest < 0)
        return;
    {
        const juce::ScopedLock sl(lock_);
        lowestNote_ = lowest;
        highestNote_ = highest;
        if (lowest <= highest) {
            const int first = std::max(lowest, 0);
            const int last = std::min(highest, kNumNotes - 1);
            for (int n = first; n <= last; ++n) {
                keyPositions_[n].store(0.0f, std::memory_order_relaxed);
                keyPositionValid_[n].store(false, std::memory_order_relaxed);
            }
            // Counted in closed form so that an absurd range cannot stall the caller.
            const long long whiteKeys = whiteKeyCount(lowest, highest);
            // A range without a white key, such as 61 to 61, keeps the previous size. For 21 to
            // 108 the 52 white keys give 57.2 - 0.1 + 0.8 = 57.9 units.
            if (whiteKeys > 0) {
                totalWidth_ = static_cast<float>(static_cast<double>(whiteKeys) * 1.1 - 0.1 + 0.8);
                totalHeight_ = 8.0f;
            }
        }
    }
    repaint();
}

void KeyboardDisplay::setMidiActiveForKey(int note, bool active) {
    if (!isValidNote(note))
        return;
    midiActive_[note].store(active, std::memory_order_relaxed);
    repaint();
}

void KeyboardDisplay::setTouchForKey(int note, const KeyTouchFrame& frame) {
    {
        const juce::ScopedLock sl(lock_);
        // Tested under the lock because the range may change at any moment. The array bound is
        // checked as well, since the stored range can exceed it.
        if (note < lowestNote_ || note > highestNote_ || !isValidNote(note))
            return;
        TouchRecord& record = touches_[note];
        record.active = true;
        record.locH = frame.locH;
        // All three slots are copied whatever the frame's count, which is not kept. Slots that
        // KeyTouchFrame leaves unfilled hold position -1 and size 0.
        for (int i = 0; i < 3; ++i) {
            record.locs[i] = frame.locs[i];
            record.sizes[i] = frame.sizes[i];
        }
    }
    repaint();
}

void KeyboardDisplay::clearTouchForKey(int note) {
    if (!isValidNote(note))
        return;
    {
        const juce::ScopedLock sl(lock_);
        // Only the flag is dropped; the old positions stay in the record, so readers must look at
        // active first.
        touches_[note].active = false;
    }
    repaint();
}

void KeyboardDisplay::clearAllTouches() {
    {
        const juce::ScopedLock sl(lock_);
        for (TouchRecord& record : touches_)
            record.active = false;
    }
    repaint();
}

// Each owner has one entry, and a second call replaces it.
void KeyboardDisplay::setKeyDivisions(void* owner, int lowNote, int highNote, int divisions) {
    {
        const juce::ScopedLock sl(lock_);
        keyDivisions_[owner] = DivisionEntry{lowNote, highNote, divisions};
        recomputeDivisionsLocked();
    }
    repaint();
}

void KeyboardDisplay::removeKeyDivisions(void* owner) {
    {
        const juce::ScopedLock sl(lock_);
        // The largest value wins on a key, so removal needs a full recount from the remaining
        // entries. With 4 divisions on 60 to 72 and 2 on 66 to 80, note 70 shows 4, and 2 once the
        // first owner is gone.
        keyDivisions_.erase(owner);
        recomputeDivisionsLocked();
    }
    repaint();
}

// The caller must hold lock_, which guards the entries. Counting starts at 1, so an entry with
// fewer divisions has no effect.
void KeyboardDisplay::recomputeDivisionsLocked() {
    // Computed aside and then published, so that a reader never sees a key
    // fall back to 1 while the entries are being applied.
    int computed[kNumNotes];
    std::fill(std::begin(computed), std::end(computed), 1);
    for (const auto& item : keyDivisions_) {
        const DivisionEntry& entry = item.second;
        const int first = std::max(entry.lowNote, 0);
        const int last = std::min(entry.highNote, kNumNotes - 1);
        for (int n = first; n <= last; ++n)
            computed[n] = std::max(computed[n], entry.divisions);
    }
    for (int n = 0; n < kNumNotes; ++n)
        divisionsPerKey_[n].store(computed[n], std::memory_order_relaxed);
}

void KeyboardDisplay::setAnalogValueForKey(int note, float value) {
    if (!isValidNote(note))
        return;
    keyPositions_[note].store(value, std::memory_order_relaxed);
    keyPositionValid_[note].store(true, std::memory_order_relaxed);
    repaint();
}

// The last value remains stored, so keyPosition() means something only together with
// isKeyPositionValid().
void KeyboardDisplay::clearKeyPositionValid(int note) {
    if (!isValidNote(note))
        return;
    keyPositionValid_[note].store(false, std::memory_order_relaxed);
    repaint();
}

void KeyboardDisplay::clearAllKeyPositions() {
    for (int n = 0; n < kNumNotes; ++n) {
        keyPositions_[n].store(0.0f, std::memory_order_relaxed);
        keyPositionValid_[n].store(false, std::memory_order_relaxed);
    }
    repaint();
}

// The three sensor mark setters store flags without asking for a repaint; a new frame comes only
// when something else requests one.
void KeyboardDisplay::setSensorMarksEnabled(bool enabled) {
    sensorMarksEnabled_.store(enabled, std::memory_order_relaxed);
}

void KeyboardDisplay::setSensorMark(int note, bool marked) {
    if (!isValidNote(note))
        return;
    sensorMarks_[note].store(marked, std::memory_order_relaxed);
}

void KeyboardDisplay::clearSensorMarks() {
    for (std::atomic<bool>& mark : sensorMarks_)
        mark.store(false, std::memory_order_relaxed);
}

// ---- Readers ----

DisplayCanvas* KeyboardDisplay::canvas() const {
    return canvas_.load(std::memory_order_acquire);
}

int KeyboardDisplay::lowestNote() const {
    const juce::ScopedLock sl(lock_);
    return lowestNote_;
}

int KeyboardDisplay::highestNote() const {
    const juce::ScopedLock sl(lock_);
    return highestNote_;
}

float KeyboardDisplay::totalWidth() const {
    const juce::ScopedLock sl(lock_);
    return totalWidth_;
}

float KeyboardDisplay::totalHeight() const {
    const juce::ScopedLock sl(lock_);
    return totalHeight_;
}

// Taken under one lock so that the four values belong together; calling the single getters in turn
// could mix two ranges.
KeyboardDisplay::Geometry KeyboardDisplay::geometry() const {
    const juce::ScopedLock sl(lock_);
    return Geometry{lowestNote_, highestNote_, totalWidth_, totalHeight_};
}

float KeyboardDisplay::pixelWidth() const {
    const juce::ScopedLock sl(lock_);
    return pixelWidth_;
}

float KeyboardDisplay::pixelHeight() const {
    const juce::ScopedLock sl(lock_);
    return pixelHeight_;
}

int KeyboardDisplay::highlightedKey() const {
    return highlightedKey_.load(std::memory_order_relaxed);
}

bool KeyboardDisplay::isMidiActive(int note) const {
    return isValidNote(note) && midiActive_[note].load(std::memory_order_relaxed);
}

KeyboardDisplay::TouchRecord KeyboardDisplay::touchForKey(int note) const {
    if (!isValidNote(note))
        return TouchRecord{};
    const juce::ScopedLock sl(lock_);
    return touches_[note];
}

void KeyboardDisplay::copyTouches(TouchRecord (&out)[kNumNotes]) const {
    const juce::ScopedLock sl(lock_);
    std::copy(std::begin(touches_), std::end(touches_), std::begin(out));
}

// Geometry and touches are copied under one lock and agree with each other. The MIDI flags and
// divisions are read afterwards and may already be newer than the touches.
void KeyboardDisplay::snapshot(Scene& out) const {
    {
        const juce::ScopedLock sl(lock_);
        out.geometry = Geometry{lowestNote_, highestNote_, totalWidth_, totalHeight_};
        std::copy(std::begin(touches_), std::end(touches_), std::begin(out.touches));
    }
    for (int n = 0; n < kNumNotes; ++n) {
        out.midiActive[n] = midiActive_[n].load(std::memory_order_relaxed);
        out.divisions[n] = divisionsPerKey_[n].load(std::memory_order_relaxed);
    }
}

int KeyboardDisplay::divisionsForKey(int note) const {
    return isValidNote(note) ? divisionsPerKey_[note].load(std::memory_order_relaxed) : 1;
}

float KeyboardDisplay::keyPosition(int note) const {
    return isValidNote(note) ? keyPositions_[note].load(std::memory_order_relaxed) : 0.0f;
}

bool KeyboardDisplay::isKeyPositionValid(int note) const {
    return isValidNote(note) && keyPositionValid_[note].load(std::memory_order_relaxed);
}

bool KeyboardDisplay::sensorMarksEnabled() const {
    return sensorMarksEnabled_.load(std::memory_order_relaxed);
}

bool KeyboardDisplay::sensorMark(int note) const {
    return isValidNote(note) && sensorMarks_[note].load(std::memory_order_relaxed);
}

// Copies the sizes under the lock and calculates outside it.
int KeyboardDisplay::keyForLocation(float px, float py) const {
    Geometry g;
    float pw, ph;
    {
        const juce::ScopedLock sl(lock_);
        g = Geometry{lowestNote_, highestNote_, totalWidth_, totalHeight_};
        pw = pixelWidth_;
        ph = pixelHeight_;
    }
    // Written as a negated comparison so that NaN is rejected too. Before a display size is known,
    // no position hits a key.
    if (!(pw > 0.0f) || !(ph > 0.0f) || !std::isfinite(pw) || !std::isfinite(ph))
        return -1;

    const double tw = g.totalWidth;
    const double th = g.totalHeight;
    // Scales pixels to scene units centred on the middle. With a width of 57.9 units over 579
    // pixels, pixel 100 becomes 10 - 28.95 = -18.95; adding half the width below gives 10 units
    // from the left edge. Vertically, with a height of 8, the top pixel row ends up at 8 and the
    // bottom edge at 0 before the margin is taken off.
    const double x = static_cast<double>(px) / pw * tw - tw / 2.0;
    const double y = static_cast<double>(py) / ph * th - th / 2.0;

    // Key coordinates: origin at the front-left corner of the lowest key, y up
    // (pixels count downwards, the scene upwards with the fronts at the bottom).
    return KeyboardScene::keyAt(g, x + tw / 2.0 - kSideMargin, th / 2.0 - y - kEndMargin);
}
