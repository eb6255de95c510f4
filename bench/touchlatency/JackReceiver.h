#pragma once

#include "touchlatency/Timing.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <time.h>
#include <vector>

namespace touchlatency {

// A JACK client of the bench with one MIDI input, to which the program's JACK
// output is connected. Its process callback logs every event it receives
// with two times, both in nanoseconds:
//
//  - the event's own time on the JACK timeline: the start of the cycle it
//    belongs to plus its offset inside the period, from jack_get_cycle_times
//    (the frame counter and the microsecond times of this and the next cycle
//    start, which is what jack_frames_to_time(jack_last_frame_time + offset)
//    computes, without its rounding to whole frames). This is the moment
//    JACK's timeline assigns to the message, i.e. where a synthesizer in the
//    graph places it in its audio. It is on JACK's clock (jack_get_time(),
//    microseconds), which is converted to the steady clock of the writer's
//    stamps by an offset measured at run time (see clockOffsetNs()), never
//    assumed;
//  - the steady clock when the callback ran: when another JACK client gets
//    the bytes in its hands.
//
// The log is preallocated; the callback takes no lock and allocates nothing.
class JackReceiver {
public:
    struct Arrival {
        long long eventJackNs = 0; // JACK clock
        long long callbackNs = 0;  // steady clock
        long long cycleStartJackNs = 0;
        std::uint8_t bytes[3] = {};
        std::uint8_t size = 0;
    };

    JackReceiver(const std::string& clientName, std::size_t capacity) : log_(capacity) {
        client_ = jack_client_open(clientName.c_str(), JackNoStartServer, nullptr);
        if (client_ == nullptr)
            return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_xrun_callback(client_, &JackReceiver::xrun, this);
        if (in_ == nullptr ||
            jack_set_process_callback(client_, &JackReceiver::process, this) != 0 ||
            jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
            return;
        }
        portName_ = jack_port_name(in_);
    }
    ~JackReceiver() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    JackReceiver(const JackReceiver&) = delete;
    JackReceiver& operator=(const JackReceiver&) = delete;

    bool ok() const { return client_ != nullptr; }
    // Full JACK name of the input, "client:in".
    const std::string& portName() const { return portName_; }
    int sampleRate() const { return static_cast<int>(jack_get_sample_rate(client_)); }
    int bufferSize() const { return static_cast<int>(jack_get_buffer_size(client_)); }
    bool realtime() const { return jack_is_realtime(client_) != 0; }

    // Entries [0, size()) are complete. Any thread.
    std::size_t size() const {
        return std::min(count_.load(std::memory_order_acquire), log_.size());
    }
    const Arrival& at(std::size_t i) const { return log_[i]; }
    std::size_t dropped() const {
        const std::size_t n = count_.load(std::memory_order_acquire);
        return n > log_.size() ? n - log_.size() : 0;
    }

    // The steady clock minus JACK's clock, in ns: the midpoint of the
    // shortest of many steady / jack_get_time() / steady readings. Needs an
    // open client (the library sets its clock up then). Any thread.
    static long long clockOffsetNs(long long* uncertaintyNs = nullptr) {
        long long best = -1, offset = 0;
        for (int i = 0; i < 2000; ++i) {
            const long long before = nowNs();
            const auto jack = static_cast<long long>(jack_get_time());
            const long long after = nowNs();
            if (best < 0 || after - before < best) {
                best = after - before;
                offset = (before + after) / 2 - jack * 1000;
            }
        }
        if (uncertaintyNs != nullptr)
            *uncertaintyNs = best / 2 + 500; // the reading window and the 1 us step
        return offset;
    }

    // Xruns the server has reported, and events the server could not put
    // into our input buffer, so far. Any thread.
    std::size_t xruns() const { return xruns_.load(); }
    std::size_t lostEvents() const { return lost_.load(); }

    // The process callback's thread, and the CPU it has used so far. Any
    // thread.
    int threadId() const { return threadId_.load(); }
    double threadCpuSeconds() const { return static_cast<double>(cpuNs_.load()) * 1e-9; }

private:
    // The JACK process thread of this client.
    static int xrun(void* arg) {
        static_cast<JackReceiver*>(arg)->xruns_.fetch_add(1);
        return 0;
    }
    static int process(jack_nframes_t frames, void* arg) {
        static_cast<JackReceiver*>(arg)->receive(frames);
        return 0;
    }
    void receive(jack_nframes_t frames) {
        const long long callbackNs = nowNs();
        if (threadId_.load(std::memory_order_relaxed) == 0)
            threadId_.store(currentThreadId());
        jack_nframes_t cycleFrames = 0;
        jack_time_t cycleUs = 0, nextUs = 0;
        float periodUs = 0;
        const bool times =
            jack_get_cycle_times(client_, &cycleFrames, &cycleUs, &nextUs, &periodUs) == 0;
        const auto cycleNs = static_cast<long long>(cycleUs) * 1000;
        const double nsPerFrame =
            times && frames > 0 ? static_cast<double>(static_cast<long long>(nextUs - cycleUs)) *
                                      1000.0 / static_cast<double>(frames)
                                : 0.0;
        void* buffer = jack_port_get_buffer(in_, frames);
        const jack_nframes_t count = buffer != nullptr ? jack_midi_get_event_count(buffer) : 0;
        if (buffer != nullptr)
            lost_.fetch_add(jack_midi_get_lost_event_count(buffer), std::memory_order_relaxed);
        for (jack_nframes_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, e) != 0)
                continue;
            const std::size_t i = count_.load(std::memory_order_relaxed);
            if (i < log_.size()) {
                Arrival& a = log_[i];
                a.callbackNs = callbackNs;
                a.cycleStartJackNs = times ? cycleNs : 0;
                a.eventJackNs =
                    times ? cycleNs + std::llround(nsPerFrame * static_cast<double>(event.time))
                          : static_cast<long long>(jack_frames_to_time(
                                client_, jack_last_frame_time(client_) + event.time)) *
                                1000;
                a.size = static_cast<std::uint8_t>(std::min<std::size_t>(event.size, 3));
                for (std::size_t b = 0; b < a.size; ++b)
                    a.bytes[b] = event.buffer[b];
            }
            count_.store(i + 1, std::memory_order_release);
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        cpuNs_.store(static_cast<long long>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec);
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::string portName_;
    std::vector<Arrival> log_;
    std::atomic<std::size_t> count_{0};
    std::atomic<int> threadId_{0};
    std::atomic<long long> cpuNs_{0};
    std::atomic<std::size_t> xruns_{0};
    std::atomic<std::size_t> lost_{0};
};

} // namespace touchlatency
