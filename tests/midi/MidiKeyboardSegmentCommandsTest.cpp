// The zone's control commands, its presets and its lifetime.
#include "midi/ZoneTestFixture.h"

using namespace zone_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// --- Control commands ---------------------------------------------------------------

TEST_F(ZoneTest, ControlCommandsValidateTheirArguments) {
    // Bounds given in the wrong order are swapped, so 100 and 50 become the range 50-100. The
    // result codes are 0 when a command is applied, 1 when a value is refused, and -1 when the
    // argument types do not fit or the command is unknown.
    EXPECT_EQ(resultCode(command("/set-range", Command().i(100).i(50))), 0);
    EXPECT_EQ(zone->noteMin(), 50);
    EXPECT_EQ(zone->noteMax(), 100);
    // Note 200 is above the MIDI limit of 127. The command is refused as a whole, so the range
    // stays as it was.
    EXPECT_EQ(resultCode(command("/set-range", Command().i(10).i(200))), 1);
    EXPECT_EQ(zone->noteMax(), 100);
    // The second argument is a float, which is a type mismatch and not a bad value, hence -1.
    EXPECT_EQ(resultCode(command("/set-range", Command().i(10).f(20.0f))), -1);

    // Transposition is limited to 48 semitones either way, and a direct request beyond that is
    // refused.
    EXPECT_EQ(resultCode(command("/set-transpose", Command().i(49))), 1);
    EXPECT_EQ(resultCode(command("/set-transpose", Command().i(40))), 0);
    // An octave step is clamped instead of refused: 40 + 12 = 52 becomes 48, and the command still
    // reports success.
    EXPECT_EQ(resultCode(command("/set-transpose-octave-up")), 0);
    EXPECT_EQ(zone->outputTransposition(), 48);
    EXPECT_EQ(resultCode(command("/set-transpose", Command().i(-40))), 0);
    // The lower end works the same way: -40 - 12 = -52 becomes -48.
    EXPECT_EQ(resultCode(command("/set-transpose-octave-down")), 0);
    EXPECT_EQ(zone->outputTransposition(), -48);
    EXPECT_EQ(resultCode(command("/set-transpose", Command().s("up"))), -1);

    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("polyphonic"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModePolyphonic);
    // Switching to polyphonic by command leaves this zone with a single voice; more voices have to
    // be asked for separately.
    EXPECT_EQ(zone->polyphony(), 1);
    // The mode name has to match exactly. An unknown name is refused and the previous mode stays.
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("Poly"))), 1);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModePolyphonic);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("passthrough"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModePassThrough);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("mono"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModeMonophonic);
    // A name that merely begins with "off" does not match, so the comparison covers the whole
    // string.
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("offline"))), 1);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("off"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModeOff);

    EXPECT_EQ(resultCode(command("/set-midi-stealing", Command().i(1))), 0);
    EXPECT_TRUE(zone->voiceStealingEnabled());
    // The range is stored as a float but is accepted as an integer too; a string holding a digit
    // is not converted.
    EXPECT_EQ(resultCode(command("/set-pitchwheel-range", Command().i(7))), 0);
    EXPECT_FLOAT_EQ(zone->pitchWheelRange(), 7.0f);
    EXPECT_EQ(resultCode(command("/set-pitchwheel-range", Command().s("7"))), -1);
    EXPECT_EQ(resultCode(command("/no-such-command")), -1);
}

TEST_F(ZoneTest, AddMappingNamesFactoriesAfterTheirType) {
    // The difference from this starting value is checked below, so the test does not depend on
    // where the counter begins.
    const int counter = zone->factoriesChangeCounter();
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(2))), 0);
    // The optional string replaces the name that would be derived from the mapping type.
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(4).s("taps"))), 0);
    // The types run from 0 to 6, so 7 is a value out of range and gives 1, while the string in the
    // next command is a wrong type and gives -1.
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(7))), 1);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().s("vibrato"))), -1);
    // Four of the six commands succeeded, and the two that failed left the counter alone.
    EXPECT_EQ(zone->factoriesChangeCounter(), counter + 4);

    // The caller owns the reply, so it is held in a unique_ptr. The message values read below
    // belong to it and must not be used after it is gone.
    std::unique_ptr<OscMessage> list(command("/list-mappings"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->path(), "/list-mappings/result");
    // The type string is one integer for the count followed by one string per factory, so its
    // length varies with the number of mappings.
    EXPECT_EQ(list->types(), "issss");
    lo_arg** values = lo_message_get_argv(list->message());
    EXPECT_EQ(oscArgInt32(values[0]), 4);
    EXPECT_STREQ(oscArgString(values[1]), "vibrato");
    // The second factory of the same type gets the suffix 2, which keeps both reachable by name.
    // The first one has no number.
    EXPECT_STREQ(oscArgString(values[2]), "vibrato2");
    EXPECT_STREQ(oscArgString(values[3]), "pitchbend");
    EXPECT_STREQ(oscArgString(values[4]), "taps");
    // The zone and its splitter must hold the same factories in the same order, since the splitter
    // is what the zone registers with the hub.
    EXPECT_EQ(zone->splitter().factories(), zone->mappingFactories());
}

