#pragma once

#include "app/MappingSettingsView.h"

#include <cstdint>
#include <functional>
#include <optional>

class ZoneService;

// The windows' way to one mapping factory's settings: the factory is named
// by its zone's number, its position and the zone's factory counter when
// the window was built for it (ZoneService::factoriesChangeCounter), so a
// factory removed, moved or replaced since is never reached. What is handed
// out is a MappingSettingsView, never the factory.
//
// Message thread only.
class MappingService {
public:
    explicit MappingService(ZoneService& zones) : zones_(zones) {}

    // Calls fn with the factory's view while the factory is still there at
    // the same place; false, calling nothing, otherwise. fn must not remove
    // the factory.
    bool withSettings(int zoneNumber, int factoryIndex, int factoriesChangeCounter,
                      const std::function<void(MappingSettingsView&)>& fn);
    // The factory's change counter while it is still there, without
    // building a snapshot.
    std::optional<std::uint64_t> changeCounter(int zoneNumber, int factoryIndex,
                                               int factoriesChangeCounter);

private:
    bool current(int zoneNumber, int factoryIndex, int factoriesChangeCounter);

    ZoneService& zones_;
};
