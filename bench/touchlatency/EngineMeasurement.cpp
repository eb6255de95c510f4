/*
 * Measures how long the engine takes to turn a device frame into MIDI, by playing the device on a
 * pseudo-terminal and timing what comes out. A writer thread sends each board's frames at recorded
 * times, the engine's threads decode them, and two logs keep the time of each key frame and of
 * each outgoing message. A phase is cut out of those logs by index, and each frame is then paired
 * with the first later entry of its own board. With a JACK receiver the messages are also followed
 * to the far end of the connection and their times moved to the steady clock. The order is fixed:
 * touch the keys, play the notes, learn the channels, warm up, measure, then evaluate with the
 * writer joined.
 */
#include "touchlatency/EngineMeasurement.h"

#include "touchlatency/DeviceFrames.h"
#include "touchlatency/FrameWriter.h"
#include "touchlatency/InsertLog.h"
#include "touchlatency/KeyFrameStamp.h"
#include "touchlatency/Pty.h"
#include "touchlatency/StampingMidiPorts.h"
#include "touchlatency/Timing.h"

#include "device/SonatileDevice.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/SystemMidiPorts.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace touchlatency {

namespace {

// The measured phase's entries in the logs: messages [firstMessage,
// lastMessage) of the stamping port and key frames [firstInsert, lastInsert)
// of the insert log.
struct PhaseSpan {
    // Taken as log sizes just before and after the phase, so a count is last minus first, and
    // indices below firstMessage are the note-ons and the warm-up.
    std::size_t firstMessage, lastMessage, firstInsert, lastInsert;
};

// What the frames caused, and the longest silence of the output, as lines of
// text; with TOUCH_MIDI_BENCH_DUMP set, the messages and key frames around
// that silence are printed.
std::vector<std::string> describeOutput(const StampingMidiPorts& ports, const InsertLog& inserts,
                                        const PhaseSpan& span, const Schedule& s,
                                        std::size_t frameCount, double inputSeconds) {
    const std::size_t firstMessage = span.firstMessage, lastMessage = span.lastMessage;
    const std::size_t firstInsert = span.firstInsert, lastInsert = span.lastInsert;
    std::vector<std::string> diagnostics;
    std::map<int, long long> kinds;
    long long longestGap = 0, gapEnd = 0;
    std::size_t longGaps = 0;
    // A gap needs two messages of the phase, so the first one is not compared with its
    // predecessor; otherwise the pause after the warm-up would count as a silence.
    for (std::size_t m = firstMessage; m < lastMessage; ++m) {
        // The low four bits are the channel; dropping them adds up one kind over all channels, so
        // 0x93 and 0x95 both count under 0x90.
        ++kinds[ports.at(m).status & 0xF0];
        if (m > firstMessage && ports.at(m).at - ports.at(m - 1).at > 20000000)
            ++longGaps;
        // The strict comparison keeps the earliest of equally long gaps. gapEnd is the time of the
        // message that ended it, so the gap began at gapEnd - longestGap.
        if (m > firstMessage && ports.at(m).at - ports.at(m - 1).at > longestGap) {
            longestGap = ports.at(m).at - ports.at(m - 1).at;
            gapEnd = ports.at(m).at;
        }
    }
    char text[160];
    for (const auto& [kind, count] : kinds) {
        std::snprintf(text, sizeof text, "messages of kind 0x%02X: %.2f per frame", kind,
                      static_cast<double>(count) / static_cast<double>(frameCount));
        diagnostics.push_back(text);
    }
    // The end is given relative to the first write of the phase, which is also the zero of the
    // times in the dumps below.
    std::snprintf(text, sizeof text,
                  "longest gap between two output messages: %.1f us, ending %.1f "
                  "ms into the run",
                  static_cast<double>(longestGap) * 1e-3,
                  static_cast<double>(gapEnd - s.writtenAt.front()) * 1e-6);
    diagnostics.push_back(text);
    std::snprintf(text, sizeof text, "output silences over 20 ms: %zu (%.2f per second)", longGaps,
                  static_cast<double>(longGaps) / inputSeconds);
    diagnostics.push_back(text);
    {
        std::size_t during = 0;
        // A count above zero means that touches were still being decoded while no message went
        // out, which places the silence after the decoding; zero places it at the decoding or
        // before.
        for (std::size_t m = firstInsert; m < lastInsert; ++m)
            if (inserts.at(m) > gapEnd - longestGap && inserts.at(m) < gapEnd)
                ++during;
        std::snprintf(text, sizeof text, "key frames decoded during that gap: %zu", during);
        diagnostics.push_back(text);
    }
    std::size_t shown = 0;
    // Prints one in 30 of board 0's key frames from 30 ms before the gap to 3 ms after it. The
    // counter stands last in the condition, so it advances only for key frames inside that window.
    if (std::getenv("TOUCH_MIDI_BENCH_DUMP") != nullptr)
        for (std::size_t m = firstInsert; m < lastInsert; ++m)
            if (inserts.board(m) == 0 && inserts.at(m) > gapEnd - longestGap - 30000000 &&
                inserts.at(m) < gapEnd + 3000000 && (shown++ % 30) == 0)
                std::printf("key frame %10.3f ms  stamp %.4f s\n",
                            static_cast<double>(inserts.at(m) - s.writtenAt.front()) * 1e-6,
                            inserts.stamp(m));
    if (std::getenv("TOUCH_MIDI_BENCH_DUMP") != nullptr)
        for (std::size_t m = firstMessage; m < lastMessage; ++m)
            if (ports.at(m).at > gapEnd - longestGap - 20000000 &&
                ports.at(m).at < gapEnd + 3000000)
                std::printf("%10.3f ms  %02X %3d %3d\n",
                            static_cast<double>(ports.at(m).at - s.writtenAt.front()) * 1e-6,
                            ports.at(m).status, ports.at(m).data1, ports.at(m).data2);
    return diagnostics;
}

// Which received message each sent one is: the index of its arrival in the
// receiver's log, or -1. One queue and one port carry them in order, so the
// receiver's messages are the sent ones, in order, less any lost on the way:
// each is looked for among the next ones sent from where the last was found.
// The losses and mismatches are counted into `jack`; phaseStartNs is the
// first write of the phase, for the times of the losses.
std::vector<std::ptrdiff_t> matchArrivals(const StampingMidiPorts& ports,
                                          const JackReceiver& receiver, const PhaseSpan& span,
                                          long long phaseStartNs, JackFigures& jack) {
    const std::size_t firstMessage = span.firstMessage, lastMessage = span.lastMessage;
    // Limits how far ahead a received message is looked for. Without a limit, one foreign message
    // could match a distant sent one and turn everything in between into losses.
    constexpr std::size_t kResync = 256;
    const std::size_t received = receiver.size();
    std::vector<std::ptrdiff_t> arrivalOf(lastMessage, -1);
    // Compares only the bytes that arrived, so a two-byte message is not held to data2; an empty
    // arrival matches nothing.
    auto same = [](const Captured& sent, const JackReceiver::Arrival& got) {
        return got.size > 0 && got.bytes[0] == sent.status &&
               (got.size < 2 || got.bytes[1] == sent.data1) &&
               (got.size < 3 || got.bytes[2] == sent.data2);
    };
    std::size_t next = 0;
    // With next at 10, an arrival equal to sent message 12 marks 10 and 11 as lost, is stored for
    // 12 and moves next to 13. An arrival that fits none of the candidates counts as mismatched
    // and leaves next where it was, so the following arrival is tried from the same place.
    for (std::size_t r = 0; r < received; ++r) {
        std::size_t m = next;
        while (m < lastMessage && m < next + kResync && !same(ports.at(m), receiver.at(r)))
            ++m;
        if (m < lastMessage && m < next + kResync) {
            for (std::size_t lost = next; lost < m; ++lost) {
                // Losses from before the phase are counted apart, as they do not touch its
                // figures.
                ++(lost < firstMessage ? jack.missingBefore : jack.missing);
                // Keeps the times of the first eight losses only; one from before the phase has a
                // negative time.
                if (jack.lossesMs.size() < 8)
                    jack.lossesMs.push_back(static_cast<double>(ports.at(lost).at - phaseStartNs) *
                                            1e-6);
            }
            arrivalOf[m] = static_cast<std::ptrdiff_t>(r);
            next = m + 1;
        } else {
            ++jack.mismatched;
        }
    }
    // Whatever was sent after the last match never arrived, and is split at firstMessage. With a
    // phase of [100, 150), next at 140 adds 10 to missing and nothing to missingBefore; next at 90
    // adds 50 and 10.
    jack.missing += lastMessage - std::min(std::max(next, firstMessage), lastMessage);
    jack.missingBefore += firstMessage - std::min(next, firstMessage);
    return arrivalOf;
}

// The decode stage: per frame, the first key frame of its board's keys at or
// after its write.
Figures decodeFigures(const InsertLog& inserts, const Schedule& s, const PhaseSpan& span,
                      const DeviceLayout& layout, std::size_t frameCount,
                      std::size_t touchedFrames) {
    const std::size_t firstInsert = span.firstInsert, lastInsert = span.lastInsert;
    std::vector<double> decode;
    decode.reserve(frameCount);
    // One cursor per board, since the boards' frames interleave. The cursors only move forward,
    // which keeps the search linear and needs each board's write times to be in rising order.
    std::vector<std::size_t> insertCursor(static_cast<std::size_t>(layout.boards), firstInsert);
    for (std::size_t i = 0; i < frameCount; ++i) {
        const int board = s.boards[i];
        if (!layout.isTouched(board))
            continue;
        std::size_t& m = insertCursor[static_cast<std::size_t>(board)];
        // The cursor stays on the entry it finds, so a later frame of the board takes the same
        // entry if it was written before it; otherwise the time test moves past it.
        while (m < lastInsert && (inserts.at(m) < s.writtenAt[i] || inserts.board(m) != board))
            ++m;
        if (m < lastInsert)
            decode.push_back(static_cast<double>(inserts.at(m) - s.writtenAt[i]) * 1e-3);
    }
    // The number of touched frames goes along with the samples, because frames with no key frame
    // after them leave no sample.
    return summarise(std::move(decode), touchedFrames);
}

} // namespace