TEST_F(ZoneTest, MappingCommandsReachTheFactoryByShortName) {
    command("/add-mapping", Command().i(1));
    command("/add-mapping", Command().i(1));
    // Clearing the log here leaves only what the following commands add to it.
    log.clear();

    std::unique_ptr<OscMessage> pong(command("/mapping/vibrato2/ping"));
    ASSERT_NE(pong, nullptr);
    // The factory sees just the end of the path, "/ping", as the log below shows. The reply comes
    // back under the full prefix, so the sender can tell which mapping answered.
    EXPECT_EQ(pong->path(), "/mapping/vibrato2/pong");
    EXPECT_EQ(resultCode(command("/mapping/vibrato2/ok")), 0);
    // An unknown command still reaches the named factory, and the failure is reported after that;
    // the log contains it for this reason.
    EXPECT_EQ(resultCode(command("/mapping/vibrato2/unknown")), -1);
    EXPECT_THAT(log.copy(), ElementsAre("command /ping", "command /ok", "command /unknown"));

    // A name with no command after it, with an empty command, or with no factory behind it gives
    // -1 in each case.
    EXPECT_EQ(resultCode(command("/mapping/vibrato")), -1);
    EXPECT_EQ(resultCode(command("/mapping/vibrato/")), -1);
    EXPECT_EQ(resultCode(command("/mapping/nobody/ping")), -1);

    // Deleting a factory destroys it and takes it out of the splitter too. The remaining one keeps
    // the name "vibrato2" and is not renumbered, so names already in use stay valid.
    EXPECT_EQ(resultCode(command("/mapping/vibrato/delete")), 0);
    ASSERT_EQ(zone->mappingFactories().size(), 1u);
    EXPECT_EQ(zone->mappingFactories()[0]->getShortName(), "vibrato2");
    EXPECT_EQ(zone->splitter().factories(), zone->mappingFactories());
    EXPECT_EQ(log.destroyed, 1);
}

TEST_F(ZoneTest, BypassedSplitterBypassesNewFactories) {
    // The bypass is set before any factory exists, so the new factory can get the state only from
    // the splitter when it is added.
    zone->splitter().setBypassed(true);
    command("/add-mapping", Command().i(0));
    ASSERT_EQ(zone->mappingFactories().size(), 1u);
    EXPECT_EQ(zone->mappingFactories()[0]->bypassState(), MappingFactory::Bypassed);
}

// --- Presets ------------------------------------------------------------------------

