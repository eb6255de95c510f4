// End-to-end: the built program, driven over OSC with oscsend, answering
// through its sender to an oscdump.

#include "app/EndToEndSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the real program headless and checks each OSC command by its answer and by the presets it
// saves. SetUp fixes both UDP ports in the preferences file before the start, so that the program
// opens its receiver and sender on them. The tests then go in lock-step: send() one command,
// reply() for its answer. Answers share one stream and carry no request number, so an answer left
// unread would be taken for that of the next command. Zones count from 0 and a run begins with
// one, so the first add-segment makes segment1.
constexpr const char* kOk = "/sonatiles/control/result i 0";
constexpr const char* kFailed = "/sonatiles/control/result i 1";

class EndToEndOscTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built: "
                         << e2e::sonatilesProgram().getFullPathName();
        ASSERT_TRUE(osc.ready());
        receivePort = osctest::freeUdpPort();
        writePreferences(app.preferencesFolder(), e2e::oscPreferences(osc.port(), receivePort));
        ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
        // start() has already waited for the ready text. This checks that the receiver opened on
        // the chosen port; otherwise each command would fail later with nothing but a timeout.
        ASSERT_NE(
            app.stdoutText().find("OSC control on 127.0.0.1 port " + std::to_string(receivePort)),
            std::string::npos)
            << app.outputs();
    }
    void TearDown() override {
        // No process runs after a skipped SetUp, so the clean end is checked only for a live one.
        if (app.running()) {
            // terminate() gives the seconds until the exit, or -1.0 when the signal could not be
            // sent or the program did not end in time.
            EXPECT_GE(app.terminate(), 0.0) << app.outputs();
            EXPECT_EQ(app.exitCode(), 0) << app.outputs();
        }
    }

    bool send(const std::string& path, const std::vector<std::string>& args = {}) {
        return e2e::sendCommand(receivePort, path, args);
    }
    // Lines that are not control replies, such as note messages, are passed over. After the
    // timeout the result is empty, which fails the comparisons below.
    std::string reply() { return osc.nextReply(); }
    // A preset document as saved by the program.
    std::unique_ptr<juce::XmlElement> savedPreset(const juce::File& file) {
        return juce::parseXML(file);
    }

    // The order of these members matters: app takes its path from folder, and being destroyed
    // first it is killed before its folder goes.
    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
    e2e::OscOutput osc;
    int receivePort = 0;
};

TEST_F(EndToEndOscTest, CommandsActAndAnswer) {
    ASSERT_TRUE(send("/control/add-segment"));
    EXPECT_EQ(reply(), kOk);
    // The type is right and only the value is refused, so there is an answer, result 1. A wrong
    // type gets no answer at all, as the next test shows.
    ASSERT_TRUE(send("/control/sn-set-lowest-midi-note", {"i", "30"}));
    EXPECT_EQ(reply(), kFailed);
    ASSERT_TRUE(send("/control/sn-set-lowest-midi-note", {"i", "60"}));
    EXPECT_EQ(reply(), kOk);
    // Nothing has been started yet, so there is nothing to stop.
    ASSERT_TRUE(send("/control/sn-stop"));
    EXPECT_EQ(reply(), kFailed);
    // Nothing creates this path in the test's own folder, so the start fails whatever devices the
    // machine has.
    ASSERT_TRUE(send("/control/sn-start",
                     {"s", folder.child("no-device").getFullPathName().toStdString()}));
    EXPECT_EQ(reply(), kFailed);
    ASSERT_TRUE(send("/control/segment1/set-range", {"ii", "40", "50"}));
    EXPECT_EQ(reply(), kOk);
    ASSERT_TRUE(send("/control/segment1/list-mappings"));
    // The number is the count of mappings: a new zone has none, so no names follow the 0.
    EXPECT_EQ(reply(), "/sonatiles/control/segment1/list-mappings/result i 0");
    ASSERT_TRUE(send("/control/list-midi-out"));
    // Only the beginning is compared, because the ports listed depend on the machine. This reply
    // has no "/sonatiles" in front, unlike the device listing below.
    EXPECT_EQ(reply().rfind("/list-midi-out/result i", 0), 0u);
    ASSERT_TRUE(send("/control/sn-list-devices"));
    EXPECT_EQ(reply().rfind("/sonatiles/control/sn-list-devices/result i", 0), 0u);
    ASSERT_TRUE(send("/control/delete-segment", {"i", "1"}));
    EXPECT_EQ(reply(), kOk);
    // The same command again: zone 1 is gone after the first, so this one must fail.
    ASSERT_TRUE(send("/control/delete-segment", {"i", "1"}));
    EXPECT_EQ(reply(), kFailed);
}