// Runs the whole engine once in this process and returns its figures. A null path.receiver means
// no JACK: the output then ends in the stamping port. A setup step that fails ends the process
// with status 1, so a returned result comes from a completed run.
EngineResult measureEngine(const DeviceLayout& layout, std::size_t frameCount,
                           const OutputPath& path) {
    const auto& touched = layout.touched;
    const auto keysPerBoard = static_cast<std::size_t>(layout.keysPerBoard());
    const auto boards = static_cast<std::size_t>(layout.boards);
    EngineResult result;
    result.hasJack = path.receiver != nullptr;
    result.keysTouched = touched.size();
    std::map<int, std::string> label;
    // Threads are named by elimination: those that exist now belong to the bench, and each
    // labelNew call names the ones that appeared since the last. Each call must therefore directly
    // follow the step that starts the threads.
    for (int id : threadIds())
        label[id] = "bench/JUCE";
    auto labelNew = [&label](const char* name) {
        for (int id : threadIds())
            if (label.count(id) == 0)
                label[id] = name;
    };
    PianoKeyboard keyboard;
    labelNew("keyboard (clock + mapping schedulers)");
    if (!waitFor([&] { return keyboard.scheduler().isClockRunning(); }, 5000)) {
        std::fprintf(stderr, "keyboard clock did not start\n");
        std::exit(1);
    }
    std::unique_ptr<SystemMidiPorts> system;
    if (result.hasJack) {
        system = std::make_unique<SystemMidiPorts>("Sonatiles");
        labelNew("Sonatiles JACK client (process + MIDI input)");
    }
    // Room for the note-ons, the warm-up and up to 4 messages per key and
    // frame (16 with four boards).
    const std::size_t capacity = frameCount * std::max<std::size_t>(16, 4 * keysPerBoard) + 100000;
    // The system ports are null without JACK. They are declared before this object, and the router
    // after it, so each outlives its user when the function returns.
    StampingMidiPorts ports(capacity, system.get());
    MidiOutputRouter router(ports);
    // The receiver's port is looked up by its display name, so the receiver must already be open;
    // a negative index means it was not found.
    const int output =
        result.hasJack ? router.deviceIndex(JackMidiBackend::displayName(path.receiver->portName()))
                       : 0;
    if (output < 0 || !router.enablePort(0, output)) {
        std::fprintf(stderr, "could not open the zone's output\n");
        std::exit(1);
    }
    // Held by pointer so that it can be destroyed explicitly at the end, ahead of the router and
    // the keyboard it refers to.
    auto zone = std::make_unique<MidiKeyboardSegment>(keyboard);
    zone->setOutputPort(0);
    zone->setMidiOutputRouter(&router);
    zone->setModePolyphonic();
    // One voice per touched key, so that all the notes can sound together and every touched board
    // has a channel to be recognised by.
    zone->setPolyphony(static_cast<int>(touched.size()));
    zone->addMappingFactory(new SonatileVibratoMappingFactory(keyboard, *zone), true);
    zone->addMappingFactory(new SonatilePitchBendMappingFactory(keyboard, *zone), true);
    auto* control = new SonatileControlMappingFactory(keyboard, *zone);
    control->setInputType(SonatileControlMapping::kTypeNoteOnsetRelative);
    control->setThreshold(0.05f);
    zone->addMappingFactory(control, true);

    Pty pty;
    auto device = std::make_unique<SonatileDevice>(&keyboard);
    if (!pty.isOpen() || !device->openPort(pty.path())) {
        std::fprintf(stderr, "could not open the device pty\n");
        std::exit(1);
    }
    // The answer is written before the question: queryStatus runs on this thread, so nobody could
    // reply while it waits.
    pty.send(statusFrame(layout));
    if (!device->queryStatus() || device->octaveCount() != layout.boards) {
        std::fprintf(stderr, "device not identified\n");
        std::exit(1);
    }
    pty.receive(50); // the status command
    if (!device->startAutoGather()) {
        std::fprintf(stderr, "could not start scanning\n");
        std::exit(1);
    }
    pty.receive(200); // the start command
    labelNew("device (I/O + LED)");

    // Touch the keys, then play their notes so that the mappings exist; then
    // warm up for half a second.
    Schedule touch = makeSchedule(layout, 1, 10 * boards);
    // The schedules continue one another's frame numbers: 1 to 10 here, 11 to 20 during the
    // note-ons, 21 to 520 for the warm-up and from 521 in the phase. The finger positions are
    // computed from that number, so a gap or overlap would make the fingers jump.
    runWriter(pty, touch);
    auto note = [&layout](std::size_t i) { return layout.note(i); };
    // Every key must be active before its note is played, and the decoding runs on other threads,
    // so the end of the writing is not enough.
    if (!waitFor(
            [&] {
                for (std::size_t i = 0; i < touched.size(); ++i)
                    if (!keyboard.key(note(i))->touchIsActive())
                        return false;
                return true;
            },
            5000)) {
        std::fprintf(stderr, "keys were not touched\n");
        std::exit(1);
    }
    // A frame gives at most one key frame per touched key of its board, which bounds the log; the
    // constant leaves room for the hold and the warm-up.
    InsertLog inserts(frameCount * std::max<std::size_t>(4, keysPerBoard) + 100000);
    std::vector<std::unique_ptr<KeyFrameStamp>> stamps;
    for (std::size_t i = 0; i < touched.size(); ++i)
        stamps.push_back(std::make_unique<KeyFrameStamp>(keyboard.key(note(i))->touchBuffer(),
                                                         touched[i].first, inserts));
    // Keep touching while the note-ons go in.
    Schedule hold = makeSchedule(layout, 11, 10 * boards);
    // Writes from a second thread because this one is busy sending the note-ons.
    std::thread holder([&] { runWriter(pty, hold); });
    for (std::size_t i = 0; i < touched.size(); ++i)
        zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOn(1, note(i), juce::uint8(100)));
    // The thread uses hold by reference, and the warm-up writes to the same pty, so it has to be
    // finished before going on.
    holder.join();

    // Which board each channel plays, from the note-ons the zone sent.
    std::array<int, 16> boardOfChannel{};
    // -1 marks a channel that played no note; it equals no board, so messages on such a channel
    // are never paired with a frame.
    boardOfChannel.fill(-1);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const Captured& c = ports.at(i);
        // A note-on with velocity 0 is a note-off in MIDI and is left out. With four boards, 0x92
        // with note 64 is key 4 of board 1 (48 + 12 + 4), so channel index 2 belongs to board 1.
        if ((c.status & 0xF0) == 0x90 && c.data2 > 0)
            for (std::size_t k = 0; k < touched.size(); ++k)
                if (c.data1 == note(k))
                    boardOfChannel[c.status & 0x0F] = touched[k].first;
    }
    for (int b : boardOfChannel)
        result.channelsLearnt += b >= 0 ? 1 : 0;

    Schedule warm = makeSchedule(layout, 21, 500 * boards);
    runWriter(pty, warm);

    // The measured phase.
    Schedule s = makeSchedule(layout, 21 + 500, frameCount);
    // Only boards with a touched key can answer. With 16 boards, keys lie on boards 0 to 6, and
    // the frames of the other nine are sent but not counted here.
    for (int board : s.boards)
        result.touchedFrames += layout.isTouched(board) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read after the pause, so that late output of the warm-up falls before the phase.
    const std::size_t firstMessage = ports.size();
    const std::size_t firstInsert = inserts.size();
    long long uncertaintyBefore = 0, uncertaintyAfter = 0;
    // The offset between JACK's clock and the steady clock is read here and again after the phase;
    // the two readings and the time between them show how far the clocks drifted.
    const long long offsetBefore =
        result.hasJack ? JackReceiver::clockOffsetNs(&uncertaintyBefore) : 0;
    const long long offsetBeforeAt = nowNs();
    const double receiverBefore = result.hasJack ? path.receiver->threadCpuSeconds() : 0.0;
    const std::size_t xrunsBefore = result.hasJack ? path.receiver->xruns() : 0;
    const std::size_t lostBefore = result.hasJack ? path.receiver->lostEvents() : 0;
    const double jackdBefore = path.jackd != nullptr ? path.jackd->cpuSeconds() : 0.0;
    const auto threadsBefore = threadCpuByTid();
    const double processBefore = processCpuSeconds();
    const double mainBefore = threadCpuSeconds();
    // Taken last, after the counters, so that reading them is not part of the wall time.
    const long long wallStart = nowNs();
    std::thread writer([&] { runWriter(pty, s); });
    // The join also makes the write times, the thread id and the CPU time in s ready to be read
    // here.
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the last outputs
    // Includes the 20 ms pause, as the CPU times below cover it too.
    const double inputSeconds = static_cast<double>(nowNs() - wallStart) * 1e-9;
    // The bench's JACK client is not part of the engine.
    const double receiverCpu =
        result.hasJack ? path.receiver->threadCpuSeconds() - receiverBefore : 0.0;
    // Takes the bench's own threads out of the process time: 0.50 s in all, less 0.02 for this
    // thread, 0.08 for the writer and 0.05 for the receiver, leaves 0.35 s for the engine. jackd
    // is a process of its own and is not in the total.
    const double engineCpu = (processCpuSeconds() - processBefore) -
                             (threadCpuSeconds() - mainBefore) - s.writerCpuSeconds - receiverCpu;
    const auto threadsAfter = threadCpuByTid();
    const std::size_t lastMessage = ports.size();
    const std::size_t lastInsert = inserts.size();
    if (result.hasJack) {
        result.jack.jackdCpuPerSecond =
            path.jackd != nullptr ? (path.jackd->cpuSeconds() - jackdBefore) / inputSeconds : 0.0;
        label[path.receiver->threadId()] = "bench JACK receiver";
        // The last messages are at most a cycle or two behind.
        waitFor([&] { return path.receiver->size() >= lastMessage; }, 2000);
        // Read after the wait, so that the two offset readings enclose the arrivals they are used
        // for. If the wait times out, the messages still outstanding are later counted as missing.
        const long long offsetAfter = JackReceiver::clockOffsetNs(&uncertaintyAfter);
        const long long offsetAfterAt = nowNs();
        result.jack.clockOffsetNs = offsetBefore;
        result.jack.clockDriftNs = offsetAfter - offsetBefore;
        result.jack.clockUncertaintyNs = std::max(uncertaintyBefore, uncertaintyAfter);
        // At least 1, so that it can be divided by.
        result.jack.clockSpanNs = std::max(1LL, offsetAfterAt - offsetBeforeAt);
        result.jack.clockBeforeAt = offsetBeforeAt;
        result.jack.xruns = path.receiver->xruns() - xrunsBefore;
        result.jack.lostEvents = path.receiver->lostEvents() - lostBefore;
        result.jack.droppedAtPort = ports.droppedByJackPorts();
    }

    // A value of 1.0 is one core fully used.
    result.cpuSecondsPerSecond = engineCpu / inputSeconds;
    result.messagesPerFrame =
        static_cast<double>(lastMessage - firstMessage) / static_cast<double>(frameCount);
    // A thread missing from the first reading started during the phase, so all its time counts.
    // Looking up an unknown id in label gives an empty name, reported as "other"; the id in the
    // key keeps threads of the same name apart.
    for (const auto& [id, seconds] : threadsAfter) {
        const auto before = threadsBefore.find(id);
        const double used = seconds - (before == threadsBefore.end() ? 0.0 : before->second);
        std::string name = id == s.writerThread ? "bench writer" : label[id];
        if (name.empty())
            name = "other";
        if (used > 0)
            result.threadCpuPerSecond[name + " [" + std::to_string(id) + "]"] = used / inputSeconds;
    }

    const PhaseSpan span{firstMessage, lastMessage, firstInsert, lastInsert};
    result.diagnostics = describeOutput(ports, inserts, span, s, frameCount, inputSeconds);

    // Per frame: the first message on one of its board's channels at or
    // after its write.
    std::vector<double> latencies, answered, jackAll, jackAnswered, jackCallback;
    latencies.reserve(frameCount);
    answered.reserve(frameCount);
    if (result.hasJack) {
        jackAll.reserve(frameCount);
        jackAnswered.reserve(frameCount);
        jackCallback.reserve(frameCount);
    }
    // Matched from the start of both logs, not from firstMessage, because the receiver's log also
    // holds the note-ons and the warm-up. Without JACK it stays empty, and each use below is
    // behind hasJack.
    const std::vector<std::ptrdiff_t> arrivalOf =
        result.hasJack
            ? matchArrivals(ports, *path.receiver, span, s.writtenAt.front(), result.jack)
            : std::vector<std::ptrdiff_t>();
    // A sent message's arrival at the far end of the JACK path, on the
    // steady clock.
    auto arrival = [&](std::size_t m) -> const JackReceiver::Arrival& {
        // Call only with arrivalOf[m] at 0 or above; -1 would turn into a huge index.
        return path.receiver->at(static_cast<std::size_t>(arrivalOf[m]));
    };
    auto jackEventAt = [&](std::size_t m) { return result.jack.toSteady(arrival(m).eventJackNs); };
    std::vector<std::size_t> cursor(boards, firstMessage);
    for (std::size_t i = 0; i < frameCount; ++i) {
        const int board = s.boards[i];
        if (!layout.isTouched(board))
            continue;
        std::size_t& m = cursor[static_cast<std::size_t>(board)];
        // For a frame of board 1 written at 5.0 ms, a message of board 1 at 4.9 ms is too early
        // and one of board 0 at 5.1 ms is on another board's channel; one of board 1 at 5.3 ms
        // gives 300 us.
        while (m < lastMessage && (ports.at(m).at < s.writtenAt[i] ||
                                   boardOfChannel[ports.at(m).status & 0x0F] != board))
            ++m;
        if (m < lastMessage) {
            const long long latency = ports.at(m).at - s.writtenAt[i];
            latencies.push_back(static_cast<double>(latency) * 1e-3);
            // A frame answered after the 2 ms window stays in latencies but not here, so held
            // outputs do not stretch this figure.
            if (latency <= kAnswerWindowNs)
                answered.push_back(static_cast<double>(latency) * 1e-3);
            if (result.hasJack && arrivalOf[m] >= 0) {
                const double jack = static_cast<double>(jackEventAt(m) - s.writtenAt[i]) * 1e-3;
                jackAll.push_back(jack);
                // The window is judged by the time at the port, not by the arrival, so the delay
                // of JACK cannot push a frame out of the answered set.
                if (latency <= kAnswerWindowNs) {
                    jackAnswered.push_back(jack);
                    // callbackNs is already on the steady clock and needs no conversion, unlike
                    // the event time.
                    jackCallback.push_back(
                        static_cast<double>(arrival(m).callbackNs - s.writtenAt[i]) * 1e-3);
                }
            }
        }
    }
    result.figures = summarise(std::move(latencies), result.touchedFrames);
    result.answered = summarise(std::move(answered), result.touchedFrames);
    if (result.hasJack) {
        JackFigures& j = result.jack;
        j.event = summarise(std::move(jackAll), result.touchedFrames);
        j.eventAnswered = summarise(std::move(jackAnswered), result.touchedFrames);
        j.callbackAnswered = summarise(std::move(jackCallback), result.touchedFrames);
        // What JACK added to each message of the phase.
        std::vector<double> added, lag;
        added.reserve(lastMessage - firstMessage);
        lag.reserve(lastMessage - firstMessage);
        // A start value above any real delay; if no message arrived it is still there after the
        // loop and is replaced by 0.
        j.addedMinUs = 1e300;
        for (std::size_t m = firstMessage; m < lastMessage; ++m) {
            if (arrivalOf[m] < 0)
                continue;
            const Captured& sent = ports.at(m);
            const JackReceiver::Arrival& got = arrival(m);
            // Can come out below zero, since the event time is converted with a measured offset;
            // such cases are counted, and clockUncertaintyNs helps to judge them.
            const double us = static_cast<double>(jackEventAt(m) - sent.at) * 1e-3;
            added.push_back(us);
            j.addedMinUs = std::min(j.addedMinUs, us);
            j.negative += us < 0 ? 1 : 0;
            // How long after the start of its cycle the receiver's callback ran, with the cycle
            // start moved to the steady clock.
            lag.push_back(static_cast<double>(got.callbackNs - j.toSteady(got.cycleStartJackNs)) *
                          1e-3);
        }
        // All messages of the phase, including those that never arrived and so have no sample.
        const std::size_t measured = lastMessage - firstMessage;
        j.added = summarise(std::move(added), measured);
        j.callbackLag = summarise(std::move(lag), measured);
        if (j.addedMinUs > 1e299)
            j.addedMinUs = 0;
        if (path.receiver->dropped() > 0)
            std::printf("warning: %zu messages beyond the JACK receiver's log\n",
                        path.receiver->dropped());
    }

    result.decode = decodeFigures(inserts, s, span, layout, frameCount, result.touchedFrames);
    if (ports.dropped() > 0)
        std::printf("warning: %zu messages beyond the capture log\n", ports.dropped());

    // Release the notes and the touches, then stop.
    for (std::size_t i = 0; i < touched.size(); ++i)
        zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOff(1, note(i), juce::uint8(0)));
    pty.send(deviceFrame(0x10, {0, 0, 0, 0, 0}));
    // Teardown starts at the source: with the device stopped and gone, no new key frames come in
    // while the stamps are detached from the touch buffers and the zone is removed. All of these
    // need the keyboard, which goes last.
    device->stopAutoGather(true);
    device.reset();
    stamps.clear();
    zone.reset();
    return result;
}

