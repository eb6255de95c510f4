#pragma once

#include "keyboard/DisplayCanvas.h"
#include "keyboard/KeyClickListener.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/KeyboardDisplayPainter.h"
#include "keyboard/KeyboardScene.h"
#include "keyboard/OpenGLDisplayBase.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

// The keyboard scene: which keys sound a MIDI note, where fingers touch each
// key and how large each contact is, and how keys are divided. Its data is
// written by the sensor thread, the MIDI input thread, the mapping scheduler
// thread and the message thread, and read by the canvas's render thread.
//
// The scene's geometry, its drawn-state types and the key layout are
// KeyboardScene's; the names below forward to it.
//
// Locking: the touch records, the displayed range (with the scene size) and the
// pixel size are guarded by one re-entrant lock; so are the key division
// entries and their recomputation, because two threads edit them. Everything
// else (MIDI flags, per-key divisions, key positions, sensor marks, the
// highlighted key, the canvas pointer) is a relaxed atomic read without lock.
// The lock is never held while calling out of this class.
class KeyboardDisplay : public OpenGLDisplayBase {
public:
    static constexpr int kNumNotes = KeyboardScene::kNumNotes;
    using TouchRecord = KeyboardScene::TouchRecord;
    using Geometry = KeyboardScene::Geometry;
    using Scene = KeyboardScene::Scene;

    KeyboardDisplay();
    ~KeyboardDisplay() override;

    KeyboardDisplay(const KeyboardDisplay&) = delete;
    KeyboardDisplay& operator=(const KeyboardDisplay&) = delete;

    // ---- OpenGLDisplayBase ----
    // Message thread (the canvas, when it is created and before it is destroyed).
    // Returns once no other thread can still be asking the previous canvas
    // for a repaint, so that the canvas may go right after it unregistered.
    void setCanvas(DisplayCanvas* canvas) override;
    // Message thread (the canvas, on resize). Stores the pixel size under lock.
    void setDisplaySize(float width, float height) override;
    // The canvas's render thread: snapshots the scene into the display's own
    // frame copy and has the installed painter draw it (no allocation); does
    // nothing without a painter.
    void render() override;

    // Message thread, while no canvas renders this display (before the canvas
    // is created and after it is gone). Not owned; nullptr removes it.
    void setPainter(KeyboardDisplayPainter* painter);

    // Message thread. Press and drag highlight the key under the pointer
    // (-1 when none); release clicks the highlighted key and clears it.
    void mouseDown(float x, float y) override;
    void mouseDragged(float x, float y) override;
    void mouseUp(float x, float y) override;
    // Message thread. A right press right-clicks the key under the pointer; the
    // right drag and release do nothing.
    void rightMouseDown(float x, float y) override;
    void rightMouseDragged(float x, float y) override;
    void rightMouseUp(float x, float y) override;

    // Hooks for a click on a key (message thread). They tell the key click
    // listeners, in the order they were added.
    virtual void keyClicked(int note);
    virtual void keyRightClicked(int note);

    // Message thread. Adding a listener twice adds it once; removing one that
    // is not there does nothing. A listener may add or remove listeners,
    // itself included, while it is told of a click: one removed is not told
    // again, one added is told from the next click on. Not owned.
    void addKeyClickListener(KeyClickListener* listener);
    void removeKeyClickListener(KeyClickListener* listener);

    // ---- Writers ----
    // Asks the canvas, if any, to render again; never blocks. Any thread (the
    // sensor device calls it after changing the sensor marks).
    void repaint();

    // Message thread, the OSC server thread (control commands) and the sensor
    // I/O thread, through the keyboard hub's display range. A negative highest
    // is ignored. Resets the key positions of the notes in the range and, when
    // the range holds a white key, recomputes the scene size.
    void setKeyboardRange(int lowest, int highest);

    // MIDI input thread (the keys, on note on and off). Notes outside 0-127 are ignored.
    void setMidiActiveForKey(int note, bool active);

    // Sensor I/O thread and OSC server thread (emulated touches), from the keys.
    // Ignored for a note outside the displayed range.
    void setTouchForKey(int note, const KeyTouchFrame& frame);
    // Sensor I/O thread and OSC server thread, from the keys. Notes outside 0-127 are ignored.
    void clearTouchForKey(int note);
    // Message thread, OSC server thread and the sensor device when it starts or
    // stops scanning.
    void clearAllTouches();

    // Mapping scheduler thread and message thread (the key division mapping).
    // Stores the entry for owner, replacing a previous one; owner is only a key
    // and is never dereferenced.
    void setKeyDivisions(void* owner, int lowNote, int highNote, int divisions);
    // Mapping scheduler thread and message thread. Removes owner's entry if present.
    void removeKeyDivisions(void* owner);

