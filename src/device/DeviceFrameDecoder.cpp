/*
 * Turns frame bodies from a touch keyboard into touches on PianoKey objects, analog values on the
 * display, log records and OSC messages. applyStatus() stores the versions, record lengths,
 * divisors and octave count by which later frames are read, so it belongs before them.
 * frameReceived() picks a decoder by the first byte of the body, and centroid frames pass record
 * by record through decodeKeyRecord(). A lowest note changed during scanning is held back until
 * the end of a centroid frame. The timestamp of the latest centroid frame is kept, since touches
 * released outside a record need a time too.
 */
#include "device/DeviceFrameDecoder.h"

#include "core/LogSink.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"

#include <lo/lo.h>

#include <cstdio>
#include <cstring>

namespace {

// The first two are values of the first byte of a key record. The last is a 12-bit position with
// all bits set, which marks a slot without a touch.
constexpr std::uint8_t kNotReady = 0x88;
constexpr std::uint8_t kNoTouch = 0xFF;
constexpr int kEmptySlot = 0xFFF;

const char* const kKeyNames[DeviceFrameDecoder::kKeysPerBoard] = {
    "C ", "C#", "D ", "D#", "E ", "F ", "F#", "G ", "G#", "A ", "A#", "B ", "c "};

// Each byte in lower-case hexadecimal without leading zeros, separated by
// single spaces.
std::string hexText(const std::uint8_t* data, int length) {
    std::string text;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char byte[4];
    for (int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%x" : " %x", static_cast<unsigned int>(data[i]));
        text += byte;
    }
    return text;
}

// The bytes are widened to unsigned before shifting, because a top byte of 0x80 or more shifted by
// 24 as an int would run into the sign bit.
std::uint32_t readUint32LittleEndian(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void sendBlob(PianoKeyboard& keyboard, const std::uint8_t* data, int length) {
    lo_blob blob = lo_blob_new(length, data);
    if (blob == nullptr)
        return;
    // The blob belongs to this function, so it is released only after the message has been sent.
    keyboard.sendMessage("/sonatiles/rawbytes", "b", blob);
    lo_blob_free(blob);
}

} // namespace

DeviceFrameDecoder::DeviceFrameDecoder(PianoKeyboard& keyboard)
    : keyboard_(keyboard), frameClock_(keyboard.currentTimestamp()) {}

DeviceFrameDecoder::~DeviceFrameDecoder() {
    closeLogFiles();
}

int DeviceFrameDecoder::midiNoteForKey(int lowest, int offset, int octave, int key) {
    // With an offset the 13 keys still cover consecutive notes, but start at key number offset and
    // wrap round. For lowest 24, octave 1 and offset 5 the base is 36: keys 5 to 11 give 41 to 47,
    // keys 0 to 4 give 48 to 52, and key 12 gives 53. Key 12 must be tested first, as it continues
    // after the wrapped keys.
    const int base = lowest + 12 * octave;
    if (offset == 0)
        return base + key;
    if (key == 12)
        return base + 12 + offset;
    if (key < offset)
        return base + key + 12;
    return base + key;
}

bool DeviceFrameDecoder::isWhiteKey(int key) {
    // Key 12, the upper C of a board, counts as white like key 0.
    return !(key == 1 || key == 3 || key == 6 || key == 8 || key == 10);
}

// ---------------------------------------------------------------------------
// Status

bool DeviceFrameDecoder::applyStatus(const std::uint8_t* payload, int length) {
    // The length is checked in full before any field is stored. The result is false for an
    // unusable frame, and true once all the values that the other decoders depend on have been
    // set.
    const int verbose = verbosity();
    bool valid = length >= 5;
    int software = 0;
    int octaves = 0;
    int maskStart = 5;
    if (valid) {
        software = payload[1];
        octaves = payload[4];
        // From software version 2 on, byte 5 (the lowest sensed key) comes
        // before the key masks; a status without it is not usable.
        maskStart = software >= 2 ? 6 : 5;
        // Two mask bytes are needed per octave: software 2 with 4 octaves takes 6 + 8 = 14 bytes,
        // and 13 bytes fail because 7 / 2 is 3. The first test matters when no octaves are
        // reported: a 5-byte frame would otherwise pass, as (5 - 6) / 2 is 0, and payload[5] would
        // lie beyond it.
        valid = length >= maskStart && (length - maskStart) / 2 >= octaves;
    }
    if (!valid) {
        if (verbose >= 1) {
            LogSink::out("Invalid status frame: " + hexText(payload, length));
            LogSink::out("Warning: device present, but received invalid status frame.");
        }
        return false;
    }

    const int hardware = payload[0];
    const int minor = payload[2];
    const bool rgb = software >= 2 ? (payload[3] & 0x10) != 0 : true;
    const int lowest = lowestMidiNote();
    // The offset belongs to the device just found: only software 2.1 has one.
    const int offset = (software >= 2 && minor == 1) ? payload[5] : 0;

    // Nothing has been stored up to here, so an invalid status leaves the values of the previous
    // one in force.
    keysPresent_.clear();
    softwareVersion_.store(software);
    softwareMinorVersion_.store(minor);
    hardwareVersion_.store(hardware);
    octaveCount_.store(octaves);
    hasRgbLeds_.store(rgb);
    keyOffset_.store(offset);
    // Starts at the top of the MIDI range so that any lower note found in the masks replaces it.
    // If it is still 127 after the loop, no key supplied a lower note.
    int lowestSensed = 127;

    if (verbose >= 1) {
        LogSink::out("");
        LogSink::outf("Found Device: Hardware Version %d Software Version %d.%d", hardware,
                      software, minor);
        LogSink::outf("  %d octaves connected", octaves);
    }

    for (int octave = 0; octave < octaves; ++octave) {
        // The high byte comes first and bit 0 is key 0: bytes 0x10 0x01 give 0x1001, meaning keys
        // 0 and 12. Bits 13 to 15 are not looked at.
        const int mask =
            (payload[maskStart + 2 * octave] << 8) | payload[maskStart + 2 * octave + 1];
        std::string line;
        if (verbose >= 1)
            line = "  Octave " + std::to_string(octave) + ": ";
        for (int key = 0; key < kKeysPerBoard; ++key) {
            if ((mask & (1 << key)) != 0) {
                // Octave and key share one number, so octave 2 key 7 is stored as 207. Keys stay
                // below 100, which keeps the numbers distinct.
                keysPresent_.insert(octave * 100 + key);
                const int note = midiNoteForKey(lowest, offset, octave, key);
                if (note < lowestSensed)
                    lowestSensed = note;
                if (verbose >= 1)
                    line += std::string(kKeyNames[key]) + " ";
            } else if (verbose >= 1) {
                line += "-  ";
            }
        }
        if (verbose >= 1)
            LogSink::out(line);
    }

    // Older hardware sends no horizontal position for black keys, hence their record is one byte
    // shorter. The divisors scale raw positions and must match the hardware, or the same touch
    // would land elsewhere on the key.
    if (hardware < 2) {
        whiteRecordLength_.store(9);
        blackRecordLength_.store(8);
        horizontalDivisor_.store(255.0f);
        whiteDivisor_.store(1280.0f);
        blackDivisor_.store(1024.0f);
    } else {
        whiteRecordLength_.store(9);
        blackRecordLength_.store(9);
        horizontalDivisor_.store(256.0f);
        whiteDivisor_.store(2432.0f);
        blackDivisor_.store(1536.0f);
    }

    // From software 2 on the frame names the lowest sensed key itself, which overrides the note
    // found in the masks. Older software relies on the masks, and falls back to the lowest note of
    // the keyboard when they gave nothing.
    if (software >= 2)
        lowestSensed = midiNoteForKey(lowest, offset, 0, payload[5]);
    else if (lowestSensed == 127)
        lowestSensed = lowest;
    lowestSensedNote_.store(lowestSensed);

    // Must follow the stores above, because the range is computed from the stored sensed note,
    // octave count and offset.
    updateDisplayRange();
    // Twelve slots per octave plus the closing C: 4 octaves give 49, numbered 0 to 48.
    analogKeySlots_.store(12 * octaves + 1);
    return true;
}

void DeviceFrameDecoder::updateDisplayRange() {
    // The upper end is the note of key 12 on the last octave: with lowest 24, 4 octaves and offset
    // 5 it is 48 + 5 + 24 = 77, the same as midiNoteForKey() gives for octave 3.
    keyboard_.setDisplayRange(lowestSensedNote(),
                              12 * octaveCount() + keyOffset() + lowestMidiNote());
}

void DeviceFrameDecoder::setLowestMidiNote(int note, bool scanning, bool updateDisplay) {
    // While frames are arriving only the request is recorded. decodeCentroidFrame() carries it out
    // after its last record, so the records of that frame share one numbering.
    if (scanning) {
        pendingLowestMidiNote_.store(note);
        return;
    }
    // The sensed note moves by the same distance as the lowest note: from 24 to 36, a sensed note
    // of 29 becomes 41. This needs the old lowest note, so it comes before the store below.
    lowestSensedNote_.store(lowestSensedNote() + note - lowestMidiNote());
    // Kept equal to the lowest note, so that the next centroid frame finds no change to apply and
    // does not bring back an earlier request.
    pendingLowestMidiNote_.store(note);
    lowestMidiNote_.store(note);
    if (updateDisplay)
        updateDisplayRange();
}

void DeviceFrameDecoder::applyPendingLowestMidiNote() {
    const int pending = pendingLowestMidiNote();
    const int lowest = lowestMidiNote();
    if (pending == lowest)
        return;
    lowestSensedNote_.store(lowestSensedNote() + pending - lowest);
    lowestMidiNote_.store(pending);
    // Touches that are still active belong to the old numbering. The device will report the same
    // fingers under other notes from now on, so without a release here the old keys could stay
    // touched.
    const Timestamp timestamp = lastFrameTimestamp();
    for (int note = 0; note < 128; ++note) {
        PianoKey* key = keyboard_.key(note);
        if (key == nullptr || !key->touchIsActive())
            continue;
        // The lock is taken for one key at a time, so other users of the key data can get in
        // between two releases.
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        key->touchOff(timestamp);
    }
    updateDisplayRange();
}

void DeviceFrameDecoder::touchOffAllKeys() {
    // Unlike the renumbering above, this calls touchOff() on each key that exists, whether or not
    // it has an active touch. The time used is that of the last centroid frame, not the current
    // clock.
    const Timestamp timestamp = lastFrameTimestamp();
    for (int note = 0; note < 128; ++note) {
        if (PianoKey* key = keyboard_.key(note)) {
            const PianoKeyboard::KeyDataScope sl(keyboard_);
            key->touchOff(timestamp);
        }
    }
}

std::uint32_t DeviceFrameDecoder::analogFrameCounter(int board) const {
    // A board number outside the table gives 0, which is indistinguishable from a board whose
    // counter is 0.
    if (board < 0 || board >= static_cast<int>(std::size(analogFrameCounters_)))
        return 0;
    return analogFrameCounters_[board];
}

// ---------------------------------------------------------------------------
// Dispatch

void DeviceFrameDecoder::frameReceived(const std::uint8_t* body, int length) {
    // An empty body has no type byte to read.
    if (length <= 0)
        return;
    const std::uint8_t type = body[0];
    const std::uint8_t* payload = body + 1;
    const int payloadLength = length - 1;
    const bool announce = verbosity() >= 3;
    switch (type) {
    case CentroidFrame:
        if (announce)
            LogSink::out("Received centroid data");
        decodeCentroidFrame(payload, payloadLength);
        break;
    case I2CResponseFrame:
        if (announce)
            LogSink::out("Received I2C response");
        decodeI2CResponse(payload, payloadLength);
        break;
    case RawKeyDataFrame:
        if (announce)
            LogSink::out("Received raw key data");
        decodeRawKeyData(payload, payloadLength);
        break;
    case AnalogFrame:
        if (announce)
            LogSink::out("Received analog data");
        decodeAnalogFrame(payload, payloadLength);
        break;
    case ErrorFrame:
        if (announce)
            LogSink::out("Received error data");
        decodeErrorFrame(payload, payloadLength);
        break;
    default:
        // Status frames are read by the status exchange only.
        if (announce)
            LogSink::outf("Received frame type %d", static_cast<int>(type));
        break;
    }
}

// ---------------------------------------------------------------------------
// Centroid frames

void DeviceFrameDecoder::decodeCentroidFrame(const std::uint8_t* payload, int length) {
    const int verbose = verbosity();
    // The two header forms differ in order as well as size. Old software sends a 2-byte counter,
    // high byte first, and then the octave; newer software sends the octave and then a 4-byte
    // counter, low byte first.
    const bool oldHeader = softwareVersion() <= 0;
    const int minimum = oldHeader ? 3 : 5;
    if (length < minimum) {
        if (verbose >= 1) {
            LogSink::outf("Warning: ignoring malformed centroid frame of %d bytes, less than "
                          "minimum %d",
                          length, minimum);
            if (verbose >= 2)
                LogSink::out("  Contents: " + hexText(payload, length));
        }
        return;
    }

    int octave;
    std::uint32_t frameCounter;
    if (oldHeader) {
        frameCounter = (static_cast<std::uint32_t>(payload[0]) << 8) | payload[1];
        octave = payload[2];
    } else {
        octave = payload[0];
        frameCounter = readUint32LittleEndian(payload + 1);
    }
    if (verbose >= 4)
        LogSink::out("Centroid frame contents:  " + hexText(payload, length));
    if (verbose >= 3 && !oldHeader)
        LogSink::outf("Centroid frame octave %d timestamp %u", octave, frameCounter);

    // Converted once per frame, so all keys in it carry the same time. It is stored before the
    // records are read because the renumbering at the end of this function releases touches with
    // it.
    const Timestamp timestamp = frameClock_.timestampFor(frameCounter);
    lastFrameTimestamp_.store(timestamp, std::memory_order_relaxed);

    // After the header come records made of a key byte and its data. Their length depends on the
    // key and the versions, so the next record can be found only from the length that
    // decodeKeyRecord() returns.
    int n = minimum;
    while (n < length) {
        const int key = payload[n];
        const int recordLength =
            decodeKeyRecord(octave, key, payload + n + 1, length - n - 1, timestamp, frameCounter);
        if (recordLength < 0) {
            if (verbose >= 1) {
                LogSink::outf("Warning: malformed data frame (parsing key %d at byte %d)", key,
                              n + 1);
                if (verbose >= 2)
                    LogSink::out("--> Data: " + hexText(payload, length));
            }
            // Without a length the start of the next record is unknown, so the rest of the frame
            // is given up. Keys decoded before this point keep their update, and a pending lowest
            // note is still applied below.
            break;
        }
        n += 1 + recordLength;
    }

    applyPendingLowestMidiNote();
}

int DeviceFrameDecoder::decodeKeyRecord(int octave, int key, const std::uint8_t* record,
                                        int remaining, Timestamp timestamp,
                                        std::uint32_t frameCounter) {
    // The result is the number of data bytes after the key byte, or -1 when the record cannot be
    // read. Problems that leave the length known, such as a note without a PianoKey, still return
    // it so that the following keys are decoded.
    if (key > 12 || remaining < 1)
        return -1;
    const int verbose = verbosity();
    const bool white = isWhiteKey(key);
    const int software = softwareVersion();
    const int hardware = hardwareVersion();
    const int fullLength = white ? whiteRecordLength() : blackRecordLength();
    const int note = midiNoteForKey(lowestMidiNote(), keyOffset(), octave, key);

    if (record[0] == kNotReady) {
        if (verbose >= 1)
            LogSink::outf("Warning: octave %d key %d data is not ready.  Check scan rate.", octave,
                          key);
        // Old software sends the marker alone, while newer software fills the record to its usual
        // length. The touch state of the key is left as it was.
        return software <= 0 ? 1 : fullLength;
    }

    // A position of -1 stands for no touch in that slot, and a horizontal of -1 for no horizontal
    // position. Real values are never negative, so the sign alone tells them apart further down.
    float positions[3] = {-1.0f, -1.0f, -1.0f};
    float sizes[3] = {0.0f, 0.0f, 0.0f};
    float horizontal = -1.0f;
    int touches = 0;
    int recordLength;

    // The one-byte form exists only in old software. In newer records a first byte of 0xFF is
    // ordinary data, and each slot is compared with the empty value instead.
    if (record[0] == kNoTouch && software <= 0) {
        recordLength = 1;
        if (verbose >= 4)
            LogSink::outf("Octave %d Key %d (TS %g): ff", octave, key, timestamp);
    } else {
        recordLength = fullLength;
        if (remaining < recordLength)
            return -1;
        // Each position has 12 bits, with its upper four in a shared byte. Bytes 0x12 0x34 0x56
        // give 0x134 and 0x256; on a white key with divisor 1280 the first becomes 308 / 1280,
        // about 0.24.
        const int raw[3] = {((record[0] & 0xF0) << 4) | record[1],
                            ((record[0] & 0x0F) << 8) | record[2],
                            ((record[3] & 0xF0) << 4) | record[4]};
        const bool hasHorizontal = white || hardware >= 2;
        // Byte 5 holds the low part of the horizontal position where there is one, so the three
        // sizes start at byte 6. In the 8-byte record they start at byte 5.
        const std::uint8_t* sizeBytes = hasHorizontal ? record + 6 : record + 5;
        const float divisor = white ? whiteDivisor() : blackDivisor();
        for (int i = 0; i < 3; ++i) {
            if (raw[i] == kEmptySlot)
                continue;
            positions[i] = static_cast<float>(raw[i]) / divisor;
            sizes[i] = static_cast<float>(sizeBytes[i]) / 255.0f;
            ++touches;
        }
        if (hasHorizontal) {
            const int rawHorizontal = ((record[3] & 0x0F) << 8) | record[5];
            if (rawHorizontal != kEmptySlot)
                horizontal = static_cast<float>(rawHorizontal) / horizontalDivisor();
        }
        if (verbose >= 4)
            LogSink::outf("Octave %d Key %d: %s", octave, key,
                          hexText(record, recordLength).c_str());
    }

    PianoKey* pianoKey = keyboard_.key(note);
    if (pianoKey == nullptr) {
        if (verbose >= 1)
            LogSink::outf("Warning: No PianoKey available for sonatile MIDI note %d", note);
        return recordLength;
    }

    if (touches == 0) {
        // Most keys are untouched in most frames: those that were not touched
        // either need no update, and no lock. The flag is tested again under
        // the lock, where it counts.
        if (!pianoKey->touchIsActive())
            return recordLength;
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        if (pianoKey->touchIsActive()) {
            pianoKey->touchOff(timestamp);
            KeyTouchFrame frame;
            // The release can still carry a horizontal position, since that is decoded
            // independently of the three touch slots.
            frame.locH = horizontal;
            frame.white = white ? 1 : 0;
            if (logging())
                logs_.writeTouchRecord(timestamp, static_cast<std::int32_t>(frameCounter), note,
                                       frame);
            if (sendRawMessages())
                keyboard_.sendMessage("/sonatiles/raw-off", "iii", octave, key,
                                      static_cast<int>(frameCounter));
        }
        return recordLength;
    }

    // Held to the end of the function, so the log record and the raw message are also produced
    // under the lock.
    const PianoKeyboard::KeyDataScope sl(keyboard_);
    // The touches in slot order; a slot the device left empty is skipped.
    float touchPositions[3];
    float touchSizes[3];
    int filled = 0;
    for (int i = 0; i < 3; ++i) {
        if (positions[i] < 0.0f)
            continue;
        touchPositions[filled] = positions[i];
        touchSizes[filled] = sizes[i];
        ++filled;
    }
    KeyTouchFrame frame(filled, touchPositions, touchSizes, horizontal, white);
    pianoKey->touchInsertFrame(frame, timestamp);
    if (logging())
        logs_.writeTouchRecord(timestamp, static_cast<std::int32_t>(frameCounter), note, frame);
    // The message keeps the device's slots rather than the packed list: touches in slots 0 and 2
    // reach the key as two adjacent entries, but are sent with -1 and size 0 in the middle.
    if (sendRawMessages())
        keyboard_.sendMessage("/sonatiles/raw", "iiifffffff", octave, key,
                              static_cast<int>(frameCounter), static_cast<double>(positions[0]),
                              static_cast<double>(sizes[0]), static_cast<double>(positions[1]),
                              static_cast<double>(sizes[1]), static_cast<double>(positions[2]),
                              static_cast<double>(sizes[2]), static_cast<double>(horizontal));
    if (verbose >= 3)
        LogSink::outf("Octave %d Key %d (TS %g): %g %g %g %g %g %g %g", octave, key, timestamp,
                      static_cast<double>(horizontal), static_cast<double>(positions[0]),
                      static_cast<double>(positions[1]), static_cast<double>(positions[2]),
                      static_cast<double>(sizes[0]), static_cast<double>(sizes[1]),
                      static_cast<double>(sizes[2]));
    return recordLength;
}

// ---------------------------------------------------------------------------
// Analog, error, I2C and raw frames

void DeviceFrameDecoder::decodeAnalogFrame(const std::uint8_t* payload, int length) {
    const int verbose = verbosity();
    if (length < 1) {
        if (verbose >= 1)
            LogSink::outf("Warning: ignoring malformed analog frame of %d bytes, less than minimum "
                          "1",
                          length);
        return;
    }
    const int octave = payload[0];
    // One analog board spans two octaves, so octaves 2 and 3 both belong to board 1.
    const int board = octave / 2;
    const int lowest = lowestMidiNote();
    const int offset = keyOffset();
    const int octaves = octaveCount();
    const int slots = analogKeySlots();
    KeyboardDisplay* display = keyboard_.display();

    int position = 1;
    // A frame may hold several blocks, each with its own counter. Only whole blocks are read, and
    // a shorter remainder is reported after the loop.
    while (length - position >= kAnalogBlockSize) {
        const std::uint8_t* block = payload + position;
        const std::uint32_t counter = readUint32LittleEndian(block);
        // Unsigned arithmetic makes the counter wrap from 0xFFFFFFFF to 0 without a false warning.
        const std::uint32_t expected = analogFrameCounters_[board] + 1u;
        if (verbose >= 1 && counter != expected)
            LogSink::outf("WARNING: %s frame(s) on board %d at %u (last was %u)",
                          counter > expected ? "dropped" : "repeat", board, counter,
                          analogFrameCounters_[board]);
        // Stored after the warning, which prints the old value, and also when the counter jumped,
        // so one gap is reported once instead of for each later block.
        analogFrameCounters_[board] = counter;

        for (int j = 0; j < kAnalogKeysPerBlock; ++j) {
            // Slot 24 is the C above the two octaves, which without a key offset is also slot 0 of
            // the next board. It is used only on the topmost pair: octave 2 when there are 4
            // octaves.
            if (j == 24 && octave != octaves - 2)
                continue;
            const int note = midiNoteForKey(lowest, offset, octave, j);
            if (keyboard_.key(note) == nullptr || 12 * octave + j >= slots || note < 21)
                continue;
            const std::uint8_t* v = block + 4 + 2 * j;
            // The bytes are joined as unsigned, low byte first, and then read as signed: 0xFF 0xFF
            // becomes -1. The display gets 4095 as 1.0, and negative values stay negative.
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(v[0]) |
                                                         (static_cast<std::uint16_t>(v[1]) << 8));
            if (display != nullptr && note >= 0 && note <= 127) {
                display->setAnalogValueForKey(note, static_cast<float>(value) / 4095.0f);
                display->repaint();
            }
        }
        // The block is logged whole, including slots that were skipped for the display.
        if (logging())
            logs_.writeAngleRecord(payload[0], block);
        position += kAnalogBlockSize;
    }

