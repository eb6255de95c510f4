// The device simulator seen from the program's side of the pty, through the
// real serial port layer, with a small frame splitter of the tests' own.
#include "devicesim/DeviceSimulator.h"
#include "device/SerialPort.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Reads the port and cuts the byte stream into frame bodies (unescaped), and
// counts NAKs seen between frames.
class FrameReader {
public:
    explicit FrameReader(SerialPort& serialPort) : port(serialPort) {}

    // The next frame body, or an empty vector when none arrived in time.
    Bytes next(int timeoutMs = 3000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (frames.empty() && Clock::now() < deadline && !failed)
            pump(20);
        if (frames.empty())
            return {};
        Bytes frame = frames.front();
        frames.erase(frames.begin());
        return frame;
    }

    // The next frame of the given type, skipping others.
    Bytes nextOfType(std::uint8_t type, int timeoutMs = 3000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            Bytes frame = next(50);
            if (!frame.empty() && frame[0] == type)
                return frame;
        }
        return {};
    }

    void pump(int waitMs) {
        if (!port.waitForData(waitMs))
            return;
        std::uint8_t buffer[1024];
        const int count = port.read(buffer, sizeof(buffer));
        if (count < 0) {
            failed = true;
            return;
        }
        for (int i = 0; i < count; ++i)
            feed(buffer[i]);
    }

    void drain() {
        for (int i = 0; i < 5; ++i)
            pump(10);
        frames.clear();
    }

    int naks = 0;
    int frameErrors = 0;
    bool failed = false;

private:
    void feed(std::uint8_t byte) {
        if (!escape && byte == 0xFE) {
            escape = true;
            return;
        }
        if (!escape) {
            if (inFrame)
                body.push_back(byte);
            return;
        }
        escape = false;
        if (!inFrame) {
            if (byte == 0x00) {
                inFrame = true;
                body.clear();
            } else if (byte == 0x02) {
                ++naks;
            }
        } else if (byte == 0xFF) {
            inFrame = false;
            frames.push_back(body);
        } else if (byte == 0xFE) {
            body.push_back(0xFE);
        } else if (byte == 0xFD) {
            ++frameErrors;
        }
    }

    SerialPort& port;
    bool inFrame = false;
    bool escape = false;
    Bytes body;
    std::vector<Bytes> frames;
};

const Bytes kStatusCommand{0xFE, 0x00, 0x00, 0xFE, 0xFF};
const Bytes kStartCommand{0xFE, 0x00, 0x80, 0xFE, 0xFF};
const Bytes kStopCommand{0xFE, 0x00, 0x81, 0xFE, 0xFF};

class DeviceSimulatorTest : public ::testing::Test {
protected:
    // Opens a simulator with config and the program's side of its pty.
    void start(DeviceSimulatorConfig config) {
        simulator = std::make_unique<DeviceSimulator>(std::move(config));
        ASSERT_TRUE(simulator->open());
        std::string error;
        ASSERT_TRUE(port.open(simulator->ptyPath(), error)) << error;
        reader = std::make_unique<FrameReader>(port);
    }
    void send(const Bytes& bytes) { ASSERT_TRUE(port.write(bytes.data(), int(bytes.size()))); }

    void TearDown() override {
        reader.reset();
        port.close();
        if (simulator)
            simulator->close();
    }

    std::unique_ptr<DeviceSimulator> simulator;
    SerialPort port;
    std::unique_ptr<FrameReader> reader;
};

std::uint32_t counterOf(const Bytes& centroid, int softwareVersion) {
    if (softwareVersion <= 0)
        return std::uint32_t(centroid[1] << 8 | centroid[2]);
    return std::uint32_t(centroid[2]) | std::uint32_t(centroid[3]) << 8 |
           std::uint32_t(centroid[4]) << 16 | std::uint32_t(centroid[5]) << 24;
}

} // namespace

TEST_F(DeviceSimulatorTest, StatusAnswerCarriesTheIdentityOfEitherHardwareGeneration) {
    struct Case {
        DeviceSimulatorConfig config;
        Bytes body;
    };
    DeviceSimulatorConfig older;
    older.hardwareVersion = 1;
    older.softwareVersion = 1;
    older.octaves = 2;
    older.keyMasks = {0x0FF0};
    DeviceSimulatorConfig newer;
    newer.softwareMinor = 1;
    newer.lowestKey = 5;
    newer.rgbLeds = true;
    // Software 1: no lowest-key byte; board 1 gets the default mask with the top C.
    // Software 2: flags bit 4 for the LEDs, byte 5 the lowest key, which also
    // trims the default mask of board 0.
    const Case cases[] = {
        {older, {0x00, 1, 1, 0, 0x00, 2, 0x0F, 0xF0, 0x1F, 0xFF}},
        {newer, {0x00, 2, 2, 1, 0x10, 4, 5, 0x0F, 0xE0, 0x0F, 0xFF, 0x0F, 0xFF, 0x1F, 0xFF}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.config.hardwareVersion);
        EXPECT_EQ(DeviceSimulator::statusBody(testCase.config), testCase.body);
        start(testCase.config);
        send(kStatusCommand);
        EXPECT_EQ(reader->nextOfType(0x00), testCase.body);
        TearDown();
    }
}

