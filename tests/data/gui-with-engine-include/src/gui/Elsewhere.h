#pragma once

// A stand-in window header that includes a mapping factory, which no
// window may.
#include "mappings/MappingFactory.h"
