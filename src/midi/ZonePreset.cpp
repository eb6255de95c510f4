/*
 * Saves a zone to its preset element and loads it back, with the settings table driving both
 * directions so that they agree on keys and order. Loading removes the old factories, applies the
 * settings and then builds the new factories, which therefore load into a zone already set up. A
 * failed load stops where it is and undoes nothing.
 */
#include "midi/ZonePreset.h"

#include "core/PresetValues.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <vector>

std::unique_ptr<juce::XmlElement> ZonePreset::write() const {
    auto segment = std::make_unique<juce::XmlElement>("Segment");
    juce::XmlElement* properties = segment->createNewChildElement("Properties");
    for (const ZoneSetting& setting : ZoneSettings::table())
        PresetValues::addSetting(*properties, setting, setting.read(zone_));

    // Held while the factory list is walked. The segment takes ownership of each child added; a
    // factory that returns null is left out.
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

    // Every value goes through the zone's setters, in preset order, except
    // that an MPE zone is placed and announced once its member count and
    // pitch wheel range are read. A key that is missing fails the load; a
    // value the limits drop leaves the zone's.
    const std::vector<ZoneSetting>& table = ZoneSettings::table();
    bool mpe = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ZoneSetting& setting = table[i];
        double value = 0.0;
        const PresetValues::SettingRead read =
            PresetValues::readSetting(*properties, setting, setting.defaultValue, value);
        if (read == PresetValues::SettingRead::Missing)
            return false;
        if (read == PresetValues::SettingRead::Dropped)
            continue;
        // Mode is entry 1, but pitch wheel range is 12 and member count 13, so writing MPE here
        // would place the zone with the old values.
        if (static_cast<int>(i) == ZoneSettings::kMode && value == MidiKeyboardSegment::ModeMpe)
            mpe = true;
        else
            setting.write(zone_, value);
    }

    // After a refused MPE placement the zone is off, not in the mode it had before the load.
    if (mpe && !zone_.setModeMpe())
        zone_.setModeOff();

    for (const auto* child : element.getChildWithTagNameIterator("MappingFactory")) {
        if (!child->hasAttribute("type"))
            return false;
        const int typeIndex =
            zone_.mappingTypeIndex(child->getStringAttribute("type").toStdString());
        // An unknown type is skipped and the load goes on; a missing type fails it.
        if (typeIndex < 0)
            continue;
        MappingFactory* factory = zone_.createMappingFactory(typeIndex);
        if (factory == nullptr)
            continue;
        if (!factory->loadPreset(child)) {
            // The factory has not been handed to the zone yet, so it must be deleted here.
            delete factory;
            return false;
        }
        zone_.addMappingFactory(factory, false);
    }

    return true;
}