TEST_F(DeviceSimulatorTest, StatusCanBeWithheldInvalidOrMarkedWithAFrameError) {
    start({});
    simulator->setAnswerStatus(false);
    send(kStatusCommand);
    ASSERT_TRUE(simulator->waitForCommands(1, 3000));
    EXPECT_TRUE(reader->next(200).empty());

    simulator->setAnswerStatus(true);
    simulator->setInvalidStatus(true);
    send(kStatusCommand);
    const Bytes invalid = reader->nextOfType(0x00);
    ASSERT_EQ(invalid.size(), 7u + 2u * 3u); // one key mask short of 4 octaves
    EXPECT_EQ(invalid[5], 4);

    simulator->setInvalidStatus(false);
    simulator->setStatusFrameError(true);
    send(kStatusCommand);
    EXPECT_EQ(reader->nextOfType(0x00), DeviceSimulator::statusBody({}));
    EXPECT_EQ(reader->frameErrors, 1);
}

TEST_F(DeviceSimulatorTest, StartStreamsCentroidFramesAtRoughlyTheScanRateUntilStop) {
    DeviceSimulatorConfig config;
    config.octaves = 2;
    config.scanRateHz = 1000.0;
    start(config);
    EXPECT_FALSE(simulator->isScanning());
    simulator->setTouch(12, {{0.5f, 1.0f}, {0.25f, 0.5f}}); // board 1, key 0 (C)
    simulator->setHorizontal(12, 0.5f);

    send(kStartCommand);
    ASSERT_TRUE(simulator->waitForScanning(true, 3000));
    // Keep reading, as the program does, so that no scan is dropped.
    const std::uint64_t before = simulator->centroidFramesSent();
    const auto began = Clock::now();
    while (Clock::now() - began < std::chrono::milliseconds(200))
        reader->pump(5);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double sent = double(simulator->centroidFramesSent() - before);
    const double expected = seconds * 1000.0 * 2;
    EXPECT_GT(sent, expected * 0.2);
    EXPECT_LT(sent, expected * 1.5 + 20);

    // Board 0 then board 1 per scan, the counter rising by one per scan, every
    // sensed key reported: 12 keys on board 0, 13 on board 1. A reader that
    // falls behind (a loaded machine) lets the pty fill and a scan be
    // skipped, so three frames in a row are looked at again, a few times,
    // until they come from two scans in a row.
    Bytes first, second, third;
    for (int attempt = 0; attempt < 5; ++attempt) {
        reader->drain();
        first = reader->nextOfType(0x10);
        while (!first.empty() && first[1] != 0)
            first = reader->nextOfType(0x10);
        second = reader->nextOfType(0x10);
        third = reader->nextOfType(0x10);
        if (!third.empty() && counterOf(third, 2) == counterOf(first, 2) + 1)
            break;
    }
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(second[1], 1);
    EXPECT_EQ(third[1], 0);
    EXPECT_EQ(counterOf(second, 2), counterOf(first, 2));
    EXPECT_EQ(counterOf(third, 2), counterOf(first, 2) + 1);
    EXPECT_EQ(first.size(), 6u + 12u * 10u);
    EXPECT_EQ(second.size(), 6u + 13u * 10u);

    // Key 0 of board 1: 0.5 × 2432 = 0x4C0, 0.25 × 2432 = 0x260, no third
    // touch, horizontal 0.5 × 256 = 0x80, sizes 255, 128, 0.
    const Bytes key0(second.begin() + 6, second.begin() + 16);
    EXPECT_EQ(key0, (Bytes{0, 0x42, 0xC0, 0x60, 0xF0, 0xFF, 0x80, 0xFF, 0x80, 0x00}));
    // An untouched black key: every slot empty, no horizontal.
    const Bytes key1(second.begin() + 16, second.begin() + 26);
    EXPECT_EQ(key1, (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}));

    send(kStopCommand);
    ASSERT_TRUE(simulator->waitForScanning(false, 3000));
    const std::uint64_t stopped = simulator->centroidFramesSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(simulator->centroidFramesSent(), stopped);
}

