/*
 * Gives a caller guarded access to the settings of one mapping factory. A request is first checked
 * against the zone's present factory counter; ZoneService then finds the factory and passes it to
 * a callback, which wraps it in a short-lived view for the caller's function. The view forwards
 * most calls unchanged and holds nothing but its reference to the factory. Only the type name and
 * the release slots depend on the concrete class, which the view finds by dynamic casts.
 */
#include "app/MappingService.h"

#include "app/ZoneService.h"
#include "core/MessageThreadCheck.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingTypeRegistry.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"
#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

#include <limits>

namespace {

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing. The
// instantiations share one signature, so they can sit in an array of function pointers.
template <class Factory> bool isA(MappingFactory& factory) {
    return dynamic_cast<Factory*>(&factory) != nullptr;
}

// The view on one factory, for the length of a withSettings call.
class FactoryView final : public MappingSettingsView {
public:
    explicit FactoryView(MappingFactory& factory) : factory_(factory) {}

    std::string getName() override { return factory_.getName(); }
    std::string getShortName() override { return factory_.getShortName(); }
    std::string typeName() override;
    int bypassState() override { return factory_.bypassState(); }
    void setBypassed(bool bypassed) override { factory_.setBypassed(bypassed); }
    const std::vector<MappingSetting>& settings() override { return factory_.settings(); }
    int settingIndex(const std::string& key) override { return factory_.settingIndex(key); }
    double settingValue(int index) override { return factory_.settingValue(index); }
    MappingSetting::Outcome setSetting(int index, double value) override {
        return factory_.setSetting(index, value);
    }
    double releaseSlot(ReleaseSlot which, int slot) override;
    void setReleaseSlot(ReleaseSlot which, int slot, int value) override;

private:
    MappingFactory& factory_;
};

std::string FactoryView::typeName() {
    // In MappingTypeRegistry's order.
    using Test = bool (*)(MappingFactory&);
    // The position of the first matching test is the index given to presetName, so the order is
    // part of the result: a pitch bend factory fails tests 0 and 1, matches test 2 and gets
    // presetName(2). A type inserted here but not in the registry would shift the names after it.
    static const Test kTypes[] = {&isA<SonatileControlMappingFactory>,
                                  &isA<SonatileVibratoMappingFactory>,
                                  &isA<SonatilePitchBendMappingFactory>,
                                  &isA<SonatileKeyDivisionMappingFactory>,
                                  &isA<SonatileMultiFingerTriggerMappingFactory>,
                                  &isA<SonatileOnsetAngleMappingFactory>,
                                  &isA<SonatileReleaseAngleMappingFactory>};
    for (int i = 0; i < static_cast<int>(sizeof kTypes / sizeof kTypes[0]); ++i)
        if (kTypes[i](factory_))
            return MappingTypeRegistry::presetName(i);
    return std::string();
}

// NaN compares unequal even to itself, so a caller has to detect the "other type" answer with
// std::isnan, not with ==.
double FactoryView::releaseSlot(ReleaseSlot which, int slot) {
    auto* f = dynamic_cast<SonatileReleaseAngleMappingFactory*>(&factory_);
    if (f == nullptr)
        return std::numeric_limits<double>::quiet_NaN();
    switch (which) {
    case ReleaseSlot::UpNote:
        return f->upNote(slot);
    case ReleaseSlot::UpVelocity:
        return f->upVelocity(slot);
    case ReleaseSlot::DownNote:
        return f->downNote(slot);
    case ReleaseSlot::DownVelocity:
        return f->downVelocity(slot);
    }
    // Reached only when which holds none of the four enumerators, since each case above returns.
    return std::numeric_limits<double>::quiet_NaN();
}

void FactoryView::setReleaseSlot(ReleaseSlot which, int slot, int value) {
    auto* f = dynamic_cast<SonatileReleaseAngleMappingFactory*>(&factory_);
    if (f == nullptr)
        return;
    switch (which) {
    case ReleaseSlot::UpNote:
        f->setUpNote(slot, value);
        break;
    case ReleaseSlot::UpVelocity:
        f->setUpVelocity(slot, value);
        break;
    case ReleaseSlot::DownNote:
        f->setDownNote(slot, value);
        break;
    case ReleaseSlot::DownVelocity:
        f->setDownVelocity(slot, value);
        break;
    }
}

} // namespace

// Equal counters are what make the index trustworthy. A window built at counter 7 for index 1 is
// refused once the zone's counter reads 8, even if some factory still sits at index 1. A negative
// index is refused before the zone is asked.
bool MappingService::current(int zoneNumber, int factoryIndex, int factoriesChangeCounter) {
    return factoryIndex >= 0 && zones_.factoriesChangeCounter(zoneNumber) == factoriesChangeCounter;
}

bool MappingService::withSettings(int zoneNumber, int factoryIndex, int factoriesChangeCounter,
                                  const std::function<void(MappingSettingsView&)>& fn) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!current(zoneNumber, factoryIndex, factoriesChangeCounter))
        return false;
    return zones_.withMappingFactory(zoneNumber, factoryIndex, [&](MappingFactory& factory) {
        // The view lives on the callback's stack, so a reference to it that fn stored would dangle
        // as soon as this callback returns.
        FactoryView view(factory);
        fn(view);
    });
}

// An empty optional means the factory can no longer be reached this way, which keeps that case
// apart from every counter value, 0 included.
std::optional<std::uint64_t> MappingService::changeCounter(int zoneNumber, int factoryIndex,
                                                           int factoriesChangeCounter) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (!current(zoneNumber, factoryIndex, factoriesChangeCounter))
        return std::nullopt;
    return zones_.factoryChangeCounter(zoneNumber, factoryIndex);
}
