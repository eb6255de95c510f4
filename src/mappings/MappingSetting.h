#pragma once

#include "core/Setting.h"

class MappingFactory;

// One setting of a mapping factory. A factory keeps a table of these
// (MappingFactory::settings()); its OSC commands, its preset write and read,
// and the editors all go through the table, so every path applies the same
// limits. read() and write() call the factory's own getter and setter, which
// are as thread-safe as the factory makes them (the settings are atomics).
using MappingSetting = Setting<MappingFactory>;

extern template class Setting<MappingFactory>;
