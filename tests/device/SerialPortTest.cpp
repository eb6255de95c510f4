// The serial port layer against real pseudo-terminals: the test holds the
// master side and plays the device, the port under test opens the slave path.
#include "device/SerialPort.h"
#include "SerialPortsLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#if defined(__APPLE__)
#include <util.h>
#elif defined(__linux__)
#include <pty.h>
#else
#include <libutil.h>
#endif

namespace {

// A pseudo-terminal pair; the slave stays open so the terminal lives until the
// master is closed.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    // On failure path stays empty, which ok() reports, and a descriptor still at -1 is skipped by
    // the destructor.
    Pty() {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        // Raw mode stops the terminal from echoing, translating or line-buffering bytes. Without
        // it the binary data exchanged in these tests would be altered, or held back until a
        // newline.
        struct termios settings {};
        ::tcgetattr(slave, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(slave, TCSANOW, &settings);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        path = name;
    }
    ~Pty() {
        closeMaster();
        if (slave >= 0)
            ::close(slave);
    }
    // Resetting master to -1 makes a second call harmless: a test may hang up early and the
    // destructor still calls this again.
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    bool ok() const { return master >= 0 && !path.empty(); }

    // Reads from the master until count bytes have arrived or timeoutMs passed.
    std::vector<std::uint8_t> readMaster(std::size_t count, int timeoutMs = 5000) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Polling in slices of 20 ms lets the deadline be checked again even when nothing arrives.
        // The result can be shorter than count after a timeout, or longer, since one read takes up
        // to 4096 bytes.
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            struct pollfd entry {
                master, POLLIN, 0
            };
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            // A read that yields nothing or fails is ignored, so a lost slave shows up as a short
            // result once the deadline passes.
            if (n > 0)
                bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
};

// Reads from the port until count bytes arrived, the port reports -1, or the
// timeout passes. Returns the bytes; sawFailure tells whether -1 was returned.
std::vector<std::uint8_t> readPort(SerialPort& port, std::size_t count, bool& sawFailure,
                                   int timeoutMs = 5000) {
    std::vector<std::uint8_t> bytes;
    sawFailure = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        // The short wait keeps the overall deadline in force on a silent port.
        if (!port.waitForData(20))
            continue;
        std::uint8_t buffer[1024];
        const int n = port.read(buffer, sizeof(buffer));
        if (n < 0) {
            sawFailure = true;
            break;
        }
        // A read of 0 bytes inserts nothing and the loop simply waits again.
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

class SerialPortTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // path.
    void SetUp() override { ASSERT_TRUE(pty.ok()) << "openpty failed"; }

    // Members are destroyed in reverse order, so the port closes its descriptor while the terminal
    // pair still exists.
    Pty pty;
    SerialPort port;
    std::string error;
};

} // namespace

