#include "midi/ZoneFactoryList.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

// Deletes a factory that is no longer listed anywhere. Its mappings stay
// subscribed to the keys' note messages until the hub's next delivery, and a
// delivery already in progress on a key thread may still call one of them; a
// release angle mapping then asks its factory to remove it. So the mappings
// are handed to the scheduler first and the pending unsubscriptions applied,
// which waits for such a delivery to end; only then does the factory go.
// Message or OSC thread.
void deleteFactory(PianoKeyboard& keyboard, MappingFactory* factory) {
    if (factory == nullptr)
        return;
    factory->removeAllMappings();
    keyboard.applyPendingChanges();
    delete factory;
}

} // namespace

void ZoneFactoryList::addMpeDefaults() const {
    struct Default {
        int controller;
        int inputParameter;
        int outputDefault;
    };
    // Input parameters of the control mapping: 2 the Y position, 3 the
    // contact area.
    static constexpr Default kDefaults[] = {{74, 2, 64},
                                            {MidiKeyboardSegment::kChannelPressure, 3, 0}};
    for (const Default& wanted : kDefaults) {
        bool present = false;
        for (MappingFactory* factory : zone_.mappingFactories()) {
            const int index = factory->settingIndex("midiControllerNumber");
            if (index >= 0 && static_cast<int>(factory->settingValue(index)) == wanted.controller)
                present = true;
        }
        if (present)
            continue;
        MappingFactory* factory = zone_.createMappingFactory(zone_.mappingTypeIndex("Control"));
        if (factory == nullptr)
            continue;
        const int controller = factory->settingIndex("midiControllerNumber");
        const int input = factory->settingIndex("inputParameter");
        const int outputDefault = factory->settingIndex("outputDefault");
        if (controller < 0 || input < 0 || outputDefault < 0) {
            delete factory;
            continue;
        }
        factory->setSetting(input, wanted.inputParameter);
        factory->setSetting(outputDefault, wanted.outputDefault);
        factory->setSetting(controller, wanted.controller);
        zone_.addMappingFactory(factory, true);
    }
}

std::string ZoneFactoryList::autoName(MappingFactory* factory) const {
    std::string base;
    for (const char c : factory->getName())
        if (std::isalnum(static_cast<unsigned char>(c)))
            base += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const auto inUse = [this](const std::string& candidate) {
        for (MappingFactory* listed : zone_.factories_) {
            const std::string controlName = listed->getControlName();
            const auto slash = controlName.rfind('/');
            const std::string tail =
                slash == std::string::npos ? controlName : controlName.substr(slash + 1);
            if (tail == candidate)
                return true;
        }
        return false;
    };
    std::string candidate = base;
    for (int suffix = 2; inUse(candidate); ++suffix)
        candidate = base + std::to_string(suffix);
    return candidate;
}

void ZoneFactoryList::add(MappingFactory* factory, bool autoNaming) const {
    if (factory == nullptr)
        return;
    const juce::ScopedLock sl(zone_.factoriesLock_);
    if (std::find(zone_.factories_.begin(), zone_.factories_.end(), factory) !=
        zone_.factories_.end())
        return;
    if (autoNaming)
        factory->setName(autoName(factory));
    zone_.factories_.push_back(factory);
    if (zone_.splitter_.bypassState() == MappingFactory::Bypassed)
        factory->setBypassed(true);
    zone_.splitter_.addFactory(factory);
    zone_.factoriesChanged();
}

void ZoneFactoryList::remove(MappingFactory* factory) const {
    MappingFactory* removed = nullptr;
    {
        const juce::ScopedLock sl(zone_.factoriesLock_);
        const auto found = std::find(zone_.factories_.begin(), zone_.factories_.end(), factory);
        if (found != zone_.factories_.end()) {
            // Off the splitter first: its write lock waits until no key
            // thread is inside the factory.
            zone_.splitter_.removeFactory(factory);
            removed = factory;
            zone_.factories_.erase(found);
        }
        zone_.factoriesChanged();
    }
    deleteFactory(zone_.keyboard_, removed);
}

void ZoneFactoryList::removeAll() const {
    std::vector<MappingFactory*> removed;
    {
        const juce::ScopedLock sl(zone_.factoriesLock_);
        zone_.splitter_.removeAllFactories();
        removed.swap(zone_.factories_);
        zone_.factoriesChangeCounter_ = zone_.nextFactoriesChange();
        if (!removed.empty())
            zone_.changeCounter_.fetch_add(1);
    }
    for (MappingFactory* factory : removed)
        deleteFactory(zone_.keyboard_, factory);
}
