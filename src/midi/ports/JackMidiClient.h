#pragma once

#include "midi/ports/JackMidiEvent.h"

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <jack/jack.h>

class MidiInputHandler;
class MidiInputPort;

// One connection of the program to a JACK server: the JACK client, the MIDI
// ports registered on it, the process callback that moves their events, and
// the MIDI input thread ("JackMidiBackend::inputThread") that hands incoming
// events to their handlers.
//
// The process callback takes no lock and allocates nothing: incoming events
// leave it through one single-producer queue per input port, outgoing ones
// reach it through one lock-free queue per output port. It finds the ports in
// a fixed table of atomic pointers; a port is removed from the table, and the
// callback allowed to finish its cycle, before the port is freed.
//
// When the server goes away the client is dead for good: no event moves any
// more, sends are dropped and counted. A later connection is a new object.
// Ports keep the object alive (shared ownership), so it may outlive the
// backend that created it.
class JackMidiClient {
public:
    static constexpr int maxPorts = 64;
    static constexpr size_t queueCapacity = 1024;

    struct InputSlot {
        jack_port_t* port = nullptr;
        boost::lockfree::spsc_queue<JackMidiEvent, boost::lockfree::capacity<queueCapacity>> queue;
        std::atomic<uint64_t> dropped{0};
        // Set and read under the client's input lock.
        MidiInputHandler* handler = nullptr;
        MidiInputPort* source = nullptr;
        std::atomic<bool> started{false};
    };

    struct OutputSlot {
        jack_port_t* port = nullptr;
        boost::lockfree::queue<JackMidiEvent, boost::lockfree::capacity<queueCapacity>> queue;
        std::atomic<uint64_t> dropped{0};
        // Touched by the process callback only: an event that did not fit
        // into the last cycle's buffer goes out first in the next one.
        JackMidiEvent pending{};
        bool hasPending = false;
    };

    // Opens a client of that name on the server named by JACK_DEFAULT_SERVER
    // (or the default one), never starting a server. Null when no server
    // runs. Message thread.
    static std::shared_ptr<JackMidiClient> open(const std::string& clientName);

    // Deactivates and closes the client, then stops and joins the input
    // thread. Whichever thread drops the last reference.
    ~JackMidiClient();

    JackMidiClient(const JackMidiClient&) = delete;
    JackMidiClient& operator=(const JackMidiClient&) = delete;

    // Any thread: false once the server has shut the client down.
    bool isAlive() const { return alive_.load(std::memory_order_acquire); }

    // The name the server gave the client (it may add a suffix when the
    // requested name is taken). Any thread.
    const std::string& name() const { return name_; }

    // Full names ("client:port") of the other clients' MIDI ports: those
    // with output flag set (sources for our inputs) or input flag set
    // (destinations for our outputs). Empty when dead. Message thread.
    std::vector<std::string> otherClientsPorts(bool outputs);

    // Registers an input port connected from the named source port. Null
    // when the port cannot be registered or connected. Message thread.
    InputSlot* addInput(const std::string& sourcePort, MidiInputHandler& handler,
                        MidiInputPort* source);
    // Registers an output port and connects it to the named destination,
    // or leaves it unconnected when the destination is empty (a virtual
    // output). Null on failure. Message thread.
    OutputSlot* addOutput(const std::string& destinationPort, std::string* shortNameOut);

    // Unregisters and frees a port; an output first lets the process
    // callback write out what is queued for it. Message thread.
    void removeInput(InputSlot* slot);
    void removeOutput(OutputSlot* slot);

    // Starts or stops delivery on an input. When stopInput returns, its
    // handler is not being called and will not be called again. Message
    // thread (stopInput may also be called from within the handler).
    void startInput(InputSlot* slot);
    void stopInput(InputSlot* slot);

    // Queues a message for an output's next process cycle. Never blocks: when
    // the client is dead, the message does not fit an event or the queue is
    // full, it is dropped and counted. Any thread.
    void send(OutputSlot* slot, const uint8_t* data, int size);

private:
    class InputThread;

    explicit JackMidiClient(jack_client_t* client);

    static int processCallback(jack_nframes_t frames, void* arg);
    static void shutdownCallback(void* arg);
    void process(jack_nframes_t frames);
    void deliverIncoming();
    static bool publish(void* slot, std::array<std::atomic<void*>, maxPorts>& table);
    // Waits (briefly) until the process callback has written out what was
    // queued for an output, so that the last messages sent to a port that
    // closes (the note-offs of the notes it still sounds) are not lost.
    void drain(OutputSlot* slot);
    // Takes the slot out of the table and waits until the process callback
    // cannot be using it any more; false when that wait timed out.
    bool retract(void* slot, std::array<std::atomic<void*>, maxPorts>& table);
    // Under clientLock_ (and the list's own lock): unregisters the slot's
    // port and, when the callback let go of it (released), frees the slot;
    // otherwise it stays until the client goes. kind names it in the warning.
    template <typename Slot>
    void unregisterSlot(std::vector<std::unique_ptr<Slot>>& slots, Slot* slot, bool released,
                        const char* kind);
    void signalInputThread();
    // Closes the library's client once the server has shut it down. The
    // input thread, woken by the shutdown callback.
    void closeDeadClient();
    // Under clientLock_: the library's client is open and the server there.
    bool usable() const;
    jack_port_t* registerPort(bool input, std::string& shortName);

    // Guards client_ between the message thread's calls into the library and
    // the input thread closing a dead client. Never taken by the process
    // callback, which only runs while the client is open.
    juce::CriticalSection clientLock_;
    jack_client_t* client_;
    std::string name_;
    // Input and output slots, owned here; the tables above point into them.
    std::atomic<bool> alive_{true};
    double sampleRate_ = 48000.0;
    // Message thread.
    std::map<std::string, int> portNumbers_;

    // Read by the process callback; written on the message thread.
    std::array<std::atomic<void*>, maxPorts> inputTable_{};
    std::array<std::atomic<void*>, maxPorts> outputTable_{};
    std::atomic<bool> processing_{false};
    std::atomic<uint64_t> cycles_{0};

    // Held by the input thread while it delivers, and by the message thread
    // while it changes the list of inputs or stops one.
    juce::CriticalSection inputLock_;
    std::vector<std::unique_ptr<InputSlot>> inputs_;
    // Message thread only.
    std::vector<std::unique_ptr<OutputSlot>> outputs_;

    struct Wakeup;
    std::unique_ptr<Wakeup> wakeup_;
    std::unique_ptr<InputThread> inputThread_;
};
