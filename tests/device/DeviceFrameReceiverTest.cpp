/*
 * Checks the two readers that cut frames out of the device's byte stream, where 0xFE introduces a
 * two-byte marker and a data byte 0xFE is sent doubled. DeviceFrameReceiver hands finished bodies,
 * type byte included, to a listener and counts NAKs, frame errors and over-length frames.
 * StatusFrameReader takes one byte at a time, waits for a status frame and reports progress
 * through its result. Both keep their state between calls, so the tests also split input, reset
 * midway and feed one reader several times.
 */
#include "DeviceTestSupport.h"

#include "device/DeviceFrameReceiver.h"
#include "device/StatusFrameReader.h"

#include <gtest/gtest.h>

namespace {

class RecordingListener : public DeviceFrameReceiver::Listener {
public:
    // Copies the body, so a recorded frame stays as it was when the receiver goes on to the next
    // one.
    void frameReceived(const std::uint8_t* body, int length) override {
        frames.emplace_back(body, body + length);
    }
    std::vector<Bytes> frames;
};

Bytes repeated(std::uint8_t value, std::size_t count) {
    // Parentheses choose the constructor taking a count and a value; braces would ask for a list
    // of two bytes.
    return Bytes(count, value);
}

// A byte stream, the bodies expected from it and the final values of the receiver's three
// counters.
struct ReceiverCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> frames;
    long long naks;
    long long frameErrors;
    long long overLength;
};

class FrameReceiverRules : public ::testing::TestWithParam<ReceiverCase> {};

// Every case is fed in one call, byte by byte, and split in two at every
// position: the state must carry across reads.
TEST_P(FrameReceiverRules, CutsFramesOutOfTheStream) {
    const ReceiverCase& c = GetParam();
    const int size = static_cast<int>(c.input.size());
    // Split -1 stands for feeding through processByte. Splits 0 and size make one of the two reads
    // empty, so a read of length zero must change nothing.
    for (int split = -1; split <= size; ++split) {
        // A new listener and receiver for each split keep the counters from adding up over the
        // loop. The listener comes first because the receiver is given a reference to it.
        RecordingListener listener;
        DeviceFrameReceiver receiver(listener);
        if (split < 0) {
            for (std::uint8_t b : c.input)
                receiver.processByte(b);
        } else {
            receiver.processBytes(c.input.data(), split);
            receiver.processBytes(c.input.data() + split, size - split);
        }
        EXPECT_EQ(listener.frames, c.frames) << "split at " << split;
        EXPECT_EQ(receiver.naksReceived(), c.naks) << "split at " << split;
        EXPECT_EQ(receiver.frameErrorsReceived(), c.frameErrors) << "split at " << split;
        EXPECT_EQ(receiver.overLengthFrames(), c.overLength) << "split at " << split;
        // Stops at the first failing split, since the other positions would probably repeat the
        // same failure many times.
        if (::testing::Test::HasFailure())
            break;
    }
}

