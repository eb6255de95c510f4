#include "app/StatusMessage.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "core/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A status is shown until it is cleared; only the statuses that echo write
// each report on standard error, through the sink.
TEST(StatusMessageTest, ReportSetsClearResetsAndOnlyAnEchoingStatusPrints) {
    struct Case {
        const char* name;
        StatusMessage::Echo echo;
        std::vector<std::string> printed;
    };
    const Case cases[] = {
        {"Quiet", StatusMessage::Echo::None, {}},
        {"Echoing", StatusMessage::Echo::StandardError, {"first problem", "second problem"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LogCapture capture;
        StatusMessage status(test.echo);
        EXPECT_FALSE(status.occurred());
        EXPECT_EQ(status.message(), "");

        status.report("first problem");
        EXPECT_TRUE(status.occurred());
        EXPECT_EQ(status.message(), "first problem");
        status.report("second problem"); // the latest text is shown
        EXPECT_EQ(status.message(), "second problem");

        status.clear();
        EXPECT_FALSE(status.occurred());
        EXPECT_EQ(status.message(), "");
        EXPECT_EQ(capture.errors(), test.printed);
        EXPECT_TRUE(capture.out().empty());
    }
}

// The writers report from their own threads while the windows poll.
TEST(StatusMessageTest, ReportsFromAnotherThreadAreReadWhole) {
    StatusMessage status;
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            status.report(i % 2 == 0 ? a : b);
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string text = status.message();
        EXPECT_TRUE(text.empty() || text == a || text == b);
    }
    writer.join();
    EXPECT_TRUE(status.occurred());
}

// Each service keeps its status through the controller: the device's is set
// by a failed start and cleared by the service; the logging status echoes.
TEST_F(ControllerTest, ServiceStatusesAreSetAndClearedThroughTheController) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    LogCapture capture;

    EXPECT_FALSE(c.startSensorDevice(temp.child("no such device").getFullPathName().toStdString(),
                                     MainApplicationController::DevicePath::StandIn));
    EXPECT_TRUE(c.deviceErrorOccurred());
    EXPECT_EQ(c.sensor().status().message(), MainApplicationController::kFailedToOpen);
    c.sensor().clearStatus();
    EXPECT_FALSE(c.deviceErrorOccurred());
    EXPECT_EQ(c.deviceErrorMessage(), "");

    c.reportLoggingError("disk gone");
    EXPECT_TRUE(c.logging().status().occurred());
    EXPECT_EQ(c.loggingErrorMessage(), "disk gone");
    c.logging().clear();
    EXPECT_FALSE(c.loggingErrorOccurred());

    // The device's status is shown only; the logging one is also printed.
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"disk gone"});
}

} // namespace
