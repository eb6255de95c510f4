#include "midi/ZonePreset.h"

#include "core/PresetValues.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <algorithm>
#include <string>

namespace {

// The keys of the "Properties" element, in the order they are written and
// read.
constexpr const char* kPresetKeys[] = {
    "outputPort",
    "mode",
    "channelMask",
    "noteMin",
    "noteMax",
    "outputChannelLowest",
    "outputTransposition",
    "damperPedalEnabled",
    "usesKeyboardChannelPressure",
    "usesKeyboardPitchWheel",
    "usesKeyboardModWheel",
    "usesKeyboardMidiControllers",
    "pitchWheelRange",
    "retransmitMaxPolyphony",
    "useVoiceStealing",
};

const juce::XmlElement* findValue(const juce::XmlElement& properties, const char* name) {
    for (const auto* child : properties.getChildWithTagNameIterator("VALUE"))
        if (child->getStringAttribute("name") == name)
            return child;
    return nullptr;
}

} // namespace

std::unique_ptr<juce::XmlElement> ZonePreset::write() const {
    auto segment = std::make_unique<juce::XmlElement>("Segment");
    juce::XmlElement* properties = segment->createNewChildElement("Properties");
    const auto add = [properties](const char* name, const juce::String& value) {
        juce::XmlElement* entry = properties->createNewChildElement("VALUE");
        entry->setAttribute("name", name);
        entry->setAttribute("val", value);
    };
    const auto flag = [](bool b) { return juce::String(b ? 1 : 0); };

    add("outputPort", juce::String(zone_.outputPort()));
    add("mode", juce::String(zone_.mode()));
    add("channelMask", juce::String(zone_.channelMask()));
    add("noteMin", juce::String(zone_.noteMin()));
    add("noteMax", juce::String(zone_.noteMax()));
    add("outputChannelLowest", juce::String(zone_.outputChannelLowest()));
    add("outputTransposition", juce::String(zone_.outputTransposition()));
    add("damperPedalEnabled", flag(zone_.damperPedalEnabled()));
    add("usesKeyboardChannelPressure", flag(zone_.usesKeyboardChannelPressure()));
    add("usesKeyboardPitchWheel", flag(zone_.usesKeyboardPitchWheel()));
    add("usesKeyboardModWheel", flag(zone_.usesKeyboardModWheel()));
    add("usesKeyboardMidiControllers", flag(zone_.usesKeyboardMidiControllers()));
    PresetValues::addFloat(*properties, "pitchWheelRange", zone_.pitchWheelRange(),
                           MidiKeyboardSegment::kDefaultPitchWheelRange);
    add("retransmitMaxPolyphony", juce::String(zone_.polyphony()));
    add("useVoiceStealing", flag(zone_.voiceStealingEnabled()));

    const juce::ScopedLock sl(zone_.factoriesLock_);
    for (MappingFactory* factory : zone_.factories_)
        if (juce::XmlElement* element = factory->getPreset())
            segment->addChildElement(element);
    return segment;
}

bool ZonePreset::read(const juce::XmlElement& element) const {
    const PianoKeyboard::KeyDataScope sl(zone_.keyboard());
    zone_.removeAllMappingFactories();

    const juce::XmlElement* properties = element.getChildByName("Properties");
    if (properties == nullptr)
        return false;

    // An MPE zone is placed and announced once its member count and pitch
    // wheel range are read.
    bool mpe = false;
    for (const char* key : kPresetKeys) {
        const juce::XmlElement* entry = findValue(*properties, key);
        if (entry == nullptr)
            return false;
        const juce::String text = entry->getStringAttribute("val");
        const int value = text.getIntValue();
        const std::string name(key);
        if (name == "outputPort") {
            zone_.setOutputPort(value);
        } else if (name == "mode") {
            if (value == MidiKeyboardSegment::ModePassThrough)
                zone_.setModePassThrough();
            else if (value == MidiKeyboardSegment::ModeMonophonic)
                zone_.setModeMonophonic();
            else if (value == MidiKeyboardSegment::ModePolyphonic)
                zone_.setModePolyphonic();
            else if (value == MidiKeyboardSegment::ModeMpe)
                mpe = true;
            else
                zone_.setModeOff();
        } else if (name == "channelMask") {
            zone_.setChannelMask(value);
        } else if (name == "noteMin") {
            zone_.noteMin_.store(std::clamp(value, 0, 127));
        } else if (name == "noteMax") {
            zone_.noteMax_.store(std::clamp(value, 0, 127));
        } else if (name == "outputChannelLowest") {
            zone_.setOutputChannelLowest(value);
        } else if (name == "outputTransposition") {
            zone_.setOutputTransposition(value);
        } else if (name == "damperPedalEnabled") {
            zone_.setDamperPedalEnabled(value != 0);
        } else if (name == "usesKeyboardChannelPressure") {
            zone_.setUsesKeyboardChannelPressure(value != 0);
        } else if (name == "usesKeyboardPitchWheel") {
            zone_.setUsesKeyboardPitchWheel(value != 0);
        } else if (name == "usesKeyboardModWheel") {
            zone_.setUsesKeyboardModWheel(value != 0);
        } else if (name == "usesKeyboardMidiControllers") {
            zone_.setUsesKeyboardMidiControllers(value != 0);
        } else if (name == "pitchWheelRange") {
            zone_.setPitchWheelRange(
                PresetValues::finiteFloat(text, MidiKeyboardSegment::kDefaultPitchWheelRange));
        } else if (name == "retransmitMaxPolyphony") {
            zone_.maxPolyphony_.store(std::clamp(value, 0, 16));
        } else if (name == "useVoiceStealing") {
            zone_.setVoiceStealingEnabled(value != 0);
        }
    }

    if (mpe && !zone_.setModeMpe())
        zone_.setModeOff();

    for (const auto* child : element.getChildWithTagNameIterator("MappingFactory")) {
        if (!child->hasAttribute("type"))
            return false;
        const int typeIndex =
            zone_.mappingTypeIndex(child->getStringAttribute("type").toStdString());
        if (typeIndex < 0)
            continue;
        MappingFactory* factory = zone_.createMappingFactory(typeIndex);
        if (factory == nullptr)
            continue;
        if (!factory->loadPreset(child)) {
            delete factory;
            return false;
        }
        zone_.addMappingFactory(factory, false);
    }

    if (zone_.mode() == MidiKeyboardSegment::ModePolyphonic)
        zone_.setPolyphony(zone_.polyphony());
    return true;
}
