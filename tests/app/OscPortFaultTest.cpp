// The OSC receive port is held by another program: enabling reception
// reports the failure, and once the port is free reception opens on it
// without a restart.

#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A UDP socket bound to a free port of 127.0.0.1, standing for the other
// program; closed when it goes (or by release()).
class PortHolder {
public:
    // port 0 picks a free one.
    explicit PortHolder(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            release();
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holds() const { return fd_ >= 0; }
    int port() const { return port_; }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

enum class Retry { DisableThenEnable, SetThePortAgain };

class OscPortFaultTest : public ::testing::TestWithParam<Retry> {
protected:
    TempFolder folder;
    ControllerRig rig{folder.path()};
};

TEST_P(OscPortFaultTest, TakenPortIsReportedAndReceptionOpensOnceItIsFree) {
    MainApplicationController& c = *rig;
    PortHolder other;
    ASSERT_TRUE(other.holds());
    const int port = other.port();

    ASSERT_TRUE(c.setOscReceivePort(port));
    EXPECT_FALSE(c.setOscReceiveEnabled(true));
    EXPECT_FALSE(c.oscReceiver().isListening());

    other.release();
    if (GetParam() == Retry::DisableThenEnable) {
        c.setOscReceiveEnabled(false);
        EXPECT_TRUE(c.setOscReceiveEnabled(true));
    } else {
        EXPECT_TRUE(c.setOscReceivePort(port));
    }
    EXPECT_TRUE(c.oscReceiver().isListening());
    EXPECT_EQ(c.oscReceiver().port(), port);
    // The controller now holds the port itself.
    EXPECT_FALSE(PortHolder(port).holds());

    EXPECT_TRUE(c.setOscReceiveEnabled(false));
    EXPECT_FALSE(c.oscReceiver().isListening());
    EXPECT_TRUE(PortHolder(port).holds()) << "disabling frees the port";
}

INSTANTIATE_TEST_SUITE_P(Retries, OscPortFaultTest,
                         ::testing::Values(Retry::DisableThenEnable, Retry::SetThePortAgain),
                         [](const ::testing::TestParamInfo<Retry>& info) {
                             return info.param == Retry::DisableThenEnable
                                        ? std::string("DisableThenEnable")
                                        : std::string("SetThePortAgain");
                         });

// After a failed enable, enabling again retries instead of answering true
// while nothing listens.
TEST(OscPortFault, EnablingAgainAfterAFailureRetries) {
    TempFolder folder;
    ControllerRig rig{folder.path()};
    MainApplicationController& c = *rig;
    PortHolder other;
    ASSERT_TRUE(other.holds());
    ASSERT_TRUE(c.setOscReceivePort(other.port()));
    EXPECT_FALSE(c.setOscReceiveEnabled(true));
    other.release();
    EXPECT_TRUE(c.setOscReceiveEnabled(true));
    EXPECT_TRUE(c.oscReceiver().isListening());
}

} // namespace