TEST_F(SerialPortTest, OpensAPtyAndReadsOnlyWhatHasArrived) {
    ASSERT_TRUE(port.open(pty.path, error)) << error;
    EXPECT_TRUE(port.isOpen());
    EXPECT_TRUE(error.empty());

    std::uint8_t buffer[64];
    // An open port with nothing waiting returns 0 at once. The -1 further down is kept for a port
    // that is closed or gone, and readPort relies on that difference.
    EXPECT_EQ(port.read(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(port.waitForData(10));

    // The sample includes 0x00, 0xFF and runs of 0xFE, bytes the device protocol treats specially.
    // This layer must pass them through unchanged, with no unescaping.
    const std::uint8_t sent[] = {0xFE, 0x00, 0x10, 0xFE, 0xFE, 0xFE, 0xFF};
    ASSERT_EQ(::write(pty.master, sent, sizeof(sent)), static_cast<ssize_t>(sizeof(sent)));
    bool failed = false;
    const auto received = readPort(port, sizeof(sent), failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(received, std::vector<std::uint8_t>(sent, sent + sizeof(sent)));
    EXPECT_EQ(port.read(buffer, sizeof(buffer)), 0);

    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.read(buffer, sizeof(buffer)), -1);
    EXPECT_FALSE(port.write(sent, sizeof(sent)));
}

TEST_F(SerialPortTest, SecondOpenOfTheSamePortFailsUntilTheFirstCloses) {
    ASSERT_TRUE(port.open(pty.path, error)) << error;

    // Exclusive use holds even between two objects in the same process, and the refused object
    // must stay closed and carry the system's text for a busy device.
    SerialPort second;
    std::string secondError;
    EXPECT_FALSE(second.open(pty.path, secondError));
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(secondError, "Could not open " + pty.path + ": Device or resource busy");

    port.close();
    EXPECT_TRUE(second.open(pty.path, secondError)) << secondError;
    // Reopening an already open object closes the old port first.
    EXPECT_TRUE(second.open(pty.path, secondError)) << secondError;
}

TEST_F(SerialPortTest, ClosingTheMasterIsSeenAsTheDeviceGoingAway) {
    ASSERT_TRUE(port.open(pty.path, error)) << error;
    pty.closeMaster();

    // A hang-up has to count as readable although no byte came. Otherwise callers that wait before
    // reading, as readPort does, would never reach the read that returns -1.
    EXPECT_TRUE(port.waitForData(2000));
    bool failed = false;
    // The bytes are of no interest here; only the failure flag matters.
    readPort(port, 1, failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(port.isOpen()); // gone, but only the owner closes it
}

TEST_F(SerialPortTest, WriteDeliversEverythingEvenWhenTheBufferFills) {
    ASSERT_TRUE(port.open(pty.path, error)) << error;

    const std::uint8_t command[] = {0xFE, 0x00, 0x00, 0xFE, 0xFF};
    ASSERT_TRUE(port.write(command, sizeof(command)));
    EXPECT_EQ(pty.readMaster(sizeof(command)),
              std::vector<std::uint8_t>(command, command + sizeof(command)));

    // Far more than a terminal buffers: the write must wait and resume.
    std::vector<std::uint8_t> large(200000);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, for example
    // i = 37 gives 259, stored as 3. A dropped or swapped stretch therefore shows up in the
    // comparison.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> received;
    // The master must be drained while the port writes. On a single thread the write would wait
    // for buffer space that nobody frees.
    std::thread reader([&] { received = pty.readMaster(large.size(), 20000); });
    const bool written = port.write(large.data(), static_cast<int>(large.size()));
    // Joining first makes it valid to read received, which the other thread assigns.
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received, large);
}

TEST(SerialPortErrors, PathsThatAreNotSerialPortsFailClearly) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char directoryTemplate[] = "/tmp/serialport-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directoryTemplate), nullptr);
    const std::string directory = directoryTemplate;
    const std::string regularFile = directory + "/file";
    if (FILE* file = std::fopen(regularFile.c_str(), "w"))
        std::fclose(file);

    struct Case {
        std::string path;
        std::string expected;
    };
    // The three cases fail for different reasons: no such path, a regular file, and a character
    // device that is not a terminal. The last one shows that checking for a character device is
    // not enough.
    const Case cases[] = {
        {directory + "/missing",
         "Could not open " + directory + "/missing: No such file or directory"},
        {regularFile, "Could not open " + regularFile + ": not a serial port"},
        {"/dev/null", "Could not open /dev/null: not a serial port"},
    };
    for (const auto& testCase : cases) {
        SerialPort port;
        std::string error;
        EXPECT_FALSE(port.open(testCase.path, error)) << testCase.path;
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(error, testCase.expected);
    }

    // The file goes first because rmdir removes only empty directories.
    std::remove(regularFile.c_str());
    ::rmdir(directory.c_str());
}

TEST(SerialPortErrors, CandidatePortsAreExistingCharacterDevices) {
    // The lock spans both the listing and the stat calls. Without it, a pseudo-terminal of a
    // parallel test could be listed and then vanish before it is examined.
    const SerialPortsLock serialPorts; // other tests' devices stay while they are looked at
    for (const auto& path : SerialPort::listCandidatePorts()) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << path;
    }
}
