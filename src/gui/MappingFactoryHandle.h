#pragma once

#include <cstdint>
#include <functional>
#include <optional>

class MainApplicationController;
class MappingSettingsView;

// How a window names one mapping factory: its zone's number, its position in
// the zone's list, and the zone's factory counter when the window was built
// for it. Every use looks the factory up again through the controller, and a
// handle whose zone has gained, lost or reordered factories since is stale:
// it reaches nothing until its window is rebuilt (the mapping list rebuilds
// its rows at its next synchronise). So a factory deleted by an OSC command
// or a preset load is never touched through an old handle.
//
// Message thread only.
class MappingFactoryHandle {
public:
    MappingFactoryHandle() = default;
    MappingFactoryHandle(MainApplicationController* controller, int zoneNumber, int factoryIndex,
                         int factoriesChangeCounter);

    // Calls fn with the factory's settings (through the controller's
    // MappingService) while the handle is current; false, calling nothing,
    // when it is stale or empty. fn must not delete the factory.
    bool with(const std::function<void(MappingSettingsView&)>& fn) const;
    // The factory's change counter while the
    // handle is current, without building a snapshot.
    std::optional<std::uint64_t> changeCounter() const;
    // Whether the factory's change counter differs from `shown` (what a
    // window last showed), which then takes it; false for a stale handle.
    bool changedSince(std::optional<std::uint64_t>& shown) const;
    // Whether the factory is still there, at the same place.
    bool current() const;

    MainApplicationController* controller() const { return controller_; }
    int zoneNumber() const { return zoneNumber_; }
    int factoryIndex() const { return factoryIndex_; }
    int factoriesChangeCounter() const { return factoriesChangeCounter_; }

private:
    MainApplicationController* controller_ = nullptr;
    int zoneNumber_ = -1;
    int factoryIndex_ = -1;
    int factoriesChangeCounter_ = -1;
};