    // Sensor I/O thread (analog frames) and whichever thread feeds a key its
    // positions. Notes outside 0-127 are ignored.
    void setAnalogValueForKey(int note, float value);
    // Sensor device (I/O or message thread). Notes outside 0-127 are ignored.
    void clearKeyPositionValid(int note);
    // Sensor device (I/O or message thread). Zeroes every position and clears its validity.
    void clearAllKeyPositions();

    // Sensor device, when it starts or stops scanning (message thread or OSC
    // server thread). These do not repaint; the device asks for that itself.
    void setSensorMarksEnabled(bool enabled);
    void setSensorMark(int note, bool marked);
    void clearSensorMarks();

    // ---- Readers (any thread) ----
    DisplayCanvas* canvas() const;
    int lowestNote() const;
    int highestNote() const;
    float totalWidth() const;
    float totalHeight() const;
    Geometry geometry() const;
    float pixelWidth() const;
    float pixelHeight() const;
    int highlightedKey() const;

    bool isMidiActive(int note) const;
    // A copy of the note's record; an inactive record for notes outside 0-127.
    TouchRecord touchForKey(int note) const;
    // Render thread: copies all 128 records under the lock in one go.
    void copyTouches(TouchRecord (&out)[kNumNotes]) const;
    // Render thread: the whole drawn state, as Scene describes; allocates nothing.
    void snapshot(Scene& out) const;
    // 1 (undivided) for notes outside 0-127.
    int divisionsForKey(int note) const;
    float keyPosition(int note) const;
    bool isKeyPositionValid(int note) const;
    bool sensorMarksEnabled() const;
    bool sensorMark(int note) const;

    // Message thread. The note under the pixel position (px, py), measured from
    // the canvas's top-left corner, or -1 when the position is in the margins,
    // between keys, outside the displayed keys or the note is outside 0-127.
    int keyForLocation(float px, float py) const;

    // ---- Key geometry (see KeyboardScene) ----
    static int whiteKeyIndex(int note) { return KeyboardScene::whiteKeyIndex(note); }
    static float backOffset(int whiteIndex) { return KeyboardScene::backOffset(whiteIndex); }
    static float backWidth(int whiteIndex) { return KeyboardScene::backWidth(whiteIndex); }
    static float blackKeyOffset(int note) { return KeyboardScene::blackKeyOffset(note); }
    static long long whiteKeyCount(int lowest, int highest) {
        return KeyboardScene::whiteKeyCount(lowest, highest);
    }

    static constexpr float kWhiteKeyPitch = KeyboardScene::kWhiteKeyPitch;
    static constexpr float kWhiteKeyWidth = KeyboardScene::kWhiteKeyWidth;
    static constexpr float kWhiteFrontHeight = KeyboardScene::kWhiteFrontHeight;
    static constexpr float kKeyHeight = KeyboardScene::kKeyHeight;
    static constexpr float kBlackKeyWidth = KeyboardScene::kBlackKeyWidth;
    static constexpr float kBlackKeyBottom = KeyboardScene::kBlackKeyBottom;
    static constexpr float kSideMargin = KeyboardScene::kSideMargin;
    static constexpr float kEndMargin = KeyboardScene::kEndMargin;

private:
    struct DivisionEntry {
        int lowNote;
        int highNote;
        int divisions;
    };

    static bool isValidNote(int note) { return KeyboardScene::isValidNote(note); }
    void recomputeDivisionsLocked();
    void tellKeyClickListeners(void (KeyClickListener::*hook)(int), int note);

    std::atomic<DisplayCanvas*> canvas_{nullptr};
    // Threads inside repaint(), so that setCanvas can wait for them to leave
    // a canvas that is about to go.
    std::atomic<int> repaintCallers_{0};
    std::atomic<KeyboardDisplayPainter*> painter_{nullptr};
    // The frame's copy of the scene that render() hands the painter; written
    // and read on the render thread only.
    Scene renderScene_;
    // Message thread only.
    std::vector<KeyClickListener*> keyClickListeners_;

    juce::CriticalSection lock_;
    // Guarded by lock_.
    int lowestNote_ = 0;
    int highestNote_ = 0;
    float totalWidth_ = 1.0f;
    float totalHeight_ = 1.0f;
    float pixelWidth_ = 1.0f;
    float pixelHeight_ = 1.0f;
    TouchRecord touches_[kNumNotes];
    std::map<void*, DivisionEntry> keyDivisions_;

    // Read and written without lock.
    std::atomic<int> highlightedKey_{-1};
    std::atomic<bool> midiActive_[kNumNotes];
    std::atomic<int> divisionsPerKey_[kNumNotes];
    std::atomic<float> keyPositions_[kNumNotes];
    std::atomic<bool> keyPositionValid_[kNumNotes];
    std::atomic<bool> sensorMarksEnabled_{false};
    std::atomic<bool> sensorMarks_[kNumNotes];
};
