#pragma once

// The bench's report lines beyond the figures themselves.

#include "touchlatency/EngineMeasurement.h"
#include "touchlatency/Figures.h"

namespace touchlatency {

// The messages per frame and the notes on the output's silences.
void printDiagnostics(const EngineResult& engine);
// The engine's CPU time against the floor's reader thread, and per thread.
void printCpu(const EngineResult& engine, double floorCpu);
// The JACK phase against the in-process one and the floor.
void printJackReport(const EngineResult& viaJack, const EngineResult& engine, const Figures& floor,
                     double floorCpu);

} // namespace touchlatency
