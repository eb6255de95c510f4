#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the simulated device sends: frames encoded for the serial link
// (FE 00, the body with every 0xFE doubled, FE FF) and raw bytes, queued for
// a non-blocking terminal. Bytes the terminal does not take at once wait in
// the queue, which flush() sends on when it can; whole frames go in or none.
//
// Not thread-safe: DeviceSimulator calls it under its write lock.
class FrameOutput {
public:
    static constexpr std::uint8_t kEscape = 0xFE;
    static constexpr std::uint8_t kStart = 0x00;
    static constexpr std::uint8_t kEnd = 0xFF;
    static constexpr std::uint8_t kFrameError = 0xFD;
    // Bytes the queue holds at most; more is refused.
    static constexpr std::size_t kMaxPending = 1 << 20;

    FrameOutput();

    // The terminal to write to (a non-blocking descriptor), or -1: then the
    // queue is emptied and nothing is queued.
    void setDescriptor(int fd);

    // Appends the bytes, then sends what the terminal takes. False (nothing
    // queued) without a terminal or when the queue would grow beyond
    // kMaxPending.
    bool queue(const std::uint8_t* bytes, std::size_t length);
    // Encodes the frame, with a frame error mark (FE FD) after its type byte
    // when asked, and queues it whole.
    bool queueFrame(const std::vector<std::uint8_t>& body, bool frameErrorMark = false);
    // Sends what the terminal takes of the queue. A terminal that is gone
    // empties it.
    void flush();
    // Bytes wait in the queue.
    bool pending() const { return offset_ < queued_.size(); }

    // Appends the encoding of body to out.
    static void encode(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body,
                       bool frameErrorMark = false);

private:
    int fd_ = -1;
    std::vector<std::uint8_t> frame_;  // the frame being encoded
    std::vector<std::uint8_t> queued_; // bytes not yet taken from offset_ on
    std::size_t offset_ = 0;
};
