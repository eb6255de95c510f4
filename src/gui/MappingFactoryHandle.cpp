/*
 * Turns a handle into a brief visit to the factory it names. The handle holds only numbers and the
 * controller pointer; with() and changeCounter() pass the numbers to the controller's mappings at
 * each call, and changedSince() and current() are built on them, so no reference to a factory is
 * kept in between.
 */
#include "gui/MappingFactoryHandle.h"

#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"

MappingFactoryHandle::MappingFactoryHandle(MainApplicationController* controller, int zoneNumber,
                                           int factoryIndex, int factoriesChangeCounter)
    : controller_(controller), zoneNumber_(zoneNumber), factoryIndex_(factoryIndex),
      factoriesChangeCounter_(factoriesChangeCounter) {}

bool MappingFactoryHandle::with(const std::function<void(MappingSettingsView&)>& fn) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return controller_ != nullptr && controller_->mappings().withSettings(
                                         zoneNumber_, factoryIndex_, factoriesChangeCounter_, fn);
}

std::optional<std::uint64_t> MappingFactoryHandle::changeCounter() const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller_ == nullptr)
        return std::nullopt;
    return controller_->mappings().changeCounter(zoneNumber_, factoryIndex_,
                                                 factoriesChangeCounter_);
}

bool MappingFactoryHandle::changedSince(std::optional<std::uint64_t>& shown) const {
    const std::optional<std::uint64_t> now = changeCounter();
    // With shown empty and the counter at 7, the first call stores 7 and returns true; the next,
    // still at 7, returns false. A stale handle leaves shown as it was.
    if (!now || now == shown)
        return false;
    shown = now;
    return true;
}

bool MappingFactoryHandle::current() const {
    return with([](MappingSettingsView&) {});
}
