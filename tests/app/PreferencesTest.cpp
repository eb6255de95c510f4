/*
 * Runs the application controller against preferences files of many kinds and checks what it takes
 * from them, what it writes back and what it reports. The usual pattern is to put a file in the
 * temporary folder, build a ControllerRig that reads it, and let the rig go out of scope so that
 * pending changes reach the disk before the file is read again. Damaged files must give the
 * first-run defaults and be kept under another name, while unusable single values are skipped and
 * stay stored. Standard error is captured around the rig where the printed message matters.
 */
#include "WaitUntil.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "app/PreferencesFile.h"
#include "app/PreferencesTestSupport.h"
#include "devicesim/DeviceSimulator.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscUdpTestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A round trip: the first controller stores one setting of each kind, the file is compared as a
// whole, and a second controller has to come up with the same settings.
TEST_F(PreferencesTest, WrittenSettingsAreHonouredByTheNextStart) {
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    {
        ControllerRig rig(temp.path());
        MainApplicationController& c = *rig;
        c.setSensorLowestMidiNote(36);
        // The flag separates the primary input (true) from an auxiliary one (false). Devices are
        // chosen by index but stored by name: input 1 is kept as "In B", and output 2 further down
        // as "Out C".
        c.selectMidiInput(1, true);
        c.selectMidiInput(2, false);
        c.setOscSendEnabled(true);
        c.setOscSendRawFrames(true);
        // Without clearing first, the default would hold index 0 and the new destination would be
        // stored under 1.
        c.clearOscDestinations();
        ASSERT_EQ(c.addOscDestination("127.0.0.1", "9100"), 0);
        c.setOscReceivePort(port);
        ASSERT_TRUE(c.setOscReceiveEnabled(true));
        c.selectZoneMidiOutput(0, 2);
        c.setStartupPresetNone();
        c.setStartupAutodetects(false);
    }

    // Read after the first controller has gone, since changes still waiting for the timed save are
    // written at shutdown. Comparing complete maps also catches a key that should not have been
    // written.
    const PreferenceMap written = readPreferences(temp.path());
    const PreferenceMap expected{{"SonatilesLowestMIDINote", "36"},
                                 {"MIDIInputPrimary", "In B"},
                                 {"MIDIInputAuxiliary", "In C"},
                                 {"OSCTransmitEnabled", "1"},
                                 {"OSCTransmitRawDataEnabled", "1"},
                                 {"OSCTransmitHost0", "127.0.0.1"},
                                 {"OSCTransmitPort0", "9100"},
                                 {"OSCTransmitProtocol0", "1"},
                                 {"OSCReceivePort", std::to_string(port)},
                                 {"OSCReceiveEnabled", "1"},
                                 {"MIDIOutputZone0", "Out C"},
                                 {"StartupPreset", "__none__"},
                                 {"StartupAutodetectSonatilesOctave", "0"}};
    EXPECT_EQ(written, expected);

    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    EXPECT_EQ(c.sensorLowestMidiNote(), 36);
    // The stored note has to reach the emulator too, not just the controller's own value.
    EXPECT_EQ(c.emulator().lowestMidiNote(), 36);
    EXPECT_EQ(c.primaryMidiInputId(), 1);
    EXPECT_EQ(c.auxiliaryMidiInputIds(), std::vector<int>{2});
    EXPECT_TRUE(c.oscSendEnabled());
    EXPECT_TRUE(c.oscSendRawFrames());
    ASSERT_EQ(c.oscDestinations().size(), 1u); // no default next to a stored one
    EXPECT_EQ(c.oscDestinations()[0].port, "9100");
    EXPECT_TRUE(c.oscReceiveEnabled());
    EXPECT_EQ(c.oscReceiver().port(), port);
    EXPECT_EQ(c.zoneMidiOutputId(0), 2);
    EXPECT_TRUE(c.startupPresetIsNone());
    EXPECT_FALSE(c.startupAutodetects());
    // Nothing was rewritten by applying them, and a readable file stays.
    EXPECT_EQ(readPreferences(temp.path()), expected);
    EXPECT_FALSE(c.preferencesErrorOccurred());
    // A set-aside copy would mean that the file had been taken for damaged.
    EXPECT_TRUE(setAsideCopies(temp.path()).isEmpty());
}

