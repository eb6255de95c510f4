#pragma once

// A stand-in window header that includes what only the mapping list and
// editors may.
#include "mappings/MappingFactory.h"
