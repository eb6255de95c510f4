#pragma once

// The message bus: internal dispatch of OSC-form messages by path, and OSC
// over UDP to and from other programs.

#include "osc/OscArgumentReaders.h"
#include "osc/OscDispatcher.h"
#include "osc/OscHandler.h"
#include "osc/OscMessage.h"
#include "osc/OscMessageBuilding.h"
#include "osc/OscUdpReceiver.h"
#include "osc/OscUdpSender.h"
