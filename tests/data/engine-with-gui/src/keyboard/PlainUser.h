#pragma once

// A stand-in engine header that uses no GUI.
#include <juce_core/juce_core.h>