    const int left = length - position;
    if (left > 0 && verbose >= 1)
        LogSink::outf("Warning: ignoring extra analog data of %d bytes, less than full frame %d "
                      "(total %d)",
                      left, kAnalogBlockSize, length);
}

void DeviceFrameDecoder::decodeErrorFrame(const std::uint8_t* payload, int length) {
    const int verbose = verbosity();
    if (length < 5) {
        if (verbose >= 1)
            LogSink::outf("Warning: received error message frame of %d bytes, less than minimum "
                          "5",
                          length);
        return;
    }
    // The text ends with the device's terminating zero; a text without one
    // ends with the frame.
    char text[kMaxErrorText + 1];
    // The text follows 5 leading bytes and may be empty. It is cut to the buffer size, leaving one
    // place for the zero, because the log call below needs a terminated string.
    int textLength = length - 5;
    if (textLength > kMaxErrorText)
        textLength = kMaxErrorText;
    std::memcpy(text, payload + 5, static_cast<std::size_t>(textLength));
    text[textLength] = '\0';
    if (verbose >= 1) {
        LogSink::outf("Error frame received: %s", text);
        if (verbose >= 2)
            LogSink::out("Contents: " + hexText(payload, 5));
    }
}

void DeviceFrameDecoder::decodeI2CResponse(const std::uint8_t* payload, int length) {
    const int verbose = verbosity();
    if (length < 3) {
        if (verbose >= 1)
            LogSink::outf("Warning: received I2C response frame of %d bytes, less than minimum 3",
                          length);
        return;
    }
    // The payload is octave, key, byte count and then the data. The count comes from the device
    // and may promise more than arrived.
    const int octave = payload[0];
    const int key = payload[1];
    int dataLength = payload[2];
    if (length < dataLength + 3) {
        if (verbose >= 1)
            LogSink::outf("Warning: received malformed I2C response (octave %d, key %d, length %d) "
                          "but only %d bytes of data",
                          octave, key, dataLength, length - 3);
        // Forwards what did arrive: a count of 10 in a payload of 8 bytes leaves 5 data bytes.
        dataLength = length - 3;
    }
    if (verbose >= 3)
        LogSink::outf("I2C response from octave %d, key %d, length %d", octave, key, dataLength);
    if (verbose >= 4)
        LogSink::out(hexText(payload + 3, dataLength));

    std::uint8_t blob[DeviceFrameReceiver::kMaxFrameLength];
    // The receiver gets a MIDI note in place of octave and key: octave 2, key 3 and lowest note 24
    // give 51. The mask keeps it to one byte.
    blob[0] = static_cast<std::uint8_t>((octave * 12 + lowestMidiNote() + key) & 0xFF);
    std::memcpy(blob + 1, payload + 3, static_cast<std::size_t>(dataLength));
    sendBlob(keyboard_, blob, dataLength + 1);
}

