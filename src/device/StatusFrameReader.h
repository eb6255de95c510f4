#pragma once

#include <atomic>
#include <cstdint>

// Picks the status frame out of the bytes the sensor device sends after the
// status command. Frames of other types that arrive first are skipped. The
// payload (after the type byte 0x00) is unescaped into a 256-byte buffer: FE FE
// stores 0xFE, FE FD marks a frame error, FE 02 is a NAK (reported), FE FF ends
// the frame and any other byte after 0xFE is dropped. Filling the buffer beyond
// 256 bytes counts as a frame error.
//
// Used on the thread that runs the status exchange; never allocates.
class StatusFrameReader {
public:
    static constexpr int kMaxPayloadLength = 256;

    enum class Result {
        NeedMore,   // keep feeding bytes
        Complete,   // the end marker arrived without error; payload() is ready
        FrameError, // a frame error was marked (or the buffer overflowed): device present
    };

    // Back to searching for the start of a status frame.
    void reset();

    Result feed(std::uint8_t byte);

    // Whether the status frame has begun (its FE 00 00 has been seen).
    bool frameStarted() const { return state_ == State::Collect || state_ == State::CollectEscape; }
    const std::uint8_t* payload() const { return payload_; }
    int length() const { return length_; }

    // 1 or more prints the NAK warning. Any thread.
    void setVerbosity(int level) { verbosity_.store(level, std::memory_order_relaxed); }

private:
    enum class State { Search, SearchEscape, FrameType, Collect, CollectEscape, Done };

    Result store(std::uint8_t byte);

    State state_ = State::Search;
    bool frameError_ = false;
    int length_ = 0;
    std::uint8_t payload_[kMaxPayloadLength] = {};
    std::atomic<int> verbosity_{0};
};
