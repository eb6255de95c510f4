#pragma once

#include "midi/JackTestSupport.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace jacktest {

// A small JACK client of a test's own, what a synth with a keyboard would
// be: MIDI arrives at "in" and is kept, MIDI given to play() leaves from
// "out". The process callback moves short messages through lock-free queues.
class JackSynthClient {
public:
    explicit JackSynthClient(std::string name) : name_(std::move(name)) {}
    ~JackSynthClient() { close(); }
    JackSynthClient(const JackSynthClient&) = delete;
    JackSynthClient& operator=(const JackSynthClient&) = delete;

    bool open() {
        close();
        jack_status_t status{};
        client_ = jack_client_open(name_.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr)
            return false;
        dead_ = false;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (in_ == nullptr || out_ == nullptr ||
            jack_set_process_callback(client_, &process, this) != 0) {
            close();
            return false;
        }
        jack_on_shutdown(client_, &shutdown, this);
        if (jack_activate(client_) != 0) {
            close();
            return false;
        }
        inName_ = jack_port_name(in_);
        outName_ = jack_port_name(out_);
        return true;
    }

    // A client the server shut down must be closed too: the library keeps its
    // per-server state until every client of that server in the process is.
    void close() {
        if (client_ == nullptr)
            return;
        if (!dead_.load())
            jack_deactivate(client_);
        jack_client_close(client_);
        client_ = nullptr;
        in_ = nullptr;
        out_ = nullptr;
    }

    bool dead() const { return dead_.load(); }
    const std::string& inputName() const { return inName_; }
    const std::string& outputName() const { return outName_; }

    // Sends a message of up to three bytes from "out" in the next cycle.
    void play(const Bytes& bytes) {
        Message m;
        m.size = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
        std::copy(bytes.begin(), bytes.begin() + m.size, m.bytes);
        outgoing_.push(m);
    }

    // Everything received at "in" so far, active sensing included.
    const std::vector<Bytes>& messages() {
        Message m;
        while (incoming_.pop(m))
            received_.emplace_back(m.bytes, m.bytes + m.size);
        return received_;
    }
    // Whether the message came after the first `from` messages.
    bool received(const Bytes& bytes, std::size_t from = 0) {
        const auto& all = messages();
        return std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                         all.end(), bytes) != all.end();
    }
    // The note-ons and note-offs of the note after the first `from` messages.
    std::vector<Bytes> notesSince(std::size_t from, int note) {
        const auto& all = messages();
        std::vector<Bytes> notes;
        for (std::size_t i = from; i < all.size(); ++i)
            if ((all[i][0] & 0xE0) == 0x80 && all[i].size() == 3 && all[i][1] == note)
                notes.push_back(all[i]);
        return notes;
    }

private:
    struct Message {
        std::uint8_t size = 0;
        std::uint8_t bytes[3] = {};
    };

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackSynthClient*>(arg);
        void* in = jack_port_get_buffer(self->in_, frames);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) != 0 || event.size == 0 || event.size > 3)
                continue;
            Message m;
            m.size = static_cast<std::uint8_t>(event.size);
            std::copy(event.buffer, event.buffer + event.size, m.bytes);
            self->incoming_.push(m);
        }
        void* out = jack_port_get_buffer(self->out_, frames);
        jack_midi_clear_buffer(out);
        Message m;
        while (self->outgoing_.pop(m))
            jack_midi_event_write(out, 0, m.bytes, m.size);
        return 0;
    }
    static void shutdown(void* arg) { static_cast<JackSynthClient*>(arg)->dead_ = true; }

    std::string name_;
    std::string inName_;
    std::string outName_;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    std::atomic<bool> dead_{false};
    boost::lockfree::spsc_queue<Message, boost::lockfree::capacity<4096>> incoming_;
    boost::lockfree::spsc_queue<Message, boost::lockfree::capacity<4096>> outgoing_;
    std::vector<Bytes> received_;
};

} // namespace jacktest