void DeviceFrameDecoder::decodeRawKeyData(const std::uint8_t* payload, int length) {
    const int verbose = verbosity();
    // Byte 0 labels the board; without it there is nothing to forward. A
    // payload never exceeds a frame body.
    if (length < 1 || length > DeviceFrameReceiver::kMaxFrameLength)
        return;
    if (verbose >= 3)
        LogSink::outf("Raw data frame from octave %d contains %d samples",
                      static_cast<int>(payload[0]), length - 1);
    if (verbose >= 4)
        LogSink::out(hexText(payload + 1, length - 1));

    std::uint8_t blob[DeviceFrameReceiver::kMaxFrameLength];
    std::memcpy(blob, payload, static_cast<std::size_t>(length));
    // The copied board label is overwritten with a note built from rawDataOctave_ and rawDataKey_,
    // because the frame does not say which key the samples belong to. The blob length stays the
    // same, as one byte replaces another.
    blob[0] =
        static_cast<std::uint8_t>((rawDataOctave_ * 12 + rawDataKey_ + lowestMidiNote()) & 0xFF);
    sendBlob(keyboard_, blob, length);
}

// ---------------------------------------------------------------------------
// Logs

void DeviceFrameDecoder::createLogFiles(const std::string& touchName, const std::string& angleName,
                                        const std::string& directory,
                                        DeviceLogFiles::WriteFailureHandler onWriteFailure) {
    logs_.create(touchName, angleName, directory, std::move(onWriteFailure));
}

void DeviceFrameDecoder::closeLogFiles() {
    logs_.close();
}
