#pragma once

// Support for tests against a real JACK server: a private `jackd -d dummy`
// per test (stopped in every case, one at a time), child processes for
// jackd2's own clients, a reader for jack_midi_dump's output and a handler
// that records what arrives.

#include "app/ChildProcess.h"
#include "midi/ports/JackMidiClient.h"
#include "midi/ports/MidiInputHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jacktest {

using Bytes = std::vector<uint8_t>;

// Polls a condition every 10 ms until it holds or the timeout passes.
inline bool waitFor(const std::function<bool()>& condition, double timeoutSeconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A directory of its own under the system's temporary folder, removed with
// everything in it on destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sonatiles_jack_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A JACK server of the test's own, `jackd -n sonatiles_test -d dummy`. The
// name goes into JACK_DEFAULT_SERVER, so every client of this process and
// every child started afterwards uses it.
//
// JACK keeps one registry of servers and shared memory for the whole
// machine (eight servers at most), and several servers started and stopped
// at once by slow (sanitized) test processes occasionally leave a client
// with a broken view of the process graph. Tests that use JACK therefore
// take turns: each holds an exclusive lock on one file of the temporary
// folder while its server exists.
//
// Taking turns, they can all use one name. That matters: a server that dies
// without unregistering (killed, or jackd's own SIGPIPE while it shuts down)
// keeps its registry entry until a server of the same name starts, so with a
// new name per test a few such deaths would use up all eight entries and no
// server could start on the machine any more.
class JackServer {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int period = 256;

    // synchronous: jackd -S, which never drops or repeats a period between
    // two clients (a synthesizer and a recorder).
    explicit JackServer(bool synchronous = false) : name_(kName), synchronous_(synchronous) {
        const std::string lockPath =
            (std::filesystem::temp_directory_path() / "sonatiles-jack-tests.lock").string();
        lockFd_ = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (lockFd_ >= 0)
            while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    }
    ~JackServer() {
        stop();
        if (lockFd_ >= 0)
            close(lockFd_);
    }

    // Starts the server and waits until a client can connect. The library
    // allows eight servers at a time; when all are taken (tests running in
    // parallel) jackd exits at once, and the start is tried again.
    bool start() {
        stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> arguments{"jackd", "-n", name_};
            if (synchronous_)
                arguments.push_back("-S");
            for (const std::string& argument :
                 {std::string("-d"), std::string("dummy"), std::string("-r"),
                  std::to_string(sampleRate), std::string("-p"), std::to_string(period)})
                arguments.push_back(argument);
            process_ = std::make_unique<ChildProcess>(arguments);
            if (!process_->started())
                return false;
            waitFor([this] {
                return !process_->running() || JackMidiClient::open("readiness_probe") != nullptr;
            });
            if (process_->running())
                return true;
            if (process_->exitCode() == 127)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + (getpid() % 7) * 50));
        }
        return false;
    }

    void stop() { process_.reset(); }
    const std::string& name() const { return name_; }

    static constexpr const char* kName = "sonatiles_test";

private:
    int lockFd_ = -1;
    std::string name_;
    bool synchronous_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// jack_midi_dump as a client named `name`, its lines unbuffered into a file.
class MidiDump {
public:
    MidiDump(const TempDir& dir, const std::string& name)
        : file_(dir.file(name + ".txt")), process_({"stdbuf", "-oL", "jack_midi_dump", name},
                                                   ChildProcess::Options::outputTo(file_)) {}

    void stop() { process_.stop(); }
    void restartIfEnded() { process_.restartIfEnded(); }

    std::string text() const {
        std::ifstream in(file_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // The messages printed so far, as bytes, without probes (below): each
    // line reads "<frame>: <hex bytes> <description>".
    std::vector<Bytes> messages() const { return parse(false); }
    size_t probesSeen() const { return parse(true).size(); }

private:
    std::vector<Bytes> parse(bool probes) const {
        std::vector<Bytes> result;
        std::ifstream in(file_);
        std::string line;
        while (std::getline(in, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::istringstream fields(line.substr(colon + 1));
            std::string token;
            Bytes bytes;
            while (fields >> token && token.size() == 2 &&
                   token.find_first_not_of("0123456789abcdef") == std::string::npos)
                bytes.push_back(static_cast<uint8_t>(std::stoi(token, nullptr, 16)));
            if (!bytes.empty() && (bytes == Bytes{0xfe}) == probes)
                result.push_back(bytes);
        }
        return result;
    }

    std::string file_;
    ChildProcess process_;
};

// A client's port is listed as soon as it is registered, but it can be
// connected only once the client is active: opening is retried until then.
template <typename Open> auto openWhenReady(Open open) -> decltype(open()) {
    decltype(open()) port;
    waitFor([&] {
        port = open();
        return port != nullptr;
    });
    return port;
}

// Active sensing (0xfe) is the probe that tells a dump is running; the
// dump's message list leaves it out.
inline const Bytes probeMessage{0xfe};

// Sends the probe until the dump prints it, so that what is sent afterwards
// finds the dump running.
template <typename Output> bool primeDump(Output& output, const MidiDump& dump) {
    return waitFor([&] {
        if (dump.probesSeen() > 0)
            return true;
        output.sendMessageNow(juce::MidiMessage(probeMessage.data(), 1));
        return false;
    });
}

// Records the messages of open inputs, with their source port.
class RecordingHandler : public MidiInputHandler {
public:
    struct Received {
        MidiInputPort* source;
        Bytes bytes;
    };

    void handleIncomingMidiMessage(MidiInputPort* source,
                                   const juce::MidiMessage& message) override {
        const uint8_t* data = message.getRawData();
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({source, Bytes(data, data + message.getRawDataSize())});
    }

    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    size_t countFrom(MidiInputPort* source, const Bytes& bytes) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const auto& entry : received_)
            if (entry.source == source && entry.bytes == bytes)
                ++count;
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

inline bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& entry : names)
        if (entry == name)
            return true;
    return false;
}

} // namespace jacktest
