/*
 * Writes the results of finished measurements to standard output as plain text. Nothing is
 * measured or stored here: the functions read the result structs, convert units and work out
 * ratios and percentages as they print. The JACK report is the long one, going from setup and
 * clock alignment through message losses to latency figures, and it ends by running the other two
 * printers on the JACK run's own result. Output order is simply call order.
 */
#include "touchlatency/Report.h"

#include "touchlatency/DeviceFrames.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace touchlatency {

void printDiagnostics(const EngineResult& engine) {
    std::printf("MIDI messages per frame: %.2f\n", engine.messagesPerFrame);
    for (const std::string& line : engine.diagnostics)
        std::printf("  %s\n", line.c_str());
}

void printCpu(const EngineResult& engine, double floorCpu) {
    std::printf("engine CPU: %.2f %% of one core (goal < 2); floor reader thread %.2f %% (%.2fx)\n",
                engine.cpuSecondsPerSecond * 100.0, floorCpu * 100.0,
                floorCpu > 0 ? engine.cpuSecondsPerSecond / floorCpu : 0.0);
    std::printf("per thread (%% of one core, /proc, 10 ms ticks):\n");
    for (const auto& [name, perSecond] : engine.threadCpuPerSecond)
        std::printf("  %-20s %6.2f %%\n", name.c_str(), perSecond * 100.0);
}

void printJackReport(const EngineResult& viaJack, const EngineResult& engine, const Figures& floor,
                     double floorCpu) {
    // Gives 0 when the denominator is not positive, so a phase without a median prints 0.00x, not
    // inf or nan.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const JackFigures& j = viaJack.jack;
    // Starting from 1e6 keeps the division in floating point: 256 frames at 48000 Hz give 5333.3
    // us.
    const double periodUs = 1e6 * j.period / j.rate;
    std::printf("\nJACK path: jackd -d dummy, %d Hz, period %d frames (%.1f us), "
                "%s; zone output "
                "through SystemMidiPorts to a JACK client of the bench\n",
                j.rate, j.period, periodUs, j.realtime ? "real-time" : "NOT real-time");
    // The offset is negated to match the label, JACK minus steady: a stored 2500 ns prints as -2.5
    // us.
    std::printf("JACK clock - steady clock: %+.1f us (+-%.1f us), drift over the "
                "phase %+.1f us\n",
                static_cast<double>(-j.clockOffsetNs) * 1e-3,
                static_cast<double>(j.clockUncertaintyNs) * 1e-3,
                static_cast<double>(j.clockDriftNs) * 1e-3);
    std::printf("zone channels learnt from note-ons: %d of %zu\n", viaJack.channelsLearnt,
                viaJack.keysTouched);
    std::printf("messages: %zu lost on the way (and %zu before the phase; %llu dropped by the "
                "program's JACK port), %zu received that were not sent; xruns during the phase: "
                "%zu; events lost in the receiver's buffer: %zu\n",
                j.missing, j.missingBefore, static_cast<unsigned long long>(j.droppedAtPort),
                j.mismatched, j.xruns, j.lostEvents);
    if (!j.serverLog.empty()) {
        // The end of it: the server's start-up banner is of no interest.
        std::istringstream in(j.serverLog);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::printf("  jackd said (last lines):\n");
        // The size is unsigned, so it is compared with 12 before subtracting, which would
        // otherwise wrap. With 30 lines printing starts at index 18; with 5 it starts at 0.
        for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
            std::printf("    %s\n", lines[i].c_str());
    }
    if (!j.lossesMs.empty()) {
        // The loop prints whatever the list holds, so the limit of 8 must be kept where the list
        // is filled.
        std::printf("  lost messages sent at (ms into the phase, the first 8):");
        for (double ms : j.lossesMs)
            std::printf(" %.3f", ms);
        std::printf("\n");
    }
    printFigures("engine -> port, all frames", viaJack.figures);
    printFigures("engine -> port, answered", viaJack.answered);
    printFigures("JACK event time, all frames", j.event);
    printInPeriods(j.event, periodUs);
    printFigures("JACK event time, answered", j.eventAnswered);
    printInPeriods(j.eventAnswered, periodUs);
    printFigures("JACK client callback, answ.", j.callbackAnswered);
    printInPeriods(j.callbackAnswered, periodUs);
    printFigures("added by JACK, per message", j.added, "messages");
    printInPeriods(j.added, periodUs);
    // The share is taken of matched messages: 5 of 200 print as 2.50 %, and no matches print as 0.
    std::printf("  lowest %.1f us; %zu messages (%.2f %%) stamped in a cycle "
                "that started before "
                "they were sent\n",
                j.addedMinUs, j.negative,
                j.added.matched > 0
                    ? 100.0 * static_cast<double>(j.negative) / static_cast<double>(j.added.matched)
                    : 0.0);
    printFigures("receiver callback - cycle", j.callbackLag, "messages");
    printDiagnostics(viaJack);
    // Medians are in microseconds. With 8000 via JACK, 2666.7 in-process and a 5333.3 us period,
    // this prints 3.00x and 1.00 periods.
    std::printf("JACK event time p50 / in-process p50 (answered): %.2fx; JACK "
                "p50 - in-process p50 "
                "= %.1f us = %.2f periods\n",
                ratio(j.eventAnswered.p50, engine.answered.p50),
                j.eventAnswered.p50 - engine.answered.p50,
                (j.eventAnswered.p50 - engine.answered.p50) / periodUs);
    std::printf("JACK event time p50 / floor p50 (answered): %.2fx\n",
                ratio(j.eventAnswered.p50, floor.p50));
    printCpu(viaJack, floorCpu);
    // The server is a process of its own, so its CPU time is printed separately from the bench's
    // threads.
    std::printf("jackd (server process): %.2f %% of one core\n", j.jackdCpuPerSecond * 100.0);
}

} // namespace touchlatency
