#include "device/SonatileOscEmulator.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscUdpReceiver.h"

#include <cmath>
#include <cstring>

namespace {

constexpr char kNotePath[] = "/emulation0/note";
// Leaves out the terminating zero, so the comparison in handleMessage() is a prefix match and
// parsing resumes right after "note".
constexpr std::size_t kNotePathLength = sizeof(kNotePath) - 1;

// On a white key a first touch beyond this point along the key is on the
// narrow part, where the horizontal position means nothing.
constexpr double kWhiteKeyNarrowStart = 13.0 / 38.0;

// Larger numbers cannot name a key; parsing stops growing there.
constexpr long kNumberLimit = 100000;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads an unsigned decimal number at *p and advances past it; false when no
// digit is there (a sign is not accepted).
bool readNumber(const char*& p, long& value) {
    if (!isDigit(*p))
        return false;
    value = 0;
    // Digits past the limit are consumed but ignored, so the value never exceeds 999999 and the
    // later casts to int are lossless. For example, "12345678" gives 123456 with p after the 8.
    for (; isDigit(*p); ++p)
        if (value < kNumberLimit)
            value = value * 10 + (*p - '0');
    return true;
}

// Expects a non-negative note, since % keeps the sign. Note 61 gives 1 and is black; note 60 gives
// 0 and is white.
bool isBlackKey(int note) {
    switch (note % 12) {
    case 1:
    case 3:
    case 6:
    case 8:
    case 10:
        return true;
    default:
        return false;
    }
}

// Looks at the first argument only, as int32 or float; a missing argument or another type counts
// as not zero.
bool isZeroArgument(const char* types, int numValues, lo_arg** values) {
    if (numValues < 1 || types == nullptr)
        return false;
    if (types[0] == 'i')
        return oscArgInt32(values[0]) == 0;
    if (types[0] == 'f')
        return oscArgFloat32(values[0]) == 0.0f;
    return false;
}

} // namespace

SonatileOscEmulator::SonatileOscEmulator(PianoKeyboard& keyboard, OscUdpReceiver& receiver)
    : keyboard_(keyboard) {
    // Every frame needs its key colour and empty finger slots before subscribing, because messages
    // may arrive from then on.
    for (int note = 0; note < kNotes; ++note)
        clearFrame(note);
    setDispatcher(&receiver);
    subscribe("/emulation0*");
}

SonatileOscEmulator::~SonatileOscEmulator() {
    unsubscribeAll();
}

void SonatileOscEmulator::setLowestMidiNote(int note) {
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    if (lowestMidiNote_.exchange(note, std::memory_order_relaxed) == note)
        return;
    for (int touched = 0; touched < kNotes; ++touched)
        if (frames_[static_cast<std::size_t>(touched)].count > 0)
            endTouch(touched);
}

bool SonatileOscEmulator::noteFor(long offset, int& note) const {
    const long n = offset + lowestMidiNote();
    if (n < 0 || n >= kNotes)
        return false;
    note = static_cast<int>(n);
    return true;
}

void SonatileOscEmulator::endTouch(int note) {
    clearFrame(note);
    if (PianoKey* key = keyboard_.key(note))
        key->touchOff(keyboard_.currentTimestamp());
}

// Returns a copy taken under the key data scope, so the caller never sees a half-edited frame. A
// note out of range gives a default frame.
KeyTouchFrame SonatileOscEmulator::frame(int note) const {
    if (note < 0 || note >= kNotes)
        return KeyTouchFrame();
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    return frames_[static_cast<std::size_t>(note)];
}

void SonatileOscEmulator::clearFrame(int note) {
    KeyTouchFrame& f = frames_[static_cast<std::size_t>(note)];
    f = KeyTouchFrame();
    f.white = isBlackKey(note) ? 0 : 1;
    // The reset frame starts its touch ids afresh, so an id left in a slot could match a later
    // touch of another finger.
    touchSlots_[static_cast<std::size_t>(note)].fill(-1);
}

bool SonatileOscEmulator::handleMessage(const char* path, const char* types, int numValues,
                                        lo_arg** values, void*) {
    if (path == nullptr || std::strncmp(path, kNotePath, kNotePathLength) != 0)
        return false;
    const char* p = path + kNotePathLength;
    long offset = 0;
    long finger = 0;
    if (!readNumber(p, offset) || *p != '/')
        return false;
    ++p;
    if (!readNumber(p, finger))
        return false;

    if (*p == '\0') {
        if (numValues < 2 || types == nullptr || types[0] != 'f' || types[1] != 'f')
            return false;
        return fingerDown(offset, static_cast<int>(finger), oscArgFloat32(values[0]),
                          oscArgFloat32(values[1]));
    }
    if (*p == '/' || *p == 'z') {
        if (!isZeroArgument(types, numValues, values))
            return false;
        return fingerUp(offset, static_cast<int>(finger));
    }
    return false;
}

