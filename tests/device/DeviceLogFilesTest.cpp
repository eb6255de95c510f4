#include "DeviceTestSupport.h"
#include "SmallDisk.h"

#include "device/DeviceFrameDecoder.h"
#include "keyboard/PianoKeyboard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A temporary directory of its own, removed with everything in it. Its name
// is unique across the test processes that run at once: a name merely free
// when it is looked up may be taken by another process before it is made.
class TempDirectory {
public:
    TempDirectory()
        : dir_(juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getChildFile("sonatiles-devicelog-" + juce::Uuid().toString())) {
        dir_.createDirectory();
    }
    ~TempDirectory() { dir_.deleteRecursively(); }
    std::string path() const { return dir_.getFullPathName().toStdString(); }
    Bytes read(const char* name) const {
        juce::MemoryBlock block;
        dir_.getChildFile(name).loadFileAsData(block);
        const auto* data = static_cast<const std::uint8_t*>(block.getData());
        return Bytes(data, data + block.getSize());
    }
    bool exists(const char* name) const { return dir_.getChildFile(name).existsAsFile(); }

private:
    juce::File dir_;
};

template <typename T> T at(const Bytes& bytes, std::size_t offset) {
    T value;
    // Copying avoids an aligned or aliased pointer into the byte buffer. Nothing checks the range,
    // so assert the file size before reading from it.
    std::memcpy(&value, bytes.data() + offset, sizeof value); // little-endian host
    return value;
}

class DeviceLogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        decoder = std::make_unique<DeviceFrameDecoder>(keyboard);
        // Two octaves with 13 sensed keys each (0x1FFF has 13 bits set), which covers octaves 0
        // and 1 used below.
        const Bytes s = statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0);
        ASSERT_TRUE(decoder->applyStatus(s.data(), static_cast<int>(s.size())));
    }
    void TearDown() override { decoder->touchOffAllKeys(); }
    void frame(std::uint8_t type, const Bytes& payload) {
        // The body goes in already unframed: no FE 00 or FE FF around it and no doubled 0xFE,
        // unlike what deviceFrame builds.
        Bytes body = Bytes{type} + payload;
        decoder->frameReceived(body.data(), static_cast<int>(body.size()));
    }

    // Members are destroyed in reverse order: the decoder goes before the keyboard it was given,
    // and the directory is deleted last.
    TempDirectory dir;
    PianoKeyboard keyboard;
    std::unique_ptr<DeviceFrameDecoder> decoder;
};

