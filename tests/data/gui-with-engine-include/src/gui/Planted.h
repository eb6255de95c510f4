#pragma once

// A stand-in window header that wrongly includes an engine object.
#include "midi/MidiKeyboardSegment.h"