// The controller stays alive for the whole test, so a key found on disk can only come from the
// timed save, not from the one at shutdown.
TEST_F(PreferencesTest, ChangesAreSavedAfterTheDelayWithoutWaitingForShutdown) {
    ControllerRig rig(temp.path());
    rig->setStartupStartsDevice(true);
    // The setter itself does not write; the change waits for the message loop to run.
    EXPECT_EQ(readPreferences(temp.path()).count("StartupStartSonatiles"), 0u);

    const auto deadline = juce::Time::getMillisecondCounter() + 15000;
    while (readPreferences(temp.path()).count("StartupStartSonatiles") == 0 &&
           juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_EQ(readPreferences(temp.path())["StartupStartSonatiles"], "1");
}

struct GarbageCase {
    const char* name;
    // Made when the case runs: some are megabytes, which every test process
    // would otherwise build (and copy) as it registers the cases.
    std::function<std::string()> content;
};

// A case's content as it is given.
std::function<std::string()> text(const char* content) {
    // The lambda keeps the pointer, not the text, so the argument has to outlive the registered
    // cases. String literals do.
    return [content] { return std::string(content); };
}

// Gives GoogleTest the case's name to print, as the function member has no readable form.
std::ostream& operator<<(std::ostream& out, const GarbageCase& c) {
    return out << c.name;
}

class GarbagePreferencesTest : public PreferencesTest,
                               public ::testing::WithParamInterface<GarbageCase> {};

// Each content has to end the same way: the controller starts with the defaults, reports an error,
// writes a fresh first-run file and keeps the damaged one beside it.
TEST_P(GarbagePreferencesTest, GiveTheFirstRunDefaults) {
    const juce::File file = temp.path().getChildFile("Sonatiles.properties");
    const std::string content = GetParam().content();
    // replaceWithData deletes the file for no data; an empty file is wanted.
    ASSERT_TRUE(content.empty() ? file.create().wasOk()
                                : file.replaceWithData(content.data(), content.size()));
    ASSERT_TRUE(file.existsAsFile());
    std::string message;
    testing::internal::CaptureStderr();
    {
        ControllerRig rig(temp.path());
        EXPECT_EQ(rig->zoneCount(), 1);
        // Several of the contents hold OSCTransmitEnabled set to 1, so false here shows that
        // nothing was picked out of a damaged file.
        EXPECT_FALSE(rig->oscSendEnabled());
        EXPECT_EQ(rig->oscDestinations().size(), 1u);
        EXPECT_TRUE(rig->startupPresetIsVibratoPitchBend());
        EXPECT_TRUE(rig->startupAutodetects());
        // Running the startup actions shows that the defaults also work in practice: the zone ends
        // up with two mapping factories.
        rig->runStartupActions();
        EXPECT_EQ(rig->zone(0)->mappingFactories().size(), 2u);
        EXPECT_TRUE(rig->preferencesErrorOccurred());
        message = rig->preferencesErrorMessage();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // The comparison is exact, so no key of the damaged file may leak into the new one.
    EXPECT_EQ(readPreferences(temp.path()), kFirstRunKeys);

    // The damaged file is kept, byte for byte, under a dated name beside the
    // new one, and the message says where.
    const juce::Array<juce::File> copies = setAsideCopies(temp.path());
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(isDatedCopyName(copies[0].getFileName().toStdString())) << copies[0].getFileName();
    EXPECT_EQ(fileBytes(copies[0]), content);
    EXPECT_NE(message.find(file.getFullPathName().toStdString()), std::string::npos) << message;
    EXPECT_NE(message.find("moved to " + copies[0].getFullPathName().toStdString()),
              std::string::npos)
        << message;
    // What is printed has to contain the same message that the status gives.
    EXPECT_NE(printed.find(message), std::string::npos) << printed;
}

std::string binaryHeaderWithHugeCount() {
    // The framework's binary form: magic number 0x1a2b3c4d (little-endian),
    // then a count, then strings; here a count that is a lie.
    std::string s("\x4d\x3c\x2b\x1a\xff\xff\xff\x7f", 8);
    // The count bytes ff ff ff 7f read as 0x7fffffff, over two billion strings, while just 1000
    // bytes follow. A reader that reserved room by the count would ask for far more than the file
    // can fill.
    s += std::string(1000, '\x01');
    return s;
}

std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

// A well-formed preferences file with `keys` keys and one value padded to
// `padding` bytes.
std::string manyKeys(int keys, std::size_t padding) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    // The padding goes into the first key and the others stay empty: manyKeys(3, 2) gives Key0 the
    // value "xx" and Key1 and Key2 no text. The padding counts the value alone, so the file comes
    // out longer than that; with one key the rest of the text adds 94 bytes.
    for (int i = 0; i < keys; ++i)
        text += "<VALUE name=\"Key" + std::to_string(i) + "\" val=\"" +
                (i == 0 ? std::string(padding, 'x') : std::string()) + "\"/>\n";
    return text + "</PROPERTIES>\n";
}

std::string randomBytes(std::size_t size) {
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    juce::Random random(1234);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(random.nextInt(256));
    return s;
}

// The large contents are passed as functions, so listing the cases here does not build them.
INSTANTIATE_TEST_SUITE_P(
    Cases, GarbagePreferencesTest,
    ::testing::Values(
        GarbageCase{"Empty", text("")},
        GarbageCase{"Text", text("this is not a preferences file\n")},
        GarbageCase{"TruncatedXml", text("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"OSCTr")},
        GarbageCase{"OtherDocument", text("<SonatilesPreset><VALUE name=\"OSCTransmitEnabled\" "
                                          "val=\"1\"/></SonatilesPreset>")},
        GarbageCase{"BinaryHeaderWithHugeCount", binaryHeaderWithHugeCount},
        GarbageCase{"RandomBytes", [] { return randomBytes(2 * 1024 * 1024); }},
        // These hung or crashed the framework's parser at every start.
        GarbageCase{"InstructionThenText", text("<?xml version=\"1.0\"?><PROPERTIES><VALUE "
                                                "name=\"OSCTransmitEnabled\" val=\"1\"/><?x?>b"
                                                "</PROPERTIES>")},
        GarbageCase{"DeepNesting",
                    [] {
                        // 100000 elements open inside one another before the first one closes,
                        // about 1.5 MB of text. A parser that recurses once per level can run out
                        // of stack on it.
                        return "<PROPERTIES>" + repeated("<VALUE>", 100000) +
                               repeated("</VALUE>", 100000) + "</PROPERTIES>";
                    }},
        GarbageCase{"HexReferenceCutShort", text("<PROPERTIES><VALUE name=\"a\" val=\"&#x")},
        // These took the framework many seconds to load.
        GarbageCase{"Huge", [] { return manyKeys(1, 2 * 1024 * 1024); }},
        GarbageCase{"TooManyKeys", [] { return manyKeys(PreferencesFile::kMaximumKeys + 1, 0); }},
        // The framework looks for the document element in the first 8 KB only.
        GarbageCase{"DocumentElementFarIn",
                    [] {
                        // The comment takes 4 + 9000 + 3 bytes, so the document element starts at
                        // offset 9007, beyond the first 8192 bytes.
                        return "<!--" + std::string(9000, 'c') +
                               "--><PROPERTIES><VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                               "</PROPERTIES>";
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each value is well-formed text but cannot be used: 200 is above the highest MIDI note, 127, and
// 70000 above the highest port, 65535. Every such setting falls back on its own, without the file
// being treated as damaged.
TEST_F(PreferencesTest, ValuesOutOfRangeAreSkipped) {
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"SonatilesLowestMIDINote", "200"},
                                   {"OSCReceivePort", "70000"},
                                   {"MIDIInputPrimary", "Unplugged keyboard"},
                                   {"MIDIInputAuxiliary", "Also gone"},
                                   {"MIDIOutputZone0", "Gone too"},
                                   {"OSCReceiveAddress", "not-an-address"}});
    {
        ControllerRig rig(temp.path());
        EXPECT_EQ(rig->sensorLowestMidiNote(), 48);
        EXPECT_EQ(rig->oscReceivePort(), 8001);
        // -1 stands for no device, as no connected one has the stored name.
        EXPECT_EQ(rig->primaryMidiInputId(), -1);
        EXPECT_TRUE(rig->auxiliaryMidiInputIds().empty());
        EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
        EXPECT_EQ(rig->oscReceiveAddress(), "127.0.0.1");
    }
    // The names stay, for when the devices come back.
    const PreferenceMap kept = readPreferences(temp.path());
    // at() throws when a key is missing, so a dropped key fails the test instead of reading as
    // empty text.
    EXPECT_EQ(kept.at("MIDIInputPrimary"), "Unplugged keyboard");
    EXPECT_EQ(kept.at("MIDIOutputZone0"), "Gone too");
    EXPECT_EQ(kept.at("SonatilesLowestMIDINote"), "200");
}

// The counterpart of the oversized cases above: contents just inside each limit must load without
// an error and without being moved.
TEST_F(PreferencesTest, FilesAtTheLimitsLoadWhereTheyAre) {
    const juce::File file = preferencesFileIn(temp.path());
    // Here the document element starts at offset 8007 (4 + 8000 + 3), still within the first 8192
    // bytes.
    const std::string farIn = "<!--" + std::string(8000, 'c') +
                              "--><PROPERTIES><VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                              "</PROPERTIES>";
    // The key count is exactly the maximum. For the size, 200 bytes are left free and the text
    // around the value takes 94 of them, so the file ends 106 bytes below the maximum.
    for (const std::string& content :
         {manyKeys(PreferencesFile::kMaximumKeys, 0),
          manyKeys(1, static_cast<std::size_t>(PreferencesFile::kMaximumFileSize) - 200), farIn}) {
        ASSERT_TRUE(file.replaceWithData(content.data(), content.size()));
        // Built anew in each pass and gone at its end, before the next content replaces the file.
        ControllerRig rig(temp.path());
        EXPECT_FALSE(rig->preferencesErrorOccurred()) << rig->preferencesErrorMessage();
        EXPECT_GE(rig->preferences().getAllProperties().size(), 1);
        EXPECT_TRUE(setAsideCopies(temp.path()).isEmpty());
    }
}

// The listen address of OSC input, from the preferences: only complete
// numeric addresses are taken; anything else listens on loopback, and says so.
TEST_F(PreferencesTest, ReceiveAddressMustBeACompleteNumericAddress) {
    struct Case {
        const char* stored;
        const char* listening;
    };
    // Short forms, hexadecimal, host names, surrounding spaces and a scope suffix are refused,
    // although some address parsers would accept them. The last three are complete and are used as
    // stored.
    for (const Case& c :
         {Case{"0", "127.0.0.1"}, Case{"1.2.3", "127.0.0.1"}, Case{"127.1", "127.0.0.1"},
          Case{"0x7f.0.0.1", "127.0.0.1"}, Case{"localhost", "127.0.0.1"}, Case{"", "127.0.0.1"},
          Case{" 127.0.0.2", "127.0.0.1"}, Case{"127.0.0.2 ", "127.0.0.1"},
          Case{"::1%lo", "127.0.0.1"}, Case{"127.0.0.2", "127.0.0.2"}, Case{"0.0.0.0", "0.0.0.0"},
          Case{"::1", "::1"}}) {
        SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
        // A fresh port for each pass, so that the bind checks below do not depend on the pass
        // before.
        const int port = osctest::freeUdpPort();
        ASSERT_GT(port, 0);
        writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                       {"OSCReceiveAddress", c.stored},
                                       {"OSCReceivePort", std::to_string(port)},
                                       {"OSCReceiveEnabled", "1"}});
        const bool fallsBack = std::string(c.stored) != c.listening;
        testing::internal::CaptureStderr();
        {
            ControllerRig rig(temp.path());
            EXPECT_EQ(rig->oscReceiveAddress(), c.listening);
            EXPECT_EQ(rig->oscReceiver().port(), port);
            const std::string listening = c.listening;
            // A colon marks an IPv6 address. The bind checks below are for IPv4, so "::1" is
            // checked by its address and port alone.
            if (listening.find(':') == std::string::npos) {
                // Bound where it says, and nowhere else.
                EXPECT_FALSE(osctest::UdpSocket(c.listening, port).isOpen());
                if (listening != "0.0.0.0") {
                    const char* other = listening == "127.0.0.1" ? "127.0.0.3" : "127.0.0.1";
                    EXPECT_TRUE(osctest::UdpSocket(other, port).isOpen());
                }
            }
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        // Checks both directions: the notice has to be there when the address was refused, and has
        // to be missing when it was accepted.
        EXPECT_EQ(printed.find("The preference \"OSCReceiveAddress\" is \"" +
                               std::string(c.stored) +
                               "\", not a complete numeric IPv4 or IPv6 "
                               "address; OSC input listens on 127.0.0.1") != std::string::npos,
                  fallsBack)
            << printed;
        // What the user stored is kept.
        EXPECT_EQ(readPreferences(temp.path())["OSCReceiveAddress"], c.stored);
    }
}

// Stored texts that look like XML: the framework parses every value when it
// saves, and some texts hang or overflow its parser. A host given over OSC can
// be any text; it is saved, the program still quits, and the next start reads
// it back exactly.
TEST_F(PreferencesTest, ValuesThatLookLikeXmlAreSavedAndReadBackExactly) {
    // 30000 unclosed tags of three characters make 90000 bytes, nested as deep as they are many.
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 30000; ++i)
            text += "<a>";
        return text;
    }();
    const std::string texts[] = {"<a><?x?>b",   "<a><?x?>b</a>", deep,    "<!DOCTYPE a><a/>",
                                 "<b>bold</b>", "  <unclosed",   "<a>&#x"};
    for (const std::string& text : texts) {
        // Cut to 40 characters, or the deeply nested text would flood the failure output.
        SCOPED_TRACE(text.substr(0, 40));
        {
            ControllerRig rig(temp.path());
            // The folder is shared by all passes, so the host stored by the previous one is still
            // there. Clearing it, or the default in the first pass, lets the new host take index
            // 0.
            rig->clearOscDestinations();
            ASSERT_EQ(rig->addOscDestination(text, "9100"), 0);
        }
        // The first controller has shut down by now, so this one can get the host from nowhere but
        // the file.
        ControllerRig rig(temp.path());
        const auto destinations = rig->oscDestinations();
        ASSERT_EQ(destinations.size(), 1u);
        EXPECT_EQ(destinations[0].host, text);
    }
}

} // namespace