TEST_F(DeviceLogFilesTest, TouchAndAngleRecordsHaveTheirLayouts) {
    decoder->createLogFiles("touch.bin", "angle.bin", dir.path());
    EXPECT_TRUE(decoder->logFilesOpen());

    // Sent before logging is on, so it must leave no record, though its touches already count:
    // frame 8 still has ids 0 and 1.
    frame(0x10,
          centroidPayload(1, 7, {{1, keyRecord9(0x300, 0x600, 0xFFF, 0x080, 0x33, 0x66, 0)}}));
    decoder->setLogging(true);
    frame(0x10,
          centroidPayload(1, 8, {{1, keyRecord9(0x300, 0x600, 0xFFF, 0x080, 0x33, 0x66, 0)}}));
    frame(0x10, centroidPayload(1, 9, {{1, noTouch()}, {2, noTouch()}}));
    // One octave byte and 54 data bytes make the 55-byte block. The marks in its second and last
    // bytes would expose a shifted or shortened copy.
    Bytes analog = Bytes{2} + Bytes(54, 0);
    analog[1] = 0x2A;
    analog[54] = 0x77;
    frame(0x13, analog + Bytes(3, 0)); // one block and leftovers
    decoder->setLogging(false);
    frame(0x10, centroidPayload(1, 10, {{1, oneTouch(0x100)}}));
    decoder->closeLogFiles();
    EXPECT_FALSE(decoder->logFilesOpen());

    const Bytes touch = dir.read("touch.bin");
    // Frame 8 (touches) and frame 9 (key 1 ends; key 2 was not touched).
    ASSERT_EQ(touch.size(), 2u * 68u);
    const Timestamp stamp = at<double>(touch, 0);
    EXPECT_GT(stamp, 0.0);
    EXPECT_EQ(at<std::int32_t>(touch, 8), 8);
    EXPECT_EQ(at<std::int32_t>(touch, 12), 61);
    EXPECT_EQ(at<std::int32_t>(touch, 16), 2); // count
    EXPECT_EQ(at<std::int32_t>(touch, 20), 0); // ids as the key assigned them
    EXPECT_EQ(at<std::int32_t>(touch, 24), 1);
    EXPECT_EQ(at<std::int32_t>(touch, 28), -1);
    // 0x300 is 768, so 768 / 1536 = 0.5; an empty slot reads -1.
    EXPECT_FLOAT_EQ(at<float>(touch, 32), 0x300 / 1536.0f); // locs
    EXPECT_FLOAT_EQ(at<float>(touch, 36), 0x600 / 1536.0f);
    EXPECT_FLOAT_EQ(at<float>(touch, 40), -1.0f);
    // 0x33 is 51, and 51 / 255 = 0.2.
    EXPECT_FLOAT_EQ(at<float>(touch, 44), 0.2f); // sizes
    EXPECT_FLOAT_EQ(at<float>(touch, 56), 0.5f); // locH
    EXPECT_EQ(at<std::int32_t>(touch, 60), 2);   // nextId
    EXPECT_EQ(touch[64], 0);                     // black key
    // Three zero bytes after the flag at 64 fill the record up to 68.
    EXPECT_EQ(touch[65] | touch[66] | touch[67], 0);

    const std::size_t off = 68;
    EXPECT_EQ(at<std::int32_t>(touch, off + 8), 9);
    EXPECT_EQ(at<std::int32_t>(touch, off + 16), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at<std::int32_t>(touch, off + 20 + 4 * i), -1);
        EXPECT_FLOAT_EQ(at<float>(touch, off + 32 + 4 * i), -1.0f);
        EXPECT_FLOAT_EQ(at<float>(touch, off + 44 + 4 * i), 0.0f);
    }
    // With the last touch gone, nextId is back from 2 to 0.
    EXPECT_EQ(at<std::int32_t>(touch, off + 60), 0);

    const Bytes angle = dir.read("angle.bin");
    ASSERT_EQ(angle.size(), 55u);
    EXPECT_EQ(angle, analog);
}

TEST_F(DeviceLogFilesTest, CreatingAgainTruncatesAndUnopenableFilesAreSilent) {
    decoder->createLogFiles("touch.bin", "angle.bin", dir.path());
    decoder->setLogging(true);
    frame(0x10, centroidPayload(0, 1, {{0, oneTouch(0x100)}}));
    // Created again without closing first: the record of frame 1 must be gone.
    decoder->createLogFiles("touch.bin", "angle.bin", dir.path());
    decoder->closeLogFiles();
    EXPECT_TRUE(dir.read("touch.bin").empty());

    // Unopenable files lose their records silently.
    decoder->createLogFiles("touch.bin", "angle.bin", dir.path() + "/missing/dir");
    // True even though the folder does not exist, so this call does not prove that a file could be
    // opened.
    EXPECT_TRUE(decoder->logFilesOpen());
    frame(0x10, centroidPayload(0, 2, {{0, oneTouch(0x100)}}));
    decoder->closeLogFiles();
}

} // namespace

namespace {

// The touch log on a disk that fills up: the handler hears of it once, with
// the file's path, and the file takes nothing more.
TEST_F(DeviceLogFilesTest, AFullDiskIsReportedOnceWithTheFilesPath) {
    test_support::SmallDisk disk(32);
    if (!disk.mounted())
        GTEST_SKIP() << "no full disk to test with: " << disk.why();
    // Declared before the logs, so it outlives the handler that refers to it.
    std::vector<std::string> reports;
    DeviceLogFiles logs;
    logs.create("touch.bin", "angle.bin", disk.path(),
                [&reports](const std::string& path, const std::string& reason) {
                    reports.push_back(path + ": " + reason);
                });
    const KeyTouchFrame frame;
    // 68 bytes a record: 136 KB for a 32 KB disk.
    for (int i = 0; i < 2000; ++i)
        logs.writeTouchRecord(0.001 * i, i, 60, frame);
    logs.close();
    // At most 481 records of 68 bytes fit in 32 KB, so over 1500 are lost with a single report.
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 matches only at the start, making this a prefix test.
    EXPECT_EQ(reports[0].rfind(disk.path() + "/touch.bin: ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find(std::strerror(ENOSPC)), std::string::npos) << reports[0];
    // The file holds what the disk took.
    EXPECT_LE(disk.folder().getChildFile("touch.bin").getSize(), 32 * 1024);
}

} // namespace
