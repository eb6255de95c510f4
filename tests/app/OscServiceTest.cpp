/*
 * Drives the OSC settings through a real MainApplicationController and checks both what takes
 * effect and what is stored. A ControllerRig's controller reads the preferences in the fixture's
 * temporary folder as it starts, so keys a test wants read have to be written before the rig is
 * built. Setters are then checked twice: on the sender, the receiver or the sensor device, and on
 * the preference keys. Destinations are stored as numbered groups of host, port and protocol keys,
 * and reception is tried on a port taken from the system.
 */
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// OSC

TEST_F(ControllerTest, OscDestinationsAreStoredAndClearedWithinTheirSixteenKeys) {
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"OSCTransmitHost16", "keep.example"},
                                   {"OSCTransmitPort16", "9"}});
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    // Index 16 is out of the range that is read: the default stands alone.
    ASSERT_EQ(c.oscDestinations().size(), 1u);

    // The default already holds index 0, so the first added destination gets index 1, and that
    // index is the suffix of its three keys.
    EXPECT_EQ(c.addOscDestination("10.0.0.2", "9000"), 1);
    EXPECT_EQ(c.preferences().getValue("OSCTransmitHost1"), "10.0.0.2");
    EXPECT_EQ(c.preferences().getValue("OSCTransmitPort1"), "9000");
    EXPECT_EQ(c.preferences().getValue("OSCTransmitProtocol1"), "1");
    // An empty host or an empty port is refused with -1 and takes up no index: the sender still
    // has the default plus one, hence 2.
    EXPECT_EQ(c.addOscDestination("", "9000"), -1);
    EXPECT_EQ(c.addOscDestination("host", ""), -1);
    EXPECT_EQ(c.oscSender().numDestinations(), 2);

    // Clearing has to empty the sender as well as the stored keys. getValue gives an empty text
    // for a blanked key and for an absent one, so the host and port checks accept either, while
    // the protocol key must be gone.
    c.clearOscDestinations();
    EXPECT_EQ(c.oscSender().numDestinations(), 0);
    EXPECT_TRUE(c.oscDestinations().empty());
    EXPECT_EQ(c.preferences().getValue("OSCTransmitHost1"), "");
    EXPECT_EQ(c.preferences().getValue("OSCTransmitPort1"), "");
    EXPECT_FALSE(c.preferences().containsKey("OSCTransmitProtocol1"));
    EXPECT_FALSE(c.preferences().containsKey("OSCTransmitHost0"));
    // Clearing stops at the last index that is read, 15, so the entry stored under 16 survives.
    EXPECT_EQ(c.preferences().getValue("OSCTransmitHost16"), "keep.example");

    c.setOscSendEnabled(true);
    EXPECT_TRUE(c.oscSender().isEnabled());
    EXPECT_EQ(c.preferences().getValue("OSCTransmitEnabled"), "1");
    // This switch acts on the sensor device rather than on the sender, though its key is named
    // like the sender's.
    c.setOscSendRawFrames(true);
    EXPECT_TRUE(c.sensorDevice().sendRawMessages());
    EXPECT_EQ(c.preferences().getValue("OSCTransmitRawDataEnabled"), "1");
}

struct StoredDestinationCase {
    const char* name;
    PreferenceMap keys;
    std::vector<std::string> expected; // "host:port" in order
};

// GoogleTest prints a failing parameter with this; without it the struct would appear as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const StoredDestinationCase& c) {
    return out << c.name;
}

// ControllerTest brings the fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class StoredDestinationTest : public ControllerTest,
                              public ::testing::WithParamInterface<StoredDestinationCase> {};

TEST_P(StoredDestinationTest, OnlyCompleteEntriesAreRead) {
    // The parameter is const, so its keys are copied before the startup preset is set to none.
    PreferenceMap keys = GetParam().keys;
    keys["StartupPreset"] = "__none__";
    writePreferences(temp.path(), keys);
    ControllerRig rig(temp.path());
    std::vector<std::string> got;
    for (const auto& d : rig->oscDestinations())
        got.push_back(d.host + ":" + d.port);
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Preferences, StoredDestinationTest,
                         ::testing::Values(StoredDestinationCase{"NoProtocolMeansUdp",
                                                                 {{"OSCTransmitHost3", "10.1.1.1"},
                                                                  {"OSCTransmitPort3", "7000"}},
                                                                 {"10.1.1.1:7000"}},
                                           StoredDestinationCase{"UnknownProtocolIsSkipped",
                                                                 {{"OSCTransmitHost3", "10.1.1.1"},
                                                                  {"OSCTransmitPort3", "7000"},
                                                                  {"OSCTransmitProtocol3", "2"}},
                                                                 {"127.0.0.1:8000"}},
                                           StoredDestinationCase{
                                               "BlankedAndHalfEntriesAreSkipped",
                                               {{"OSCTransmitHost0", ""},
                                                {"OSCTransmitPort0", ""},
                                                {"OSCTransmitHost1", "a.example"},
                                                {"OSCTransmitPort2", "1"},
                                                {"OSCTransmitHost4", "b.example"},
                                                {"OSCTransmitPort4", "4000"},
                                                {"OSCTransmitHost5", "c.example"},
                                                {"OSCTransmitPort5", "5000"},
                                                {"OSCTransmitProtocol5", "4"}},
                                               {"b.example:4000", "c.example:5000"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, ReceptionUsesTheStoredPortAndCanMove) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    // Ports are taken from the system so that parallel tests do not collide.
    juce::DatagramSocket probe;
    // Binding to port 0 lets the system choose. The probe has to be closed again before the
    // controller can bind the same number.
    ASSERT_TRUE(probe.bindToPort(0, "127.0.0.1"));
    const int port = probe.getBoundPort();
    probe.shutdown();

    // While reception is off, a new port is stored but nothing is opened; enabling is what binds
    // it.
    EXPECT_TRUE(c.setOscReceivePort(port));
    EXPECT_FALSE(c.oscReceiver().isListening());
    EXPECT_EQ(c.preferences().getValue("OSCReceivePort"), juce::String(port));

    EXPECT_TRUE(c.setOscReceiveEnabled(true));
    EXPECT_EQ(c.oscReceiver().port(), port);
    EXPECT_EQ(c.preferences().getValue("OSCReceiveEnabled"), "1");
    EXPECT_TRUE(c.setOscReceiveEnabled(true)); // no change

    // A refused address must leave no key behind; the key appears once a valid address is set.
    EXPECT_FALSE(c.setOscReceiveAddress("not an address"));
    EXPECT_FALSE(c.preferences().containsKey("OSCReceiveAddress"));
    EXPECT_TRUE(c.setOscReceiveAddress("127.0.0.1"));
    EXPECT_EQ(c.preferences().getValue("OSCReceiveAddress"), "127.0.0.1");

    // Disabling closes the socket and stores "0" instead of removing the key.
    EXPECT_TRUE(c.setOscReceiveEnabled(false));
    EXPECT_FALSE(c.oscReceiver().isListening());
    EXPECT_EQ(c.preferences().getValue("OSCReceiveEnabled"), "0");
}

} // namespace
