// End-to-end: the program's command line, its first run, and preferences
// written in one run and honoured in the next.

#include "app/EndToEndSupport.h"

#include <gtest/gtest.h>

namespace {

// Runs the program one or more times per test on the same home and configuration folders, so the
// preferences file is what carries state from one run to the next. Runs that end by themselves use
// launch() and waitForExit(); those that stay up use start(), which waits for the ready text, and
// then terminate(). The tests read preferences only after terminate(), when the program has
// finished writing. Each launch has its own output files, so the texts checked are those of the
// latest run.
constexpr const char* kOk = "/sonatiles/control/result i 0";

class EndToEndProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built: "
                         << e2e::sonatilesProgram().getFullPathName();
    }
    // Ends a run that a failed assertion left behind; good endings are checked by terminate() in
    // the tests.
    void TearDown() override { app.kill(); }

    // Stops the run and checks that it ended well.
    void terminate() {
        // A failed ASSERT leaves only this helper, not the test that called it. It spares the exit
        // code check for a run that had to be killed.
        ASSERT_GE(app.terminate(), 0.0) << app.outputs();
        EXPECT_EQ(app.exitCode(), 0) << app.outputs();
    }
    bool send(int port, const std::string& path, const std::vector<std::string>& args = {}) {
        return e2e::sendCommand(port, path, args);
    }

    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
};

TEST_F(EndToEndProgramTest, CommandLine) {
    // Not start(): that waits for the ready text and gives false when the program ends without it.
    ASSERT_TRUE(app.launch({"--help"}));
    ASSERT_TRUE(app.waitForExit(e2e::kStartTimeout));
    EXPECT_EQ(app.exitCode(), 0);
    for (const char* option : {"--headless", "--demo", "--devicesim PATH", "--log", "--help"})
        EXPECT_NE(app.stdoutText().find(option), std::string::npos) << option;

    ASSERT_TRUE(app.launch({"--no-such-option"}));
    ASSERT_TRUE(app.waitForExit(e2e::kStartTimeout));
    // A command line that is not understood gives 2; the valid one below, whose simulator is
    // missing, gives 1.
    EXPECT_EQ(app.exitCode(), 2);
    EXPECT_NE(app.stderrText().find("unknown option '--no-such-option'"), std::string::npos);

    ASSERT_TRUE(app.launch({"--headless", "--demo", "--devicesim",
                            folder.child("missing").getFullPathName().toStdString()}));
    ASSERT_TRUE(app.waitForExit(e2e::kStartTimeout));
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_NE(app.stderrText().find("no simulator program"), std::string::npos) << app.outputs();

    // With no display the plain command says so on one line, then runs
    // headless until it is stopped.
    ASSERT_TRUE(app.start({})) << app.outputs();
    // launch() passes both display variables empty, which counts as not set. A match at position 0
    // means the notice is the very first output.
    EXPECT_EQ(app.stdoutText().rfind("Sonatiles: no display (DISPLAY and WAYLAND_DISPLAY are not "
                                     "set); running headless.\n",
                                     0),
              0u)
        << app.outputs();
    EXPECT_NE(app.stdoutText().find("Press Ctrl-C to quit"), std::string::npos);
    terminate();
}

TEST_F(EndToEndProgramTest, FirstRunDefaultsArePreferencesWritten) {
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    EXPECT_NE(app.stdoutText().find("OSC control is off"), std::string::npos) << app.outputs();
    terminate();
    const PreferenceMap expected{{"StartupPreset", "__vib_pb__"},
                                 {"StartupAutodetectSonatilesOctave", "1"}};
    // The whole map is compared, so an extra key fails as well as a missing one.
    EXPECT_EQ(readPreferences(app.preferencesFolder()), expected);
}

TEST_F(EndToEndProgramTest, GarbagePreferencesActLikeAFirstRun) {
    // The program has not run yet, so its folder may not exist.
    app.preferencesFolder().createDirectory();
    // An array, not a pointer: there is a zero byte after the first five, where a length taken by
    // strlen would stop. sizeof covers the rest.
    const char garbage[] = "\x89PROP\x00\x01<<VALUE name=\xff garbage garbage";
    ASSERT_TRUE(
        preferencesFileIn(app.preferencesFolder()).replaceWithData(garbage, sizeof garbage));
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    terminate();
    const PreferenceMap written = readPreferences(app.preferencesFolder());
    // at() throws for a missing key; asking count() first turns that into a failed comparison.
    EXPECT_EQ(written.count("StartupPreset") ? written.at("StartupPreset") : "", "__vib_pb__");
}

TEST_F(EndToEndProgramTest, PreferencesWrittenInOneRunAreHonouredInTheNext) {
    e2e::OscOutput osc;
    ASSERT_TRUE(osc.ready());
    const int port = osctest::freeUdpPort();
    PreferenceMap preferences = e2e::oscPreferences(osc.port(), port);
    // Replaces the "__none__" from oscPreferences(), so that zone 0 has mappings to list.
    preferences["StartupPreset"] = "__vib_pb__";
    writePreferences(app.preferencesFolder(), preferences);

    // First run: the start-up preset gives zone 0 two mappings; the lowest
    // note and standalone mode are set over OSC.
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    ASSERT_TRUE(send(port, "/control/segment0/list-mappings"));
    // The types are one integer and two strings: the count 2, then one string for each mapping.
    // The strings themselves are not compared.
    EXPECT_EQ(osc.nextReply().rfind("/sonatiles/control/segment0/list-mappings/result iss 2", 0),
              0u);
    ASSERT_TRUE(send(port, "/control/sn-set-lowest-midi-note", {"i", "36"}));
    EXPECT_EQ(osc.nextReply(), kOk);
    ASSERT_TRUE(send(port, "/control/set-midi-in-keyboard", {"s", "standalone"}));
    EXPECT_EQ(osc.nextReply(), kOk);
    terminate();
    const PreferenceMap written = readPreferences(app.preferencesFolder());
    EXPECT_EQ(written.at("SonatilesLowestMIDINote"), "36");
    // The command's word "standalone" is stored in this marked form.
    EXPECT_EQ(written.at("MIDIInputPrimary"), "__standalone__");
    EXPECT_EQ(written.at("OSCReceivePort"), std::to_string(port));

    // Second run, with the demo device: key 12 of the simulator now sounds
    // as 48 instead of 60, and standalone mode plays it.
    ASSERT_TRUE(app.start({"--headless", "--demo"})) << app.outputs();
    // The note is the lowest note plus the key: 36 + 12 = 48. A lost setting would show as 60,
    // which is 48 + 12.
    EXPECT_FALSE(osc.waitForPrefix("/sonatiles/on i 48").empty()) << app.outputs();
    // The search goes on from the line found above and does not look back, so this message has to
    // come after that one.
    EXPECT_FALSE(osc.waitForPrefix("/midi/noteon iii 48").empty()) << app.outputs();
    terminate();
}

} // namespace
