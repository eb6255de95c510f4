#pragma once

// The engine's phases of the touch latency bench: the real device thread
// reading a pty, the mappings and one polyphonic zone, to a capturing port
// in process or through JACK to a client of the bench.

#include "touchlatency/DeviceFrames.h"
#include "touchlatency/Figures.h"
#include "touchlatency/JackReceiver.h"

#include "PrivateJackServer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace touchlatency {

// The far end of the JACK path, measured on the frames of the engine's
// figures: each frame is matched to its first message as it left the router
// (the same matching as in process), and charged with that message's arrival.
struct JackFigures {
    Figures event;            // JACK event time, all frames
    Figures eventAnswered;    // JACK event time, frames answered in 2 ms at the port
    Figures callbackAnswered; // receiver's callback, the same frames
    Figures added;            // per message: JACK event time - stamp at the port
    Figures callbackLag;      // per message: receiver's callback - its cycle start
    double addedMinUs = 0;
    std::size_t negative = 0;        // messages whose JACK time is before their stamp
    std::size_t mismatched = 0;      // received messages not among those sent
    std::size_t missing = 0;         // messages of the phase sent but not received
    std::size_t missingBefore = 0;   // the same for the note-ons and the warm-up
    std::size_t xruns = 0;           // reported by the server during the phase
    std::size_t lostEvents = 0;      // reported lost in the receiver's input buffer
    std::uint64_t droppedAtPort = 0; // counted by the program's JACK port
    std::vector<double> lossesMs;    // when the first lost messages were sent
    std::string serverLog;           // jackd's output, when anything was lost
    // JACK's clock (jack_get_time(), CLOCK_MONOTONIC_RAW on Linux) and the
    // steady clock (CLOCK_MONOTONIC) differ by an offset, and their rates by
    // whatever NTP is slewing the latter by (up to 500 ppm: 5 ms over 10 s).
    // The offset is measured before and after the phase and interpolated.
    long long clockOffsetNs = 0, clockDriftNs = 0, clockUncertaintyNs = 0;
    long long clockBeforeAt = 0, clockSpanNs = 1;
    long long toSteady(long long jackNs) const {
        const long long approx = jackNs + clockOffsetNs;
        return approx + static_cast<long long>(static_cast<double>(clockDriftNs) *
                                               static_cast<double>(approx - clockBeforeAt) /
                                               static_cast<double>(clockSpanNs));
    }
    bool realtime = false;
    double jackdCpuPerSecond = 0;
    int rate = 0, period = 0;
};

struct EngineResult {
    Figures figures;
    Figures answered; // frames whose board sent something within kAnswerWindowNs
    Figures decode;
    double cpuSecondsPerSecond = 0;
    double messagesPerFrame = 0;
    std::map<std::string, double> threadCpuPerSecond;
    std::vector<std::string> diagnostics;
    int channelsLearnt = 0;
    std::size_t keysTouched = 0;
    std::size_t touchedFrames = 0; // frames of boards with touched keys: those measured
    bool hasJack = false;
    JackFigures jack;
};

// Where the zone's output goes: into the capture log (in process), or through
// the program's MIDI ports (SystemMidiPorts: the JACK backend, the port opened
// by its name in the router's device list, as a user would pick it) to a JACK
// client of the bench. jackd is the server, for its CPU figure.
struct OutputPath {
    JackReceiver* receiver = nullptr;
    bench::PrivateJackServer* jackd = nullptr;
};

// Runs the engine on frameCount frames and measures it.
EngineResult measureEngine(const DeviceLayout& layout, std::size_t frameCount,
                           const OutputPath& path = {});

// The third phase: the same engine run with the zone's output on a JACK port
// of the program, connected to a JACK client of the bench on a private
// dummy-driver server.
struct JackPhase {
    std::string skipped;  // why it did not run; empty when it did
    bool spoiled = false; // it ran, but every run was spoiled by xruns
    EngineResult result;
};

// Starts a private jackd and the bench's JACK client, and runs the engine
// through them; skipped (with the reason) when jackd cannot be had. A run
// the server had xruns in, more than one in a thousand of its cycles, is
// spoiled: it is said so and repeated, up to kJackAttempts runs in all, and
// skipped when every one was.
constexpr int kJackAttempts = 5;
JackPhase measureJack(const DeviceLayout& layout, std::size_t frameCount, int rate, int period);

} // namespace touchlatency