// A frame holds one horizontal position, that of its first touch; -1 marks it as unknown. On a
// white key, 0.30 keeps the given value, while 0.40 lies beyond 13/38 (about 0.342) and stores -1.
void SonatileOscEmulator::setHorizontal(KeyTouchFrame& f, float position, float horizontal) {
    f.locH =
        (f.white != 0 && static_cast<double>(position) > kWhiteKeyNarrowStart) ? -1.0f : horizontal;
}

// Needs a free entry, which the callers ensure. A touch at an equal position goes after the
// existing one: 0.3 into {0.2, 0.5} takes slot 1.
void SonatileOscEmulator::insertTouch(KeyTouchFrame& f, int id, float position, float horizontal) {
    int slot = 0;
    while (slot < f.count && f.locs[slot] <= position)
        ++slot;
    // Runs from the top down so that each entry is copied before it is overwritten.
    for (int i = f.count; i > slot; --i) {
        f.ids[i] = f.ids[i - 1];
        f.locs[i] = f.locs[i - 1];
        f.sizes[i] = f.sizes[i - 1];
    }
    f.ids[slot] = id;
    f.locs[slot] = position;
    f.sizes[slot] = 1.0f;
    ++f.count;
    if (slot == 0)
        setHorizontal(f, position, horizontal);
}

void SonatileOscEmulator::updateTouch(KeyTouchFrame& f, int index, float position,
                                      float horizontal) {
    // A move that keeps the order is done in place. With {0.2, 0.5, 0.8}, the middle touch moving
    // to 0.6 stays at index 1; moving to 0.9 it is removed and reinserted at index 2 under the
    // same id.
    const bool afterPrevious = index == 0 || !(position < f.locs[index - 1]);
    const bool beforeNext = index == f.count - 1 || !(position > f.locs[index + 1]);
    if (afterPrevious && beforeNext) {
        f.locs[index] = position;
        if (index == 0)
            setHorizontal(f, position, horizontal);
        return;
    }
    const int id = f.ids[index];
    removeTouch(f, index);
    insertTouch(f, id, position, horizontal);
}

void SonatileOscEmulator::removeTouch(KeyTouchFrame& f, int index) {
    for (int i = index; i < f.count - 1; ++i) {
        f.ids[i] = f.ids[i + 1];
        f.locs[i] = f.locs[i + 1];
        f.sizes[i] = f.sizes[i + 1];
    }
    // The vacated last entry returns to the unused values, id and position -1 and size 0. The
    // index must be that of an existing touch.
    const int last = f.count - 1;
    f.ids[last] = -1;
    f.locs[last] = -1.0f;
    f.sizes[last] = 0.0f;
    --f.count;
}

// Called with the key data scope held. The key gets its own copy, so the stored frame remains the
// basis for the next edit; a note without a key is skipped.
void SonatileOscEmulator::deliverFrame(int note) {
    if (PianoKey* key = keyboard_.key(note)) {
        KeyTouchFrame copy = frames_[static_cast<std::size_t>(note)];
        key->touchInsertFrame(copy, keyboard_.currentTimestamp());
    }
}

bool SonatileOscEmulator::fingerDown(long offset, int finger, float position, float horizontal) {
    // Non-finite values are refused as well: they would break the order of
    // the touches along the key.
    if (finger < 1 || finger > kFingers || !std::isfinite(position) || position < 0.0f ||
        position > 1.0f || !std::isfinite(horizontal) || horizontal > 1.0f)
        return false;

    const PianoKeyboard::KeyDataScope sl(keyboard_);
    int note = 0;
    if (!noteFor(offset, note))
        return false;
    KeyTouchFrame& f = frames_[static_cast<std::size_t>(note)];
    int& slotId = touchSlots_[static_cast<std::size_t>(note)][static_cast<std::size_t>(finger - 1)];

    int index = -1;
    if (slotId != -1)
        for (int i = 0; i < f.count; ++i)
            if (f.ids[i] == slotId)
                index = i;
    if (index >= 0) {
        updateTouch(f, index, position, horizontal);
    } else if (f.count < kFingers) {
        slotId = f.nextId++;
        insertTouch(f, slotId, position, horizontal);
    }
    deliverFrame(note);
    return true;
}

bool SonatileOscEmulator::fingerUp(long offset, int finger) {
    if (finger < 1 || finger > kFingers)
        return false;

    const PianoKeyboard::KeyDataScope sl(keyboard_);
    int note = 0;
    if (!noteFor(offset, note))
        return false;
    KeyTouchFrame& f = frames_[static_cast<std::size_t>(note)];
    int& slotId = touchSlots_[static_cast<std::size_t>(note)][static_cast<std::size_t>(finger - 1)];
    const int id = slotId;
    slotId = -1;
    if (id == -1)
        return false;
    int index = -1;
    for (int i = 0; i < f.count; ++i)
        if (f.ids[i] == id)
            index = i;
    if (index < 0)
        return false;
    removeTouch(f, index);

    if (f.count > 0)
        deliverFrame(note);
    else
        endTouch(note);
    return true;
}