TEST_F(EndToEndOscTest, WrongTypesAndStrayInputAreIgnored) {
    osctest::UdpSocket socket;
    const char garbage[] = "\x01\x02 not an OSC packet \xff";
    // sizeof counts the terminating zero too, so the datagram is the whole array.
    ASSERT_TRUE(socket.sendTo(receivePort, garbage, sizeof garbage));
    // From here on the commands have an argument of the wrong type, an incomplete or unknown path,
    // or a foreign prefix. None may answer, so no reply is read between them.
    ASSERT_TRUE(send("/control/sn-set-lowest-midi-note", {"s", "60"}));
    ASSERT_TRUE(send("/control/sn-set-lowest-midi-note", {"f", "60.0"}));
    ASSERT_TRUE(send("/control/preset-load", {"i", "1"}));
    ASSERT_TRUE(send("/control/preset-save", {"f", "1.5"}));
    ASSERT_TRUE(send("/control/sn-start", {"i", "0"}));
    ASSERT_TRUE(send("/control/delete-segment", {"s", "0"}));
    ASSERT_TRUE(send("/control/set-midi-in-keyboard", {"s", "keyboard"}));
    ASSERT_TRUE(send("/control/set-midi-in-aux", {"f", "1.0"}));
    ASSERT_TRUE(send("/control/segment0/set-midi-out", {"s", "x"}));
    ASSERT_TRUE(send("/control/segment0/"));
    ASSERT_TRUE(send("/control/no-such-command", {"i", "1"}));
    // Called directly because send() would put "/sonatiles" in front.
    ASSERT_TRUE(osctest::oscsend(receivePort, {"/elsewhere/control/add-segment"}));
    // The first reply after all that is the listing's.
    ASSERT_TRUE(send("/control/list-midi-in"));
    // Silence is proved without waiting for a timeout: had an earlier message answered, its reply
    // would come out here first and the prefix would not match.
    EXPECT_EQ(reply().rfind("/list-midi-in/result i", 0), 0u)
        << ::testing::PrintToString(osc.seen());
    ASSERT_TRUE(send("/control/delete-segment", {"i", "1"}));
    EXPECT_EQ(reply(), kFailed); // still one zone only
}