TEST_F(DeviceSimulatorTest, OldHeaderCounterWrapsAt65536) {
    DeviceSimulatorConfig config;
    config.hardwareVersion = 1;
    config.softwareVersion = 0;
    config.octaves = 1;
    config.firstFrameCounter = 65534;
    config.scanRateHz = 200.0;
    start(config);
    send(kStartCommand);

    std::vector<std::uint32_t> counters;
    for (int i = 0; i < 4; ++i) {
        const Bytes frame = reader->nextOfType(0x10);
        ASSERT_EQ(frame.size(), 4u + 13u * 2u); // untouched keys are single 0xFF records
        EXPECT_EQ(frame[3], 0);                 // board after the 16-bit counter
        EXPECT_EQ(frame[5], 0xFF);
        counters.push_back(counterOf(frame, 0));
    }
    EXPECT_EQ(counters, (std::vector<std::uint32_t>{65534, 65535, 0, 1}));
}

TEST_F(DeviceSimulatorTest, OlderHardwareBlackKeyRecordsHaveNoHorizontalPosition) {
    DeviceSimulatorConfig config;
    config.hardwareVersion = 1;
    config.softwareVersion = 1;
    const Bytes black = DeviceSimulator::keyRecord(config, 1, {{0.5f, 1.0f}}, 0.5f);
    EXPECT_EQ(black, (Bytes{0x2F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    const Bytes white = DeviceSimulator::keyRecord(config, 0, {{0.5f, 1.0f}}, 0.5f);
    EXPECT_EQ(white, (Bytes{0x2F, 0x80, 0xFF, 0xF0, 0xFF, 0x80, 0xFF, 0x00, 0x00}));
}

TEST_F(DeviceSimulatorTest, LedCommandsAreRecordedAndRefusedWithoutLeds) {
    start({});
    // Board 0, LED 1, green 0x0FE: its low byte arrives doubled.
    send({0xFE, 0x00, 0xA8, 0x01, 0x00, 0x00, 0xFE, 0xFE, 0x00, 0x00, 0xFE, 0xFF});
    send({0xFE, 0x00, 0xA8, 0xC2, 0xFF, 0xF8, 0x00, 0x12, 0x30, 0xFE, 0xFF});
    send({0xFE, 0x00, 0xA9, 0xFE, 0xFF});
    ASSERT_TRUE(simulator->waitForCommands(3, 3000));

    const auto commands = simulator->receivedCommands();
    EXPECT_EQ(commands[0], (Bytes{0xA8, 0x01, 0x00, 0x00, 0xFE, 0x00, 0x00}));
    const auto leds = simulator->ledCommands();
    ASSERT_EQ(leds.size(), 3u);
    EXPECT_FALSE(leds[0].allOff);
    EXPECT_EQ(leds[0].board, 0);
    EXPECT_EQ(leds[0].led, 1);
    EXPECT_EQ(leds[0].green, 0x0FE);
    EXPECT_EQ(leds[0].red + leds[0].blue, 0);
    EXPECT_EQ(leds[1].board, 3);
    EXPECT_EQ(leds[1].led, 2);
    EXPECT_EQ(leds[1].red, 0xFFF);
    EXPECT_EQ(leds[1].green, 0x800);
    EXPECT_EQ(leds[1].blue, 0x123);
    EXPECT_TRUE(leds[2].allOff);

    // This device reports no LEDs: each LED command is answered with a NAK.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (reader->naks < 3 && Clock::now() < deadline)
        reader->pump(20);
    EXPECT_EQ(reader->naks, 3);
}

TEST_F(DeviceSimulatorTest, CloseIsSeenAsTheDeviceGoingAway) {
    DeviceSimulatorConfig config;
    config.scanOnStart = true;
    start(config);
    EXPECT_FALSE(reader->next().empty());

    simulator->close();
    EXPECT_FALSE(simulator->isOpen());
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!reader->failed && Clock::now() < deadline)
        reader->pump(20);
    EXPECT_TRUE(reader->failed);
}

TEST_F(DeviceSimulatorTest, ScanningCanBeStoppedFromTheDeviceSide) {
    // What the program's SIGUSR1 does: the stream ends as at the stop
    // command, while the program side writes nothing and keeps reading.
    DeviceSimulatorConfig config;
    config.scanOnStart = true;
    start(config);
    ASSERT_TRUE(simulator->waitForScanning(true, 3000));
    ASSERT_TRUE(test_support::waitUntil([&] {
        reader->pump(5);
        return simulator->centroidFramesSent() > 0;
    }));
    simulator->setScanning(false);
    EXPECT_FALSE(simulator->isScanning());
    // A scan already being written when scanning stopped is finished (one
    // frame per board at most); nothing follows it.
    const std::uint64_t atStop = simulator->centroidFramesSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t stopped = simulator->centroidFramesSent();
    EXPECT_LE(stopped - atStop, static_cast<std::uint64_t>(config.octaves));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(simulator->centroidFramesSent(), stopped);
    EXPECT_TRUE(simulator->receivedCommands().empty());
}
