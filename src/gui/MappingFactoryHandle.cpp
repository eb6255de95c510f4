#include "gui/MappingFactoryHandle.h"

#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"

MappingFactoryHandle::MappingFactoryHandle(MainApplicationController* controller, int zoneNumber,
                                           int factoryIndex, int factoriesChangeCounter)
    : controller_(controller), zoneNumber_(zoneNumber), factoryIndex_(factoryIndex),
      factoriesChangeCounter_(factoriesChangeCounter) {}

bool MappingFactoryHandle::with(const std::function<void(MappingFactory&)>& fn) const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller_ == nullptr || factoryIndex_ < 0 ||
        controller_->zones().factoriesChangeCounter(zoneNumber_) != factoriesChangeCounter_)
        return false;
    return controller_->withMappingFactory(zoneNumber_, factoryIndex_, fn);
}

std::optional<std::uint64_t> MappingFactoryHandle::changeCounter() const {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller_ == nullptr || factoryIndex_ < 0 ||
        controller_->zones().factoriesChangeCounter(zoneNumber_) != factoriesChangeCounter_)
        return std::nullopt;
    return controller_->zones().factoryChangeCounter(zoneNumber_, factoryIndex_);
}

bool MappingFactoryHandle::changedSince(std::optional<std::uint64_t>& shown) const {
    const std::optional<std::uint64_t> now = changeCounter();
    if (!now || now == shown)
        return false;
    shown = now;
    return true;
}

bool MappingFactoryHandle::current() const {
    return with([](MappingFactory&) {});
}
