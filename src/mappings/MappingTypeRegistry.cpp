/*
 * Answers name lookups and factory creation from one constant table whose row number is the type
 * index. A preset's type name becomes an index through typeIndex(), which createFactory() accepts;
 * the -1 for an unknown name fails its range check and yields null.
 */
#include "mappings/MappingTypeRegistry.h"

#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"
#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

namespace {

struct MappingType {
    const char* displayName;
    const char* presetName;
    MappingFactory* (*create)(PianoKeyboard& keyboard, MappingZone& zone);
};

// Gives the differing factory constructors one signature, so the table can hold them as plain
// function pointers.
template <class Factory> MappingFactory* make(PianoKeyboard& keyboard, MappingZone& zone) {
    return new Factory(keyboard, zone);
}

// Moving a row changes what existing indices mean. A missing row would still compile, leaving null
// names that typeIndex() would compare against.
constexpr MappingType kTypes[MappingTypeRegistry::kNumTypes] = {
    {"Control", "Control", &make<SonatileControlMappingFactory>},
    {"Vibrato", "Vibrato", &make<SonatileVibratoMappingFactory>},
    {"Pitch Bend", "PitchBend", &make<SonatilePitchBendMappingFactory>},
    {"Split Key", "KeyDivision", &make<SonatileKeyDivisionMappingFactory>},
    {"Multi-Finger Trigger", "MultiFingerTrigger", &make<SonatileMultiFingerTriggerMappingFactory>},
    {"Onset Angle", "OnsetAngle", &make<SonatileOnsetAngleMappingFactory>},
    {"Release Angle", "ReleaseAngle", &make<SonatileReleaseAngleMappingFactory>},
};

bool known(int typeIndex) {
    return typeIndex >= 0 && typeIndex < MappingTypeRegistry::kNumTypes;
}

} // namespace

std::string MappingTypeRegistry::typeName(int typeIndex) {
    return known(typeIndex) ? kTypes[typeIndex].displayName : "";
}

std::string MappingTypeRegistry::presetName(int typeIndex) {
    return known(typeIndex) ? kTypes[typeIndex].presetName : "";
}

// Matches exactly, and against preset names only: "PitchBend" gives 2, while the display name
// "Pitch Bend" gives -1.
int MappingTypeRegistry::typeIndex(const std::string& presetName) {
    for (int i = 0; i < kNumTypes; ++i)
        if (presetName == kTypes[i].presetName)
            return i;
    return -1;
}

MappingFactory* MappingTypeRegistry::createFactory(int typeIndex, PianoKeyboard& keyboard,
                                                   MappingZone& zone) {
    return known(typeIndex) ? kTypes[typeIndex].create(keyboard, zone) : nullptr;
}
