#pragma once

// A stand-in engine header that wrongly uses the GUI, for the check that the
// engine uses none.
#include <juce_gui_basics/juce_gui_basics.h>
