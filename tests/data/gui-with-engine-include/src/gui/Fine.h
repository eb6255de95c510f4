#pragma once

// A stand-in window header that reaches the engine the allowed way.
#include "app/MainApplicationController.h"
#include "app/OscService.h"
#include "app/ZoneService.h"
#include "core/NumberText.h"
#include "gui/Elsewhere.h"
#include <juce_gui_basics/juce_gui_basics.h>