TEST_F(ZoneTest, PresetRoundTrip) {
    // The settings differ from one another where they can, so that a value stored under the wrong
    // key would show up after loading.
    zone->setOutputPort(3);
    zone->setModePolyphonic();
    // Bits 0 and 2 are set, which selects channels 1 and 3.
    zone->setChannelMask(0x0005);
    zone->setNoteRange(36, 96);
    zone->setOutputChannelLowest(2);
    zone->setOutputTransposition(-7);
    zone->setDamperPedalEnabled(false);
    zone->setUsesKeyboardPitchWheel(true);
    zone->setUsesKeyboardMidiControllers(true);
    zone->setPitchWheelRange(12.5f);
    zone->setPolyphony(6);
    zone->setVoiceStealingEnabled(true);
    command("/add-mapping", Command().i(1));
    command("/add-mapping", Command().i(2));

    const std::unique_ptr<juce::XmlElement> preset = zone->getPreset();
    ASSERT_EQ(preset->getTagName(), "Segment");
    const juce::XmlElement* properties = preset->getChildByName("Properties");
    ASSERT_NE(properties, nullptr);
    std::vector<std::string> keys;
    for (const auto* value : properties->getChildIterator())
        keys.push_back(value->getStringAttribute("name").toStdString());
    // Both the names and their order are fixed here. Renaming a key would make presets already
    // saved fail to load, because a missing key is an error.
    EXPECT_THAT(keys,
                ElementsAre("outputPort", "mode", "channelMask", "noteMin", "noteMax",
                            "outputChannelLowest", "outputTransposition", "damperPedalEnabled",
                            "usesKeyboardChannelPressure", "usesKeyboardPitchWheel",
                            "usesKeyboardModWheel", "usesKeyboardMidiControllers",
                            "pitchWheelRange", "retransmitMaxPolyphony", "useVoiceStealing"));
    // One Properties element and one element for each of the two mappings.
    EXPECT_EQ(preset->getNumChildElements(), 3);

    // The second zone shares the keyboard and the log but starts with its own settings, so the
    // values below can come only from the preset.
    TestZone loaded(keyboard, log);
    ASSERT_TRUE(loaded.loadPreset(*preset));
    EXPECT_EQ(loaded.outputPort(), 3);
    EXPECT_EQ(loaded.mode(), MidiKeyboardSegment::ModePolyphonic);
    EXPECT_EQ(loaded.channelMask(), 0x0005);
    EXPECT_EQ(loaded.noteMin(), 36);
    EXPECT_EQ(loaded.noteMax(), 96);
    EXPECT_EQ(loaded.outputChannelLowest(), 2);
    EXPECT_EQ(loaded.outputTransposition(), -7);
    EXPECT_FALSE(loaded.damperPedalEnabled());
    EXPECT_FALSE(loaded.usesKeyboardChannelPressure());
    EXPECT_TRUE(loaded.usesKeyboardPitchWheel());
    EXPECT_FALSE(loaded.usesKeyboardModWheel());
    EXPECT_TRUE(loaded.usesKeyboardMidiControllers());
    EXPECT_FLOAT_EQ(loaded.pitchWheelRange(), 12.5f);
    EXPECT_EQ(loaded.polyphony(), 6);
    EXPECT_TRUE(loaded.voiceStealingEnabled());
    // The free channels are not stored but rebuilt from the loaded settings: six voices from
    // channel 2 upwards give 2 to 7.
    EXPECT_THAT(loaded.freeChannels(), ElementsAre(2, 3, 4, 5, 6, 7));

    // Loaded factories keep their control names but have no short names.
    const std::vector<MappingFactory*> factories = loaded.mappingFactories();
    ASSERT_EQ(factories.size(), 2u);
    EXPECT_EQ(factories[0]->getControlName(), "/sonatiles/mapping/segment3/vibrato");
    EXPECT_EQ(factories[0]->getShortName(), "");

    // The empty short name is reachable, first factory first, and a new
    // factory of the same type avoids the loaded name.
    std::unique_ptr<OscMessage> pong(
        loaded.handleControlMessage("/mapping//ping", "", 0, nullptr, nullptr));
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->path(), "/mapping//pong");
    Command add;
    add.i(1);
    // The arguments are passed as separate types, count and values, so the command object has to
    // stay alive for the whole call.
    EXPECT_EQ(resultCode(loaded.handleControlMessage("/add-mapping", add.types(), add.count(),
                                                     add.values(), nullptr)),
              0);
    EXPECT_EQ(loaded.mappingFactories().back()->getShortName(), "vibrato2");
}

TEST_F(ZoneTest, PresetMissingALaterKeyFailsAfterApplyingTheEarlierOnes) {
    const std::unique_ptr<juce::XmlElement> preset = zone->getPreset();
    juce::XmlElement* properties = preset->getChildByName("Properties");
    // Changing noteMin to 40 gives a value that the fresh zone does not have by default, which
    // makes it visible whether the key was applied.
    for (auto* value : properties->getChildIterator())
        if (value->getStringAttribute("name") == "noteMin")
            value->setAttribute("val", 40);
    // The last key of the list is removed, so all the earlier ones are read before the load fails.
    // The argument true also deletes the element.
    properties->removeChildElement(properties->getChildByAttribute("name", "useVoiceStealing"),
                                   true);

    TestZone loaded(keyboard, log);
    EXPECT_FALSE(loaded.loadPreset(*preset));
    // Loading does not roll back: a zone whose load returned false can hold a mixture of old and
    // new settings.
    EXPECT_EQ(loaded.noteMin(), 40);
}

