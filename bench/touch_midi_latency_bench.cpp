// Touch-to-MIDI latency through the whole engine, against a bare pty floor
// measured in the same run, in process and through JACK.
//
//   touch_midi_latency_bench [seconds per phase] [--no-jack]
//                            [--period frames] [--rate hz]
//                            [--boards N] [--burst]
//
// 10 s per phase, 64 frames at 48000 Hz, 4 boards, staggered by default.
//
// The bench plays a device of N boards (1 to 16, 4 by default) on the master
// side of a pseudo-terminal: it answers the status command, then writes one
// centroid frame per board every millisecond, with ten keys touched (more
// with more than ten boards: one on each of boards 0-6, the boards above
// note 127 sending empty frames) and every finger moving (a slow slide along
// the key and a 6 Hz sideways rock), so that the frames keep changing the
// mappings' outputs. The boards' frames are staggered evenly over the
// millisecond (by 250 us with four boards), or with --burst written back to
// back at its start, one burst per scan, as the simulator does. Latencies
// are measured for the frames of boards with touched keys. The engine's SonatileDevice I/O thread
// decodes the frames into the keys; vibrato, pitch bend and control mappings on one polyphonic zone
// run on the mapping scheduler thread and send through the zone's converters and the MIDI output
// router to an output port that stamps each message with the same steady clock that stamped the
// write.
//
// Three phases, one after the other:
//  1. the floor (below);
//  2. in process: the router's only device is a capturing port;
//  3. through JACK, when jackd is on PATH (otherwise the bench says so and
//     skips it): a private `jackd -d dummy` server at the given rate and
//     period, a JACK client of the bench with one MIDI input, and the program's
//     own SystemMidiPorts, whose device list offers that input as
//     "JACK: <client>:in"; the zone's router opens it by that name, as a user
//     would pick it. The stamping port sits in front of the JACK port, so each
//     message is stamped as it enters the JACK backend and then goes on
//     unchanged. The bench's client logs every event it receives with its time
//     on the JACK timeline (the cycle start plus the offset inside the period;
//     the program writes its events at offset 0 of the first cycle after they
//     were queued) and the steady clock when its callback ran. JACK's clock is
//     CLOCK_MONOTONIC_RAW on Linux, not the steady clock (CLOCK_MONOTONIC):
//     the two differ by an offset and, while NTP slews, in rate; the offset is
//     measured before and after the phase and interpolated. The JACK
//     figures are for the same frames as the at-the-port ones (matched by
//     the port's stamps); one queue and one port carry the messages in order,
//     so the received ones are matched to the sent ones by their bytes, in
//     order, and any lost on the way (and the server's xruns) are counted.
//     The JACK period adds up to one period by design
//     (a message waits for the next cycle), so those figures are also given
//     in periods. Two arrivals are given: the JACK event time (where a
//     synthesizer in the graph puts the message) and the bench client's
//     callback (when another client holds the bytes, after the server has
//     woken the clients in turn). A run in which the server had more xruns
//     than one in a thousand of its cycles is spoiled: the bench says so and
//     runs the phase again, five runs at most, and gives no figure from a
//     spoiled run. A message queued after its cycle's
//     nominal start but before the program's process callback ran is stamped
//     with that start, earlier than its send: those are counted.
//
// Matching: the zone gives each of its notes a channel of its own, learnt from
// the note-ons. The latency of a frame is the time from its write to the first
// message that arrives on a channel of that frame's board. A board writes a
// frame every millisecond, so latencies under 1 ms are matched exactly. The
// figures are given over all frames, and over the frames answered within 2 ms
// (a frame that changes no output is otherwise charged with the wait for the
// next one that does). The decode stage is measured too: from the write to the
// first key frame of that board reaching a key, stamped on the I/O thread.
//
// Set TOUCH_MIDI_BENCH_DUMP=1 to print the messages and key frames around the
// longest silence of the output.
//
// Floor: the same frames at the same pace through a second pty into a thread
// that waits in poll() and read()s; a frame has arrived when the bytes read
// so far reach its last byte.
//
// CPU: process CPU time (getrusage) over an engine phase, minus the writer
// and main threads and, through JACK, the bench's JACK client (measured with
// their own thread clocks), per second of input; the per-thread split is read
// from /proc/self/task. The JACK server's own process is given apart.

#include "touchlatency/DeviceFrames.h"
#include "touchlatency/EngineMeasurement.h"
#include "touchlatency/Figures.h"
#include "touchlatency/FloorMeasurement.h"
#include "touchlatency/Report.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace touchlatency;

namespace {

void usage() {
    std::fprintf(stderr, "usage: touch_midi_latency_bench [seconds per phase] [--no-jack] "
                         "[--period frames] [--rate hz] [--boards N] [--burst]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    double seconds = 10.0;
    bool jack = true;
    int period = 64, rate = 48000, boards = 4;
    bool burst = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--no-jack")
            jack = false;
        else if (arg == "--period" && a + 1 < argc)
            period = std::atoi(argv[++a]);
        else if (arg == "--rate" && a + 1 < argc)
            rate = std::atoi(argv[++a]);
        else if (arg == "--boards" && a + 1 < argc)
            boards = std::atoi(argv[++a]);
        else if (arg == "--burst")
            burst = true;
        else if (!arg.empty() && arg[0] != '-')
            seconds = std::max(1.0, std::atof(arg.c_str()));
        else
            usage();
    }
    if (period < 16 || rate < 8000 || boards < 1 || boards > kMaxBoards)
        usage();
    const DeviceLayout layout = DeviceLayout::make(boards, burst);
    const auto frameCount = static_cast<std::size_t>(seconds * 1000.0 * boards);

    std::printf("touch-to-MIDI latency: %d boards at 1 kHz, %zu keys, %.0f s per phase%s%s\n",
                boards, layout.touched.size(), seconds, burst ? ", one burst per scan" : "",
                layout.touchedBoards() < boards ? ", keys touched on the first 7 boards" : "");
    double floorCpu = 0.0;
    const Figures floor = measureFloor(layout, frameCount, floorCpu);
    const EngineResult engine = measureEngine(layout, frameCount);
    JackPhase jackPhase;
    if (jack)
        jackPhase = measureJack(layout, frameCount, rate, period);
    else
        jackPhase.skipped = "--no-jack";

    std::printf("zone channels learnt from note-ons: %d of %zu\n", engine.channelsLearnt,
                layout.touched.size());
    printFigures("floor (pty -> poll/read)", floor);
    printFigures("decode (pty -> key frame)", engine.decode);
    printFigures("engine, all frames", engine.figures);
    printFigures("engine, answered in 2 ms", engine.answered);
    printDiagnostics(engine);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("p50 / floor p50: %.2fx all frames, %.2fx answered (goal <= 2)\n",
                ratio(engine.figures.p50, floor.p50), ratio(engine.answered.p50, floor.p50));
    std::printf("p99 / floor p99: %.2fx all frames, %.2fx answered (goal <= 3)\n",
                ratio(engine.figures.p99, floor.p99), ratio(engine.answered.p99, floor.p99));
    std::printf("decode stage p50 / floor p50: %.2fx\n", ratio(engine.decode.p50, floor.p50));
    printCpu(engine, floorCpu);

    if (!jackPhase.skipped.empty()) {
        std::printf("JACK path: not measured (%s)\n", jackPhase.skipped.c_str());
        return jackPhase.spoiled ? 1 : 0;
    }
    printJackReport(jackPhase.result, engine, floor, floorCpu);
    return 0;
}