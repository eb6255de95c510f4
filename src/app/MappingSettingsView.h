#pragma once

#include "mappings/MappingSetting.h"

#include <string>
#include <vector>

// What a window may read and write of one mapping factory, without the
// factory itself: its names, bypass, type and settings table, and the few
// values of one type that the table does not carry. MappingService hands
// one out for the length of a call; it must not be kept.
//
// Message thread only.
class MappingSettingsView {
public:
    enum BypassState { NotBypassed = 0, Bypassed = 1, PartiallyBypassed = 2 };
    // The release angle type's note slots, which its table does not carry.
    enum class ReleaseSlot { UpNote, UpVelocity, DownNote, DownVelocity };

    virtual ~MappingSettingsView() = default;

    virtual std::string getName() = 0;
    virtual std::string getShortName() = 0;
    // The mapping type, as its presets name it ("Control", "Vibrato",
    // "PitchBend", ...: MappingTypeRegistry::presetName); "" for a type the
    // registry does not know.
    virtual std::string typeName() = 0;
    virtual int bypassState() = 0;
    virtual void setBypassed(bool bypassed) = 0;

    // The type's settings table, as MappingFactory::settings.
    virtual const std::vector<MappingSetting>& settings() = 0;
    // The index in settings() of the setting with the preset key, or -1.
    virtual int settingIndex(const std::string& key) = 0;
    // As MappingFactory::settingValue and setSetting.
    virtual double settingValue(int index) = 0;
    virtual MappingSetting::Outcome setSetting(int index, double value) = 0;

    // A release angle slot's value; NaN for a factory of another type.
    virtual double releaseSlot(ReleaseSlot which, int slot) = 0;
    // Writes it; nothing for a factory of another type.
    virtual void setReleaseSlot(ReleaseSlot which, int slot, int value) = 0;

protected:
    MappingSettingsView() = default;
    MappingSettingsView(const MappingSettingsView&) = default;
    MappingSettingsView& operator=(const MappingSettingsView&) = default;
};