TEST_F(ZoneTest, PresetFactoryElements) {
    // Builds a preset with one valid Vibrato mapping and then lets the caller alter that element,
    // so each case below differs from a loadable preset in one place.
    const auto withFactory = [this](const std::function<void(juce::XmlElement&)>& edit) {
        std::unique_ptr<juce::XmlElement> preset = zone->getPreset();
        auto* factory = preset->createNewChildElement("MappingFactory");
        factory->setAttribute("type", "Vibrato");
        auto* value = factory->createNewChildElement("VALUE");
        value->setAttribute("name", "controlName");
        value->setAttribute("val", "/x");
        edit(*factory);
        return preset;
    };

    TestZone loaded(keyboard, log);
    EXPECT_TRUE(loaded.loadPreset(*withFactory([](juce::XmlElement&) {})));
    EXPECT_EQ(loaded.mappingFactories().size(), 1u);

    // An unknown type is skipped.
    EXPECT_TRUE(
        loaded.loadPreset(*withFactory([](juce::XmlElement& f) { f.setAttribute("type", "X"); })));
    // The unknown type adds nothing, and the factory from the load before is gone as well, because
    // loading replaces the mappings instead of adding to them.
    EXPECT_THAT(loaded.mappingFactories(), IsEmpty());

    // A missing type, or a factory that fails to load, stops with false; the
    // failed factory is deleted.
    EXPECT_FALSE(
        loaded.loadPreset(*withFactory([](juce::XmlElement& f) { f.removeAttribute("type"); })));
    // The count is taken just before the failing load, so factories destroyed by the earlier loads
    // do not enter the comparison.
    const int destroyedBefore = log.destroyed;
    // The "fail" attribute makes the test factory refuse to load. Its type is known, so it is
    // created first and then has to be destroyed.
    EXPECT_FALSE(
        loaded.loadPreset(*withFactory([](juce::XmlElement& f) { f.setAttribute("fail", 1); })));
    EXPECT_THAT(loaded.mappingFactories(), IsEmpty());
    EXPECT_EQ(log.destroyed, destroyedBefore + 1);

    // Without a Properties element there is nothing to read the settings from, and the load fails.
    EXPECT_FALSE(loaded.loadPreset(juce::XmlElement("Segment")));
}

TEST(ZoneMappingTypes, NamesAndUnknownTypes) {
    PianoKeyboard keyboard;
    // This uses the real zone class and not the test subclass, so the built-in mapping types are
    // what is looked up.
    MidiKeyboardSegment zone(keyboard);
    EXPECT_EQ(MidiKeyboardSegment::mappingTypeName(3), "Split Key");
    // An unknown type gives an empty name here and a null factory below, and the command turns
    // that into the result 1 without adding anything.
    EXPECT_EQ(MidiKeyboardSegment::mappingTypeName(7), "");
    EXPECT_EQ(MidiKeyboardSegment::mappingTypeIndex("ReleaseAngle"), 6);
    EXPECT_EQ(zone.createMappingFactory(7), nullptr);
    Command add;
    add.i(7);
    EXPECT_EQ(resultCode(zone.handleControlMessage("/add-mapping", add.types(), add.count(),
                                                   add.values(), nullptr)),
              1);
    EXPECT_TRUE(zone.mappingFactories().empty());
}

// --- Lifecycle and converters ------------------------------------------------------

TEST_F(ZoneTest, RegistersItsSplitterWithTheHubForItsLifetime) {
    auto other = std::make_unique<TestZone>(keyboard, log);
    // The address is kept as the key for the hub lookup. After the zone is destroyed it is only
    // passed to that lookup by the test and never dereferenced here.
    MidiKeyboardSegment* raw = other.get();
    EXPECT_EQ(keyboard.mappingFactory(raw), &other->splitter());
    Command add;
    add.i(0);
    EXPECT_EQ(resultCode(other->handleControlMessage("/add-mapping", add.types(), add.count(),
                                                     add.values(), nullptr)),
              0);
    ASSERT_EQ(other->mappingFactories().size(), 1u);
    other.reset();
    // The zone has to withdraw its entry when it is destroyed; otherwise the hub would keep a
    // pointer to a splitter that no longer exists.
    EXPECT_EQ(keyboard.mappingFactory(raw), nullptr);
    // The zone owns its mapping factories, so the one added above is destroyed with it.
    EXPECT_EQ(log.destroyed, 1);
}

TEST_F(ZoneTest, ConvertersAreSharedByReferenceCount) {
    OscMidiConverter* first = zone->acquireConverter(128);
    // A second request for the same number returns the existing converter and raises its count to
    // 2.
    EXPECT_EQ(zone->acquireConverter(128), first);
    EXPECT_EQ(first->midiOutputRouter(), &router);
    zone->releaseConverter(128);
    // The first release lowers the count from 2 to 1, so the other user still finds the converter.
    // The second brings it to 0 and removes it.
    EXPECT_EQ(zone->converter(128), first);
    zone->releaseConverter(128);
    EXPECT_EQ(zone->converter(128), nullptr);

    // Stderr is captured because the surplus release reports its error there and returns nothing
    // that could be checked.
    testing::internal::CaptureStderr();
    zone->releaseConverter(128);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "BUG: releasing a missing OSC-MIDI converter\n");
}

} // namespace
