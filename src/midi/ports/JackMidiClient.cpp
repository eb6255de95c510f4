#include "midi/ports/JackMidiClient.h"

#include "core/LogSink.h"
#include "midi/ports/MidiInputHandler.h"

#include <jack/midiport.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <semaphore.h>
#include <time.h>
#endif

namespace {

// libjack reports failures through a process-wide error function. Failing to
// reach a server is the normal case when none runs, so those attempts are
// made with the messages switched off; everything else is printed.
std::atomic<int> quietJackMessages{0};

// The library may report the same failure on every process cycle; a
// message repeated back to back is printed three times, then left out.
std::atomic<uint64_t> lastJackMessage{0};
std::atomic<int> jackMessageRepeats{0};

void printJackError(const char* message) {
    if (quietJackMessages.load(std::memory_order_relaxed) != 0)
        return;
    uint64_t hash = 1469598103934665603ull;
    for (const char* c = message; *c != '\0'; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    if (lastJackMessage.exchange(hash) == hash) {
        if (jackMessageRepeats.fetch_add(1) >= 2)
            return;
    } else {
        jackMessageRepeats.store(0);
    }
    LogSink::errorf("JACK: %s", message);
}

void dropJackInfo(const char*) {}

void installJackMessageFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(printJackError);
        jack_set_info_function(dropJackInfo);
    });
}

struct QuietJack {
    QuietJack() { quietJackMessages.fetch_add(1); }
    ~QuietJack() { quietJackMessages.fetch_sub(1); }
};

} // namespace

// Wakes the input thread from the process callback. Posting a POSIX
// semaphore neither locks nor allocates; elsewhere the thread polls.
struct JackMidiClient::Wakeup {
#if defined(__linux__)
    sem_t semaphore;
    Wakeup() {
        sem_init(&semaphore, 0, 0);
    }
    ~Wakeup() {
        sem_destroy(&semaphore);
    }
    void signal() {
        sem_post(&semaphore);
    }
    void wait(int milliseconds) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while (sem_timedwait(&semaphore, &deadline) != 0 && errno == EINTR) {
        }
    }
