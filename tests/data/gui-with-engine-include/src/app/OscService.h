#pragma once

// A stand-in service header that wrongly hands the windows an engine object.
#include "core/NumberText.h"
#include "osc/OscUdpSender.h"
