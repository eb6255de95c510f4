/*
 * Looks a factory up afresh on every call, by zone number and index, instead of keeping a pointer
 * to it.
 */
#include "gui/MappingFactoryHandle.h"

#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"
#include "midi/MidiKeyboardSegment.h"

MappingFactoryHandle::MappingFactoryHandle(MainApplicationController* controller, int zoneNumber,
                                           int factoryIndex, int factoriesChangeCounter)
    : controller_(controller), zoneNumber_(zoneNumber), factoryIndex_(factoryIndex),
      factoriesChangeCounter_(factoriesChangeCounter) {}

bool MappingFactoryHandle::with(const std::function<void(MappingFactory&)>& fn) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller_ == nullptr || factoryIndex_ < 0)
        return false;
    bool reached = false;
    controller_->withZone(zoneNumber_, [&](MidiKeyboardSegment& zone) {
        // A handle made at counter 7 is refused once the zone's counter is 8, even if its index
        // still exists, as another factory may now sit there.
        if (zone.factoriesChangeCounter() != factoriesChangeCounter_)
            return;
        const std::vector<MappingFactory*> factories = zone.mappingFactories();
        if (factoryIndex_ >= static_cast<int>(factories.size()))
            return;
        // Set only after every check has passed, so false means fn was not called.
        reached = true;
        fn(*factories[static_cast<std::size_t>(factoryIndex_)]);
    });
    return reached;
}

bool MappingFactoryHandle::current() const {
    // Runs the same checks with an empty action; the answer holds only until the list next
    // changes.
    return with([](MappingFactory&) {});
}