#else
    std::atomic<bool> flag{false};
    void signal() {
        flag.store(true);
    }
    void wait(int milliseconds) {
        for (int waited = 0; waited < milliseconds && !flag.exchange(false); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#endif
};

class JackMidiClient::InputThread : public juce::Thread {
public:
    explicit InputThread(JackMidiClient& owner)
        : juce::Thread("JackMidiBackend::inputThread"), owner_(owner) {}

    void run() override {
        while (!threadShouldExit()) {
            owner_.wakeup_->wait(100);
            if (threadShouldExit())
                break;
            if (!owner_.isAlive())
                owner_.closeDeadClient();
            owner_.deliverIncoming();
        }
    }

private:
    JackMidiClient& owner_;
};

std::shared_ptr<JackMidiClient> JackMidiClient::open(const std::string& clientName) {
    installJackMessageFunctions();
    jack_client_t* client = nullptr;
    {
        QuietJack quiet;
        // No server answers: give up at once. A server that answered but
        // failed the request (it happens while it is busy starting or
        // closing other clients) is asked again a few times.
        for (int attempt = 0; attempt < 5 && client == nullptr; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            jack_status_t status{};
            client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
            if (client == nullptr && (status & JackServerFailed) != 0)
                break;
        }
    }
    if (client == nullptr)
        return nullptr;

    std::shared_ptr<JackMidiClient> result(new JackMidiClient(client));
    if (jack_set_process_callback(client, &JackMidiClient::processCallback, result.get()) != 0)
        return nullptr;
    jack_on_shutdown(client, &JackMidiClient::shutdownCallback, result.get());
    if (jack_activate(client) != 0)
        return nullptr;
    return result;
}

JackMidiClient::JackMidiClient(jack_client_t* client)
    : client_(client), name_(jack_get_client_name(client)), wakeup_(std::make_unique<Wakeup>()),
      inputThread_(std::make_unique<InputThread>(*this)) {
    sampleRate_ = static_cast<double>(jack_get_sample_rate(client));
    if (sampleRate_ <= 0.0)
        sampleRate_ = 48000.0;
    for (auto& entry : inputTable_)
        entry.store(nullptr);
    for (auto& entry : outputTable_)
        entry.store(nullptr);
    inputThread_->startThread();
}

JackMidiClient::~JackMidiClient() {
    {
        const juce::ScopedLock lock(clientLock_);
        if (client_ != nullptr) {
            QuietJack quiet;
            if (isAlive())
                jack_deactivate(client_);
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    inputThread_->signalThreadShouldExit();
    wakeup_->signal();
    inputThread_->stopThread(5000);
}

void JackMidiClient::closeDeadClient() {
    const juce::ScopedLock lock(clientLock_);
    if (client_ == nullptr)
        return;
    // The library keeps per-server state in the process until every client
    // of that server is closed, so a dead client is closed at once: a
    // client of a server that comes back would not work otherwise.
    {
        QuietJack quiet;
        jack_client_close(client_);
    }
    client_ = nullptr;
    LogSink::error("JACK: the server has gone; the JACK MIDI ports are closed");
}

bool JackMidiClient::usable() const {
    return client_ != nullptr && isAlive();
}

std::vector<std::string> JackMidiClient::otherClientsPorts(bool outputs) {
    std::vector<std::string> names;
    const juce::ScopedLock lock(clientLock_);
    if (!usable())
        return names;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        outputs ? JackPortIsOutput : JackPortIsInput);
    if (ports == nullptr)
        return names;
    const std::string ownPrefix = name_ + ":";
    for (int i = 0; ports[i] != nullptr; ++i) {
        std::string portName(ports[i]);
        if (portName.compare(0, ownPrefix.size(), ownPrefix) != 0)
            names.push_back(std::move(portName));
    }
    jack_free(ports);
    return names;
}

jack_port_t* JackMidiClient::registerPort(bool input, std::string& shortName) {
    // Each kind of port is numbered on its own: midi_in_1, midi_out_1,
    // virtual_out_1, ...
    const std::string base = !shortName.empty() ? shortName : input ? "midi_in" : "midi_out";
    shortName = base + "_" + std::to_string(++portNumbers_[base]);
    return jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                              input ? JackPortIsInput : JackPortIsOutput, 0);
}

bool JackMidiClient::publish(void* slot, std::array<std::atomic<void*>, maxPorts>& table) {
    for (auto& entry : table) {
        if (entry.load() == nullptr) {
            entry.store(slot);
            return true;
        }
    }
    return false;
}

bool JackMidiClient::retract(void* slot, std::array<std::atomic<void*>, maxPorts>& table) {
    bool found = false;
    for (auto& entry : table) {
        if (entry.load() == slot) {
            entry.store(nullptr);
            found = true;
        }
    }
    if (!found)
        return true;
    // The callback marks itself busy before it reads the table, so if it is
    // not busy now it will see the empty entry; if it is, let it finish.
    const uint64_t cyclesBefore = cycles_.load();
    if (!processing_.load())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (cycles_.load() == cyclesBefore && processing_.load()) {
        if (!isAlive() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

JackMidiClient::InputSlot* JackMidiClient::addInput(const std::string& sourcePort,
                                                    MidiInputHandler& handler,
                                                    MidiInputPort* source) {
    const juce::ScopedLock clientLock(clientLock_);
    if (!usable())
        return nullptr;
    std::string shortName;
    jack_port_t* port = registerPort(true, shortName);
    if (port == nullptr)
        return nullptr;
    auto slot = std::make_unique<InputSlot>();
    slot->port = port;
    slot->handler = &handler;
    slot->source = source;
    {
        const juce::ScopedLock lock(inputLock_);
        if (!publish(slot.get(), inputTable_)) {
            jack_port_unregister(client_, port);
            return nullptr;
        }
        inputs_.push_back(std::move(slot));
    }
    InputSlot* result = inputs_.back().get();
    const int connected = jack_connect(client_, sourcePort.c_str(), jack_port_name(port));
    if (connected != 0 && connected != EEXIST) {
        removeInput(result);
        return nullptr;
    }
    return result;
}

JackMidiClient::OutputSlot* JackMidiClient::addOutput(const std::string& destinationPort,
                                                      std::string* shortNameOut) {
    const juce::ScopedLock clientLock(clientLock_);
    if (!usable())
        return nullptr;
    std::string shortName = destinationPort.empty() ? "virtual_out" : "";
    jack_port_t* port = registerPort(false, shortName);
    if (port == nullptr)
        return nullptr;
    auto slot = std::make_unique<OutputSlot>();
    slot->port = port;
    if (!publish(slot.get(), outputTable_)) {
        jack_port_unregister(client_, port);
        return nullptr;
    }
    outputs_.push_back(std::move(slot));
    OutputSlot* result = outputs_.back().get();
    if (!destinationPort.empty()) {
        const int connected = jack_connect(client_, jack_port_name(port), destinationPort.c_str());
        if (connected != 0 && connected != EEXIST) {
            removeOutput(result);
            return nullptr;
        }
    }
    if (shortNameOut != nullptr)
        *shortNameOut = shortName;
    return result;
}

template <typename Slot>
void JackMidiClient::unregisterSlot(std::vector<std::unique_ptr<Slot>>& slots, Slot* slot,
                                    bool released, const char* kind) {
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (it->get() != slot)
            continue;
        if (usable()) {
            QuietJack quiet;
            jack_port_unregister(client_, slot->port);
        }
        if (released)
            slots.erase(it);
        else
            // The callback may still hold it: keep it until the client goes.
            LogSink::errorf("JACK: the process callback did not finish a cycle; "
                            "a closed MIDI %s is freed with the client",
                            kind);
        return;
    }
}

void JackMidiClient::removeInput(InputSlot* slot) {
    if (slot == nullptr)
        return;
    stopInput(slot);
    const juce::ScopedLock clientLock(clientLock_);
    const bool released = retract(slot, inputTable_);
    const juce::ScopedLock lock(inputLock_);
    unregisterSlot(inputs_, slot, released, "input");
}

void JackMidiClient::drain(OutputSlot* slot) {
    // Bounded, for a server that has stopped calling back without saying so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto waitFor = [&](const auto& done) {
        while (!done()) {
            if (!isAlive() || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!waitFor([slot] { return slot->queue.empty(); }))
        return;
    // The cycle that took the last event writes it (or, when the buffer was
    // full, the next one does); the clients downstream read it in that cycle.
    const uint64_t emptied = cycles_.load();
    waitFor([this, emptied] { return cycles_.load() >= emptied + 2; });
}

void JackMidiClient::removeOutput(OutputSlot* slot) {
    if (slot == nullptr)
        return;
    drain(slot);
    const juce::ScopedLock clientLock(clientLock_);
    const bool released = retract(slot, outputTable_);
    unregisterSlot(outputs_, slot, released, "output");
}

void JackMidiClient::startInput(InputSlot* slot) {
    if (slot != nullptr)
        slot->started.store(true);
}

void JackMidiClient::stopInput(InputSlot* slot) {
    if (slot == nullptr)
        return;
    slot->started.store(false);
    // The input thread holds this lock while it delivers; once we have it,
    // no delivery to this input is under way, and later ones see the flag.
    const juce::ScopedLock lock(inputLock_);
}

void JackMidiClient::send(OutputSlot* slot, const uint8_t* data, int size) {
    if (slot == nullptr)
        return;
    if (!isAlive() || size <= 0 || size > JackMidiEvent::maxBytes) {
        slot->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    JackMidiEvent event;
    event.time = 0.0;
    event.size = static_cast<uint32_t>(size);
    std::memcpy(event.bytes, data, static_cast<size_t>(size));
    if (!slot->queue.bounded_push(event))
        slot->dropped.fetch_add(1, std::memory_order_relaxed);
}

int JackMidiClient::processCallback(jack_nframes_t frames, void* arg) {
    static_cast<JackMidiClient*>(arg)->process(frames);
    return 0;
}

void JackMidiClient::shutdownCallback(void* arg) {
    auto* self = static_cast<JackMidiClient*>(arg);
    self->alive_.store(false, std::memory_order_release);
    self->wakeup_->signal();
}

void JackMidiClient::signalInputThread() {
    wakeup_->signal();
}

// The JACK process thread: no locks, no allocation.
void JackMidiClient::process(jack_nframes_t frames) {
    processing_.store(true);

    const double cycleTime = juce::Time::getMillisecondCounterHiRes() * 0.001;
    bool received = false;
    for (auto& entry : inputTable_) {
        auto* slot = static_cast<InputSlot*>(entry.load());
        if (slot == nullptr)
            continue;
        void* buffer = jack_port_get_buffer(slot->port, frames);
        if (buffer == nullptr)
            continue;
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t incoming;
            if (jack_midi_event_get(&incoming, buffer, i) != 0)
                continue;
            if (incoming.size == 0 || incoming.size > JackMidiEvent::maxBytes ||
                incoming.buffer[0] < 0x80) {
                slot->dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            JackMidiEvent event;
            event.time = cycleTime + static_cast<double>(incoming.time) / sampleRate_;
            event.size = static_cast<uint32_t>(incoming.size);
            std::memcpy(event.bytes, incoming.buffer, incoming.size);
            if (slot->queue.push(event))
                received = true;
            else
                slot->dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (received)
        signalInputThread();

    for (auto& entry : outputTable_) {
        auto* slot = static_cast<OutputSlot*>(entry.load());
        if (slot == nullptr)
            continue;
        void* buffer = jack_port_get_buffer(slot->port, frames);
        if (buffer == nullptr)
            continue;
        jack_midi_clear_buffer(buffer);
        // An event the buffer has no room for waits for the next cycle (the
        // room is checked first: a failed write makes the library print).
        if (slot->hasPending) {
            if (slot->pending.size > jack_midi_max_event_size(buffer) ||
                jack_midi_event_write(buffer, 0, slot->pending.bytes, slot->pending.size) != 0)
                continue;
            slot->hasPending = false;
        }
        JackMidiEvent event;
        while (slot->queue.pop(event)) {
            if (event.size > jack_midi_max_event_size(buffer) ||
                jack_midi_event_write(buffer, 0, event.bytes, event.size) != 0) {
                slot->pending = event;
                slot->hasPending = true;
                break;
            }
        }
    }

    cycles_.fetch_add(1);
    processing_.store(false);
}

// The input thread: hands each queued event to its input's handler.
void JackMidiClient::deliverIncoming() {
    const juce::ScopedLock lock(inputLock_);
    for (auto& slot : inputs_) {
        JackMidiEvent event;
        while (slot->queue.pop(event)) {
            if (!slot->started.load())
                continue;
            const juce::MidiMessage message(event.bytes, static_cast<int>(event.size), event.time);
            slot->handler->handleIncomingMidiMessage(slot->source, message);
        }
    }
}
