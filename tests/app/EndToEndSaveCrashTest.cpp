// End-to-end: the program killed (SIGKILL) while it saves a preset, again
// and again. The preset stays whole, at most one temporary file is ever
// beside it, and the next start removes that one.

#include "app/EndToEndSupport.h"
#include "app/PresetFile.h"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <random>
#include <thread>

namespace {

constexpr const char* kOk = "/sonatiles/control/result i 0";

class EndToEndSaveCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built: "
                         << e2e::sonatilesProgram().getFullPathName();
    }
    void TearDown() override { app.kill(); }

    // The files beside the preset but the preset itself.
    std::vector<std::string> besideThePreset() const {
        std::vector<std::string> names;
        for (const juce::File& f :
             presets.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
            if (f != preset)
                names.push_back(f.getFileName().toStdString());
        return names;
    }

    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
    juce::File presets = folder.child("presets");
    juce::File preset = presets.getChildFile("song.snpreset");
};

TEST_F(EndToEndSaveCrashTest, KilledWhileSavingLeavesAWholePresetAndTheNextStartTidiesUp) {
    constexpr int kKills = 10;
    constexpr int kSavesPerBurst = 40;
    ASSERT_TRUE(presets.createDirectory());
    e2e::OscOutput osc;
    ASSERT_TRUE(osc.ready());
    const int port = osctest::freeUdpPort();
    PreferenceMap preferences = e2e::oscPreferences(osc.port(), port);
    // Each start after the first loads the eight zones saved last.
    preferences["StartupPreset"] = "__last__";
    writePreferences(app.preferencesFolder(), preferences);
    const std::string path = preset.getFullPathName().toStdString();

    // A first save, remembered in the preferences within their save delay.
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    for (int zone = 0; zone < 7; ++zone) {
        ASSERT_TRUE(e2e::sendCommand(port, "/control/add-segment"));
        ASSERT_EQ(osc.nextReply(), kOk);
    }
    ASSERT_TRUE(e2e::sendCommand(port, "/control/preset-save", {"s", path}));
    ASSERT_EQ(osc.nextReply(), kOk);
    ASSERT_TRUE(osctest::waitUntil(
        [&] { return readPreferences(app.preferencesFolder()).count("LastSavedPreset") == 1; },
        e2e::kStartTimeout))
        << app.outputs();

    lo_address address = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    ASSERT_NE(address, nullptr);
    std::mt19937 random(4711);
    std::uniform_int_distribution<int> delayMs(0, 30);
    int leftBehind = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        if (kill > 0) {
            ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
            // The start removed what the kill before left.
            EXPECT_TRUE(besideThePreset().empty());
        }
        // A burst of saves, which the program works through one after the
        // other, and a kill somewhere in it (a reply left from the burst
        // before only makes the kill come sooner).
        for (int save = 0; save < kSavesPerBurst; ++save)
            ASSERT_GT(lo_send(address, "/sonatiles/control/preset-save", "s", path.c_str()), 0);
        ASSERT_FALSE(osc.nextReply().empty()) << app.outputs();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        app.kill();

        const PresetFile::ReadResult read = PresetFile::read(preset);
        ASSERT_EQ(read.status, PresetFile::Status::Ok);
        EXPECT_EQ(read.keyboardSegments->getNumChildElements(), 8);
        const std::vector<std::string> left = besideThePreset();
        EXPECT_LE(left.size(), 1u);
        for (const std::string& name : left)
            EXPECT_EQ(name, ".song.snpreset.tmp");
        leftBehind += left.empty() ? 0 : 1;
    }
    lo_address_free(address);
    std::printf("%d of %d kills left a temporary file\n", leftBehind, kKills);

    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    EXPECT_TRUE(besideThePreset().empty());
    ASSERT_GE(app.terminate(), 0.0) << app.outputs();
}

} // namespace
