#include "mappings/MappingSetting.h"

// The table type's code is built once, here, for every factory.
template class Setting<MappingFactory>;
