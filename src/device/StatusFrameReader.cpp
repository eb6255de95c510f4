#include "device/StatusFrameReader.h"

#include "core/LogSink.h"

namespace {
constexpr std::uint8_t kEscape = 0xFE;
constexpr std::uint8_t kStart = 0x00;
constexpr std::uint8_t kStatusType = 0x00;
constexpr std::uint8_t kEnd = 0xFF;
constexpr std::uint8_t kFrameError = 0xFD;
constexpr std::uint8_t kNak = 0x02;
} // namespace

// The payload bytes stay in place; with length_ back at 0 they no longer count.
void StatusFrameReader::reset() {
    state_ = State::Search;
    frameError_ = false;
    length_ = 0;
}

StatusFrameReader::Result StatusFrameReader::feed(std::uint8_t byte) {
    switch (state_) {
    case State::Search:
        if (byte == kEscape)
            state_ = State::SearchEscape;
        return Result::NeedMore;
    case State::SearchEscape:
        // FE followed by anything but 00 (FE FE included) is not a start.
        state_ = byte == kStart ? State::FrameType : State::Search;
        return Result::NeedMore;
    case State::FrameType:
        if (byte == kStatusType) {
            state_ = State::Collect;
            frameError_ = false;
            length_ = 0;
        } else {
            // Another frame type: skip it and keep searching. A type byte
            // 0xFE would arrive escaped, so it opens a pair like any 0xFE.
            state_ = byte == kEscape ? State::SearchEscape : State::Search;
        }
        return Result::NeedMore;
    case State::Collect:
        if (byte == kEscape) {
            state_ = State::CollectEscape;
            return Result::NeedMore;
        }
        return store(byte);
    case State::CollectEscape:
        state_ = State::Collect;
        switch (byte) {
        case kEnd:
            state_ = State::Done;
            return frameError_ ? Result::FrameError : Result::Complete;
        case kFrameError:
            frameError_ = true;
            return Result::NeedMore;
        case kEscape:
            return store(kEscape);
        case kNak:
            if (verbosity_.load(std::memory_order_relaxed) >= 1)
                LogSink::out("Warning: received NAK");
            return Result::NeedMore;
        default:
            return Result::NeedMore; // dropped
        }
    case State::Done:
        break;
    }
    return frameError_ ? Result::FrameError : Result::Complete;
}

StatusFrameReader::Result StatusFrameReader::store(std::uint8_t byte) {
    // Byte 256 still fits; a 257th ends the frame at once, without waiting for its end marker.
    if (length_ >= kMaxPayloadLength) {
        state_ = State::Done;
        frameError_ = true;
        return Result::FrameError;
    }
    payload_[length_++] = byte;
    return Result::NeedMore;
}
