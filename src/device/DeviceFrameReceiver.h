#pragma once

#include <atomic>
#include <cstdint>

// The receiving state machine of the sensor link: cuts the incoming serial
// byte stream into frames.
//
// A frame is 0xFE 0x00, the body (type byte and payload), 0xFE 0xFF. Inside a
// frame 0xFE 0xFE stands for one data byte 0xFE, 0xFE 0xFD marks a frame error
// (reported; the frame goes on) and 0xFE 0x02 is a NAK; any other pair after
// 0xFE is dropped, so FE 00 inside a frame does not restart it. Outside a frame
// only FE 00 (start) and FE 02 (NAK) mean anything. A body longer than the
// 256-byte buffer is dropped, and reception resumes at the next start marker.
//
// It parses byte by byte into a fixed buffer and never allocates. Each complete
// body goes to the listener at once, from inside processBytes().
//
// Used by one thread at a time: the device's I/O thread (or a test or the
// fuzzer). setVerbosity() and the counters may be called from any thread.
class DeviceFrameReceiver {
public:
    static constexpr int kMaxFrameLength = 256;

    class Listener {
    public:
        virtual ~Listener() = default;
        // A complete frame body, unescaped; length 0 to 256. Called on the
        // thread that feeds the receiver.
        virtual void frameReceived(const std::uint8_t* body, int length) = 0;
    };

    explicit DeviceFrameReceiver(Listener& listener);

    // Back to waiting for a frame, as at the start of the I/O loop.
    void reset();

    // Feeds count bytes through the state machine.
    void processBytes(const std::uint8_t* data, int count);
    void processByte(std::uint8_t byte);

    // 0 prints nothing; 1 prints the NAK, frame-error and over-length warnings.
    void setVerbosity(int level) { verbosity_.store(level, std::memory_order_relaxed); }

    bool inFrame() const { return inFrame_; }
    // What happened so far (since construction), for diagnostics and tests.
    // Any thread: the feeding thread writes them as relaxed atomics.
    long long framesDispatched() const { return framesDispatched_.load(std::memory_order_relaxed); }
    long long naksReceived() const { return naksReceived_.load(std::memory_order_relaxed); }
    long long frameErrorsReceived() const {
        return frameErrorsReceived_.load(std::memory_order_relaxed);
    }
    long long overLengthFrames() const { return overLengthFrames_.load(std::memory_order_relaxed); }

private:
    void store(std::uint8_t byte);
    int verbosity() const { return verbosity_.load(std::memory_order_relaxed); }
    // Only the feeding thread writes a counter, so a plain load and store
    // count without a locked read-modify-write.
    static void count(std::atomic<long long>& counter) {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    Listener& listener_;
    std::atomic<int> verbosity_{0};
    bool inFrame_ = false;
    bool escapePending_ = false;
    int index_ = 0;
    std::uint8_t buffer_[kMaxFrameLength] = {};

    std::atomic<long long> framesDispatched_{0};
    std::atomic<long long> naksReceived_{0};
    std::atomic<long long> frameErrorsReceived_{0};
    std::atomic<long long> overLengthFrames_{0};
};