TEST_F(EndToEndOscTest, PresetSavedCheckedChangedOnDiskAndLoadedBack) {
    ASSERT_TRUE(send("/control/add-segment"));
    EXPECT_EQ(reply(), kOk);
    ASSERT_TRUE(send("/control/segment1/set-range", {"ii", "30", "40"}));
    EXPECT_EQ(reply(), kOk);
    ASSERT_TRUE(send("/control/segment1/add-mapping", {"i", "1"}));
    // The content is left open, but the reply must be read, or it would pass for the answer to
    // preset-save.
    EXPECT_FALSE(reply().empty());

    const juce::File first = folder.child("first.snpreset");
    ASSERT_TRUE(send("/control/preset-save", {"s", first.getFullPathName().toStdString()}));
    // The save happens in another process, so the file is read only after its answer has come.
    ASSERT_EQ(reply(), kOk);

    auto document = savedPreset(first);
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(first.loadFileAsString().startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_EQ(document->getTagName(), "SonatilesPreset");
    EXPECT_EQ(document->getStringAttribute("format"), "0.1");
    ASSERT_EQ(document->getNumChildElements(), 1);
    juce::XmlElement* segments = document->getChildElement(0);
    EXPECT_EQ(segments->getTagName(), "KeyboardSegments");
    // The zone from the start and the added one; index 1 below is segment1.
    ASSERT_EQ(segments->getNumChildElements(), 2);
    juce::XmlElement* second = segments->getChildElement(1);
    ASSERT_EQ(second->getTagName(), "Segment");
    ASSERT_GE(second->getNumChildElements(), 1);
    juce::XmlElement* properties = second->getChildElement(0);
    EXPECT_EQ(properties->getTagName(), "Properties");
    // Child 0 is Properties, so the mappings begin at 1.
    for (int i = 1; i < second->getNumChildElements(); ++i)
        EXPECT_EQ(second->getChildElement(i)->getTagName(), "MappingFactory");
    // Finds a VALUE element by its name attribute, or gives null. The pointer belongs to the
    // parsed document and is valid only while that lives.
    const auto value = [](juce::XmlElement* props, const char* key) -> juce::XmlElement* {
        for (auto* v : props->getChildWithTagNameIterator("VALUE"))
            if (v->getStringAttribute("name") == key)
                return v;
        return nullptr;
    };
    ASSERT_NE(value(properties, "noteMin"), nullptr);
    EXPECT_EQ(value(properties, "noteMin")->getStringAttribute("val"), "30");
    EXPECT_EQ(value(properties, "noteMax")->getStringAttribute("val"), "40");
    EXPECT_EQ(value(properties, "outputPort")->getStringAttribute("val"), "1");

    // Changed on disk, loaded back, saved again: the change is there.
    value(properties, "noteMin")->setAttribute("val", "33");
    ASSERT_TRUE(document->writeTo(first));
    // No command ever sent 33, and the clear comes before the load, so a 33 in the second file can
    // only have come through the loaded preset.
    ASSERT_TRUE(send("/control/preset-clear"));
    EXPECT_EQ(reply(), kOk);
    ASSERT_TRUE(send("/control/preset-load", {"s", first.getFullPathName().toStdString()}));
    EXPECT_EQ(reply(), kOk);
    // A second file, so that the check does not read back the edited one.
    const juce::File again = folder.child("again.snpreset");
    ASSERT_TRUE(send("/control/preset-save", {"s", again.getFullPathName().toStdString()}));
    ASSERT_EQ(reply(), kOk);
    auto reloaded = savedPreset(again);
    ASSERT_NE(reloaded, nullptr);
    juce::XmlElement* reloadedSegments = reloaded->getChildByName("KeyboardSegments");
    ASSERT_NE(reloadedSegments, nullptr);
    ASSERT_EQ(reloadedSegments->getNumChildElements(), 2);
    EXPECT_EQ(value(reloadedSegments->getChildElement(1)->getChildElement(0), "noteMin")
                  ->getStringAttribute("val"),
              "33");
}

TEST_F(EndToEndOscTest, BadPresetsFailAndKeepTheZones) {
    ASSERT_TRUE(send("/control/add-segment"));
    EXPECT_EQ(reply(), kOk);
    const juce::File good = folder.child("good.snpreset");
    ASSERT_TRUE(send("/control/preset-save", {"s", good.getFullPathName().toStdString()}));
    ASSERT_EQ(reply(), kOk);
    const juce::String text = good.loadFileAsString();

    struct Case {
        const char* name;
        juce::String contents;
    };
    // Well-formed XML of great size: one padding comment has 40 characters, and 450000 of them
    // make 18,000,000.
    juce::String huge = "<SonatilesPreset><KeyboardSegments/>";
    huge += juce::String::repeatedString("<!-- padding padding padding padding -->", 450000);
    huge += "</SonatilesPreset>";
    // The first two cases are made from a preset the program has just saved. Half of it leaves the
    // root element unclosed; the changed root name differs only in case and is replaced in both
    // tags, so that text still parses.
    const Case cases[] = {
        {"truncated", text.substring(0, text.length() / 2)},
        {"wrong root", text.replace("SonatilesPreset", "sonatilespreset")},
        {"no segments", "<SonatilesPreset format=\"0.1\"><Other/></SonatilesPreset>"},
        {"not xml", "this is not a preset"},
        {"very large", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const juce::File bad = folder.child("bad.snpreset");
        ASSERT_TRUE(bad.replaceWithText(c.contents));
        // A load that dropped the old zones before it had checked the file would fail the segment1
        // query below.
        ASSERT_TRUE(send("/control/preset-load", {"s", bad.getFullPathName().toStdString()}));
        EXPECT_EQ(reply(), kFailed);
        // Both zones are still there: the second one answers.
        ASSERT_TRUE(send("/control/segment1/list-mappings"));
        ASSERT_EQ(reply(), "/sonatiles/control/segment1/list-mappings/result i 0");
    }

    // Missing keys: the zone set-up is not complete; the load answers and the
    // program goes on.
    const juce::File sparse = folder.child("sparse.snpreset");
    ASSERT_TRUE(sparse.replaceWithText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<SonatilesPreset format=\"0.1\"><KeyboardSegments>"
                                       "<Segment><Properties/></Segment>"
                                       "</KeyboardSegments></SonatilesPreset>"));
    ASSERT_TRUE(send("/control/preset-load", {"s", sparse.getFullPathName().toStdString()}));
    const std::string answer = reply();
    EXPECT_TRUE(answer == kOk || answer == kFailed) << answer;
    // A program that had died on the sparse preset would leave this without an answer.
    ASSERT_TRUE(send("/control/list-midi-in"));
    EXPECT_EQ(reply().rfind("/list-midi-in/result", 0), 0u);
}

} // namespace
