/*
 * Splits the device's serial byte stream into frames and hands each complete body to the listener.
 * The state lives in inFrame_, escapePending_ and index_, so a frame, or even an escape pair, may
 * be split across calls to processBytes. The listener runs inside that call and gets a pointer
 * into buffer_, which the next frame overwrites.
 */
#include "device/DeviceFrameReceiver.h"

#include "core/LogSink.h"

#include <cstring>

namespace {
constexpr std::uint8_t kEscape = 0xFE;
constexpr std::uint8_t kStart = 0x00;
constexpr std::uint8_t kEnd = 0xFF;
constexpr std::uint8_t kFrameError = 0xFD;
constexpr std::uint8_t kNak = 0x02;
} // namespace

DeviceFrameReceiver::DeviceFrameReceiver(Listener& listener) : listener_(listener) {}

// Drops a partly received frame; the counters keep their values.
void DeviceFrameReceiver::reset() {
    inFrame_ = false;
    escapePending_ = false;
    index_ = 0;
}

void DeviceFrameReceiver::processBytes(const std::uint8_t* data, int count) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + count;
    while (p < end) {
        if (inFrame_ && !escapePending_) {
            // Fast path inside a frame: copy the run of plain data bytes up to
            // the next escape byte in one go, as long as it fits the buffer.
            const auto* escape = static_cast<const std::uint8_t*>(
                std::memchr(p, kEscape, static_cast<std::size_t>(end - p)));
            const std::uint8_t* const runEnd = escape != nullptr ? escape : end;
            const int run = static_cast<int>(runEnd - p);
            // A run that does not fit goes byte by byte through processByte, leaving store to
            // detect the over-length frame. With 250 bytes held and a run of 10, six are stored
            // and the seventh ends the frame.
            if (run <= kMaxFrameLength - index_) {
                std::memcpy(buffer_ + index_, p, static_cast<std::size_t>(run));
                index_ += run;
                p = runEnd;
                if (p == end)
                    break;
            }
        }
        processByte(*p++);
    }
}

void DeviceFrameReceiver::processByte(std::uint8_t byte) {
    if (!inFrame_) {
        if (!escapePending_) {
            // Plain bytes between frames are discarded.
            if (byte == kEscape)
                escapePending_ = true;
            return;
        }
        // The pair is used up whatever its second byte is, so FE FE 00 here starts no frame.
        escapePending_ = false;
        if (byte == kStart) {
            inFrame_ = true;
            index_ = 0;
        } else if (byte == kNak) {
            count(naksReceived_);
            if (verbosity() >= 1)
                LogSink::out("Warning: received NAK (while waiting for frame)");
        }
        return;
    }

    if (!escapePending_) {
        if (byte == kEscape)
            escapePending_ = true;
        else
            store(byte);
        return;
    }

    escapePending_ = false;
    switch (byte) {
    case kEnd:
        // Cleared before the callback, while index_ still holds the body length, which is 0 for an
        // empty frame.
        inFrame_ = false;
        count(framesDispatched_);
        listener_.frameReceived(buffer_, index_);
        break;
    case kEscape:
        // A data byte FE arrives doubled: 01 FE FE 02 is stored as 01 FE 02.
        store(kEscape);
        break;
    case kFrameError:
        count(frameErrorsReceived_);
        if (verbosity() >= 1)
            LogSink::out("Warning: received frame error, continuing anyway.");
        break;
    case kNak:
        count(naksReceived_);
        if (verbosity() >= 1)
            LogSink::out("Warning: received NAK (while receiving frame)");
        break;
    default:
        break; // the pair is dropped and the frame goes on
    }
}

void DeviceFrameReceiver::store(std::uint8_t byte) {
    // The buffer holds the longest body the device may send (256 bytes); one
    // byte more means the frame is over length.
    if (index_ >= kMaxFrameLength) {
        // The rest of the frame is then skipped as bytes between frames, until the next start
        // pair.
        inFrame_ = false;
        count(overLengthFrames_);
        if (verbosity() >= 1)
            LogSink::outf("Warning: ignoring frame exceeding length limit %d", kMaxFrameLength);
        return;
    }
    buffer_[index_++] = byte;
}