// Repeats the measurement against a private jackd until a run has few enough xruns, up to
// kJackAttempts times. When there is no valid figure, phase.skipped holds the reason.
JackPhase measureJack(const DeviceLayout& layout, std::size_t frameCount, int rate, int period) {
    JackPhase phase;
    const std::string jackd = bench::PrivateJackServer::findJackd();
    if (jackd.empty()) {
        phase.skipped = "jackd not found on PATH";
        return phase;
    }
    bench::PrivateJackServer server(jackd, rate, period);
    if (!server.waitUntilReady(20000)) {
        phase.skipped = "jackd did not start; its output:\n" + server.log();
        return phase;
    }
    std::string spoiled;
    for (int attempt = 1; attempt <= kJackAttempts; ++attempt) {
        // A receiver of its own for each run: the matching reads its log
        // from the start.
        const std::size_t capacity =
            frameCount *
                std::max<std::size_t>(16, 4 * static_cast<std::size_t>(layout.keysPerBoard())) +
            100000;
        // Opened before measureEngine, which looks up its port, and closed at the end of each
        // attempt; the server is declared outside the loop and outlives it.
        JackReceiver receiver("touch_latency_receiver", capacity);
        if (!receiver.ok()) {
            phase.skipped = "could not open the bench's JACK client";
            return phase;
        }
        phase.result = measureEngine(layout, frameCount, OutputPath{&receiver, &server});
        phase.result.jack.rate = receiver.sampleRate();
        phase.result.jack.period = receiver.bufferSize();
        phase.result.jack.realtime = receiver.realtime();
        // The server's output is kept only for runs with losses or xruns, where it may help to
        // explain them.
        if (phase.result.jack.missing > 0 || phase.result.jack.missingBefore > 0 ||
            phase.result.jack.xruns > 0)
            phase.result.jack.serverLog = server.log();
        // A missed cycle delays the messages of that cycle only; one in a
        // thousand of the phase's cycles leaves the p99 as it is, and is
        // given with the figures. More spoil the run.
        const double cycles = static_cast<double>(frameCount) / (1000.0 * layout.boards) *
                              static_cast<double>(rate) / static_cast<double>(period);
        // For 4 boards and 40000 frames the phase lasts 10 s; at 48000 Hz and 64 frames a period
        // that is 7500 cycles, so 7 xruns are tolerated. The cast rounds down, so a phase under
        // 1000 cycles tolerates none.
        const auto tolerated = static_cast<std::size_t>(cycles / 1000.0);
        if (phase.result.jack.xruns <= tolerated)
            return phase;
        // Collects the xrun count of each rejected run, such as "9, 12", for the final message.
        spoiled += (spoiled.empty() ? "" : ", ") + std::to_string(phase.result.jack.xruns);
        std::printf("JACK phase, run %d of %d: spoiled by %zu xruns of the server (more than "
                    "%zu, one in 1000 cycles)%s\n",
                    attempt, kJackAttempts, phase.result.jack.xruns, tolerated,
                    attempt < kJackAttempts ? "; repeating it" : "");
        std::fflush(stdout);
    }
    // phase.result still holds the last rejected run here, so check skipped before using it; the
    // spoiled flag tells this case from a server or client that did not start.
    phase.skipped = "every run was spoiled by xruns (" + spoiled + "); no figure";
    phase.spoiled = true;
    return phase;
}

} // namespace touchlatency