// FE 00 starts a frame, FE FF ends it, FE FD is a frame error and FE 02 a NAK. Inside a frame,
// other pairs vanish without ending it, except FE FE, which yields one data byte. The limit of 256
// includes the type byte. Byte 257 drops the frame and counts once; the following 05 and FE FF are
// then outside a frame and add nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReceiverRules,
    ::testing::Values(
        ReceiverCase{"PlainFrame",
                     {0xFE, 0x00, 0x10, 0x01, 0x02, 0xFE, 0xFF},
                     {{0x10, 0x01, 0x02}},
                     0,
                     0,
                     0},
        ReceiverCase{"DoubledEscapeIsOneDataByte",
                     {0xFE, 0x00, 0x10, 0xFE, 0xFE, 0x03, 0xFE, 0xFF},
                     {{0x10, 0xFE, 0x03}},
                     0,
                     0,
                     0},
        ReceiverCase{"StartMarkerInsideFrameIsDropped",
                     {0xFE, 0x00, 0x10, 0x01, 0xFE, 0x00, 0x02, 0xFE, 0xFF},
                     {{0x10, 0x01, 0x02}},
                     0,
                     0,
                     0},
        ReceiverCase{"FrameErrorDoesNotEndTheFrame",
                     {0xFE, 0x00, 0x10, 0x01, 0xFE, 0xFD, 0x02, 0xFE, 0xFF},
                     {{0x10, 0x01, 0x02}},
                     0,
                     1,
                     0},
        ReceiverCase{
            "NakBetweenFrames", {0xFE, 0x02, 0xFE, 0x00, 0x10, 0xFE, 0xFF}, {{0x10}}, 1, 0, 0},
        ReceiverCase{"NakInsideFrame",
                     {0xFE, 0x00, 0x10, 0xFE, 0x02, 0x05, 0xFE, 0xFF},
                     {{0x10, 0x05}},
                     1,
                     0,
                     0},
        ReceiverCase{"OtherPairInsideFrameIsDropped",
                     {0xFE, 0x00, 0x10, 0xFE, 0x07, 0x08, 0xFE, 0xFF},
                     {{0x10, 0x08}},
                     0,
                     0,
                     0},
        ReceiverCase{"BytesOutsideFramesAreIgnored",
                     {0x01, 0xFF, 0xFE, 0x05, 0x00, 0xFE, 0xFF, 0xFE, 0x00, 0x11, 0xFE, 0xFF},
                     {{0x11}},
                     0,
                     0,
                     0},
        ReceiverCase{"EmptyFrameIsPassedOnEmpty", {0xFE, 0x00, 0xFE, 0xFF}, {{}}, 0, 0, 0},
        ReceiverCase{"BodyOf256BytesIsAccepted",
                     Bytes{0xFE, 0x00} + repeated(0x11, 256) + Bytes{0xFE, 0xFF},
                     {repeated(0x11, 256)},
                     0,
                     0,
                     0},
        ReceiverCase{"Byte257DropsTheFrameUntilTheNextStart",
                     Bytes{0xFE, 0x00} + repeated(0x11, 257) +
                         Bytes{0x05, 0xFE, 0xFF, 0xFE, 0x00, 0x12, 0xFE, 0xFF},
                     {{0x12}},
                     0,
                     0,
                     1},
        ReceiverCase{"EscapedBytesCountOnceTowardsTheLimit",
                     Bytes{0xFE, 0x00} +
                         [] {
                             // Produces 512 bytes on the wire that decode to 256 body bytes,
                             // exactly the limit; counting raw bytes would wrongly drop this
                             // frame.
                             Bytes b;
                             for (int i = 0; i < 256; ++i)
                                 b.insert(b.end(), {0xFE, 0xFE});
                             return b;
                         }() +
                         Bytes{0xFE, 0xFF},
                     {repeated(0xFE, 256)},
                     0,
                     0,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReceiver, ResetForgetsAHalfReceivedFrame) {
    RecordingListener listener;
    DeviceFrameReceiver receiver(listener);
    const Bytes half = {0xFE, 0x00, 0x10, 0x01};
    receiver.processBytes(half.data(), static_cast<int>(half.size()));
    EXPECT_TRUE(receiver.inFrame());
    receiver.reset();
    // After the reset, 02 and FE FF are outside any frame and are ignored, so the listener sees
    // just the complete frame that follows.
    const Bytes rest = {0x02, 0xFE, 0xFF, 0xFE, 0x00, 0x13, 0xFE, 0xFF};
    receiver.processBytes(rest.data(), static_cast<int>(rest.size()));
    EXPECT_EQ(listener.frames, std::vector<Bytes>{{0x13}});
}

TEST(FrameReceiver, WarningsArePrintedAtVerbosityOne) {
    RecordingListener listener;
    DeviceFrameReceiver receiver(listener);
    receiver.setVerbosity(1);
    // Passes through the four warnings in order: a NAK before the start, a frame error and a NAK
    // inside the frame, then 257 data bytes. The closing FE FF arrives after the frame was dropped
    // and prints nothing.
    const Bytes input = Bytes{0xFE, 0x02, 0xFE, 0x00, 0xFE, 0xFD, 0xFE, 0x02} +
                        repeated(0x01, 257) + Bytes{0xFE, 0xFF};
    ::testing::internal::CaptureStdout();
    receiver.processBytes(input.data(), static_cast<int>(input.size()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning: received NAK (while waiting for frame)\n"
                   "Warning: received frame error, continuing anyway.\n"
                   "Warning: received NAK (while receiving frame)\n"
                   "Warning: ignoring frame exceeding length limit 256\n");

    // The first pass left the receiver outside a frame, so the same input takes the same path
    // again and only the verbosity differs.
    receiver.setVerbosity(0);
    ::testing::internal::CaptureStdout();
    receiver.processBytes(input.data(), static_cast<int>(input.size()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- The status exchange's reader ----

StatusFrameReader::Result feedAll(StatusFrameReader& reader, const Bytes& bytes) {
    auto result = StatusFrameReader::Result::NeedMore;
    for (std::uint8_t b : bytes) {
        result = reader.feed(b);
        if (result != StatusFrameReader::Result::NeedMore)
            break;
    }
    return result;
}

TEST(StatusFrameReader, SkipsOtherFramesBeforeTheStatus) {
    StatusFrameReader reader;
    // The skipped frame carries FE 00 as data, which must not pass for a frame start. The status
    // payload also contains FE, which has to come back as a single byte, and the type byte is not
    // part of the payload.
    const Bytes input = deviceFrame(0x10, {0x00, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x00}) +
                        deviceFrame(0x00, {0x02, 0x02, 0x00, 0xFE, 0x01});
    EXPECT_EQ(feedAll(reader, input), StatusFrameReader::Result::Complete);
    EXPECT_EQ(Bytes(reader.payload(), reader.payload() + reader.length()),
              (Bytes{0x02, 0x02, 0x00, 0xFE, 0x01}));
}

TEST(StatusFrameReader, FrameErrorMarkIsReportedAtTheEnd) {
    StatusFrameReader reader;
    const Bytes input = {0xFE, 0x00, 0x00, 0x02, 0xFE, 0xFD, 0x02, 0xFE, 0xFF};
    // The error mark at FE FD does not stop the reader: it keeps asking for more up to the end
    // marker, whose last byte then returns FrameError in place of Complete.
    for (std::size_t i = 0; i + 1 < input.size(); ++i)
        EXPECT_EQ(reader.feed(input[i]), StatusFrameReader::Result::NeedMore);
    EXPECT_EQ(reader.feed(input.back()), StatusFrameReader::Result::FrameError);
}

TEST(StatusFrameReader, OverflowCountsAsFrameError) {
    StatusFrameReader reader;
    // The three leading bytes are the start marker and the status type, which do not count here,
    // so 256 payload bytes still fit. The next one fails at once, without waiting for an end
    // marker.
    EXPECT_EQ(feedAll(reader, Bytes{0xFE, 0x00, 0x00} + repeated(0x01, 256)),
              StatusFrameReader::Result::NeedMore);
    EXPECT_EQ(reader.feed(0x01), StatusFrameReader::Result::FrameError);
}

TEST(StatusFrameReader, StartsOnlyAtFrameStartWithStatusType) {
    StatusFrameReader reader;
    // FE FE 00 is a data byte followed by 00, not a start; FE 00 05 is
    // another frame type.
    feedAll(reader, {0xFE, 0xFE, 0x00, 0x00, 0xFE, 0x00, 0x05, 0x00});
    EXPECT_FALSE(reader.frameStarted());
    // The same reader is used again, so the rejected starts must not have left it in a state that
    // hides a real one. The length is 1 because only 07 is payload.
    feedAll(reader, {0xFE, 0x00, 0x00, 0x07});
    EXPECT_TRUE(reader.frameStarted());
    EXPECT_EQ(reader.length(), 1);
}

} // namespace
