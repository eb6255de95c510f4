#pragma once

#include "keyboard/KeyEventListener.h"
#include "mappings/MappingSetting.h"

#include <cstdint>
#include <juce_core/juce_core.h>
#include <limits>
#include <lo/lo.h>
#include <string>
#include <vector>

class Mapping;
class OscMessage;

// What a zone's keys talk to: creates and removes one mapping per active key,
// and carries the settings, names, commands and preset element of one mapping
// type added to one zone. Key events (KeyEventListener, all that the keyboard
// hub sees of a factory) arrive on the sensor thread (touches) and the MIDI
// input thread (notes); everything else on the message and OSC threads.
class MappingFactory : public KeyEventListener {
public:
    ~MappingFactory() override = default;

    // Display name of the type; may contain a line break.
    virtual std::string getName() { return "Unknown\nMapping"; }
    virtual std::string getControlName() { return std::string(); }
    virtual std::string getShortName() { return std::string(); }
    virtual void setName(const std::string& shortName) { juce::ignoreUnused(shortName); }

    virtual Mapping* mappingForNote(int noteNumber) = 0;
    virtual std::vector<int> activeMappingNotes() = 0;
    virtual void removeAllMappings() = 0;
    virtual void removeMapping(int noteNumber) = 0;
    virtual void muteMapping(int noteNumber) = 0;
    virtual void muteAllMappings() = 0;
    virtual void unmuteMapping(int noteNumber, bool resendCurrentValue) = 0;
    virtual void unmuteAllMappings(bool resendCurrentValue) = 0;

    enum BypassState { NotBypassed = 0, Bypassed = 1, PartiallyBypassed = 2 };
    virtual int bypassState() = 0;
    virtual void setBypassed(bool bypassed) = 0;

    // A reply for a recognised command, or null. The caller owns the reply.
    virtual OscMessage* handleControlMessage(const char* path, const char* types, int numValues,
                                             lo_arg** values, lo_message message) {
        juce::ignoreUnused(path, types, numValues, values, message);
        return nullptr;
    }

    // The type's settings, in preset order, for editors and the factory's own
    // commands and presets: read and write one with MappingSetting::read and
    // write. The table is built once and stays valid for the program's
    // lifetime. Any thread.
    virtual const std::vector<MappingSetting>& settings() {
        static const std::vector<MappingSetting> none;
        return none;
    }
    // The index in settings() of the setting with the preset key, or -1.
    int settingIndex(const std::string& key) {
        const std::vector<MappingSetting>& table = settings();
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].key != nullptr && key == table[i].key)
                return static_cast<int>(i);
        return -1;
    }
    // Setting `index` of settings(): its value (NaN for an index out of
    // range), and writing it through its limits (Refused for an index out of
    // range). Any thread.
    double settingValue(int index) {
        const std::vector<MappingSetting>& table = settings();
        if (index < 0 || index >= static_cast<int>(table.size()))
            return std::numeric_limits<double>::quiet_NaN();
        return table[static_cast<std::size_t>(index)].read(*this);
    }
    virtual MappingSetting::Outcome setSetting(int index, double value) {
        const std::vector<MappingSetting>& table = settings();
        if (index < 0 || index >= static_cast<int>(table.size()))
            return MappingSetting::Outcome::Refused;
        return table[static_cast<std::size_t>(index)].write(*this, value);
    }

    // Moves whenever a setting's value changes; any thread.
    virtual std::uint64_t changeCounter() const { return 0; }

    // The factory's preset element; the caller owns it.
    virtual juce::XmlElement* getPreset() = 0;
    virtual bool loadPreset(const juce::XmlElement* preset) = 0;
};
