// The JACK server dies (SIGKILL) while a zone's output and the keyboard's
// input are JACK ports: the backend notices and says so, sends are dropped
// without blocking, and once a server of the same name is back, reading the
// device lists reconnects and brings the open ports back, so the zone plays to
// the other client again and its keyboard reaches the zone, all in the same
// program.

#include "app/ControllerTestSupport.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/JackMidiClient.h"
#include "midi/ports/SystemMidiPorts.h"

#include "midi/JackSynthClient.h"
#include "midi/JackTestSupport.h"

#include <boost/lockfree/spsc_queue.hpp>
#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using jacktest::Bytes;
using jacktest::JackSynthClient;
using jacktest::waitFor;

namespace {

// `jackd -n name -d dummy` that the test can kill without warning. Killed and
// reaped on destruction.
class KillableJackd {
public:
    explicit KillableJackd(std::string name) : name_(std::move(name)) {}
    ~KillableJackd() { kill(SIGTERM); }
    KillableJackd(const KillableJackd&) = delete;
    KillableJackd& operator=(const KillableJackd&) = delete;

    // Starts the server and waits until a client can connect. A machine-wide
    // limit of servers (tests running side by side) makes jackd exit at once:
    // the start is tried again then.
    bool start() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"jackd", "-n", name_, "-d", "dummy", "-r",
                                         std::to_string(jacktest::JackServer::sampleRate), "-p",
                                         std::to_string(jacktest::JackServer::period)});
            if (!process_->started())
                return false;
            waitFor([this] { return !running() || serverAnswers(); });
            if (running())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + (getpid() % 7) * 50));
        }
        return false;
    }

    // SIGKILL (no chance to tell its clients) or SIGTERM, then SIGKILL after
    // five seconds; reaps the process.
    void kill(int signal) {
        if (process_ != nullptr)
            process_->stop(signal);
        process_.reset();
    }

    bool running() { return process_ != nullptr && process_->running(); }

private:
    // The backend's own opening asks without a word when nothing answers.
    static bool serverAnswers() { return JackMidiClient::open("readiness_probe") != nullptr; }

    std::string name_;
    std::unique_ptr<ChildProcess> process_;
};

// Standard error goes to a file while it lives, so that the test can read
// what the backend reports; everything is copied back out at the end.
class StderrCapture {
public:
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void restore() {
        if (saved_ < 0)
            return;
        const std::string captured = text();
        dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        std::fputs(captured.c_str(), stderr);
    }

private:
    std::string path_;
    int saved_ = -1;
};

int indexOf(const std::vector<std::pair<int, std::string>>& devices, const std::string& name) {
    for (const auto& device : devices)
        if (device.second == name)
            return device.first;
    return -1;
}

bool anyJackEntry(const std::vector<std::pair<int, std::string>>& devices) {
    return std::any_of(devices.begin(), devices.end(), [](const auto& device) {
        return device.second.rfind(JackMidiBackend::displayPrefix, 0) == 0;
    });
}

juce::MidiMessage bytesMessage(const Bytes& bytes) {
    return juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size()));
}

enum class Recovery { ListsReconnect, Reselect };

class JackServerFaultTest : public ::testing::TestWithParam<Recovery> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << "jackd did not start";
        ASSERT_TRUE(waitFor([this] { return synth.open(); }));
        controller = std::make_unique<MainApplicationController>(folder.path());
        ports = dynamic_cast<SystemMidiPorts*>(&controller->midiPorts());
        ASSERT_NE(ports, nullptr);
    }
    void TearDown() override {
        stopTraffic = true;
        if (traffic.joinable())
            traffic.join();
        controller.reset();
    }

    // Finds the synth's ports in the device lists (reading a list reconnects
    // to a server that has come back and brings the open ports back); with
    // select, makes them zone 0's output and the keyboard's input.
    void connectSynth(bool select) {
        const std::string output = JackMidiBackend::displayName(synth.inputName());
        const std::string input = JackMidiBackend::displayName(synth.outputName());
        ASSERT_TRUE(waitFor([&] {
            outputId = indexOf(controller->listMidiOutputDevices(), output);
            inputId = indexOf(controller->listMidiInputDevices(), input);
            return outputId >= 0 && inputId >= 0;
        })) << output
            << " and " << input << " are not listed";
        if (select) {
            controller->selectZoneMidiOutput(0, outputId);
            controller->selectMidiInput(inputId, true);
        }
        EXPECT_EQ(controller->zoneMidiOutputId(0), outputId);
        EXPECT_EQ(controller->primaryMidiInputId(), inputId);
        // Messages go out from the first cycle in which the connections are
        // in the server's graph: probes until the synth hears them (reading
        // the lists meanwhile, as the windows do).
        const std::size_t from = synth.messages().size();
        ASSERT_TRUE(waitFor([&] {
            controller->listMidiOutputDevices();
            controller->midiOutputRouter().sendMessage(0, bytesMessage({0xFE}));
            return synth.received({0xFE}, from);
        })) << "zone 0 does not reach the synth";
        ASSERT_TRUE(waitFor([&] {
            controller->listMidiInputDevices();
            synth.play({0x90, kProbeNote, 1});
            synth.play({0x80, kProbeNote, 0});
            return synth.received({0x90, kProbeNote, 1}, from);
        })) << "the synth's keyboard does not reach zone 0";
    }

    void play(const juce::MidiMessage& message) {
        controller->midiInputController().handleIncomingMidiMessage(nullptr, message);
    }

    // Plays a note on and off, on the keyboard's channel 1 from the synth's
    // keyboard over JACK or handed to the input controller, and waits until
    // the synth has both as they were played (zone 0 passes them through).
    void expectNoteArrives(int note, bool overJack) {
        const Bytes on{0x90, static_cast<std::uint8_t>(note), 100};
        const Bytes off{0x80, static_cast<std::uint8_t>(note), 0};
        const std::size_t from = synth.messages().size();
        if (overJack) {
            synth.play(on);
            synth.play(off);
        } else {
            play(bytesMessage(on));
            play(bytesMessage(off));
        }
        EXPECT_TRUE(waitFor([&] { return synth.notesSince(from, note).size() >= 2; }));
        EXPECT_EQ(synth.notesSince(from, note), (std::vector<Bytes>{on, off}));
    }

    static constexpr std::uint8_t kProbeNote = 100;
    int outputId = -1;
    int inputId = -1;

    jacktest::TempDir dir;
    // Used for its server name (in JACK_DEFAULT_SERVER) and for the
    // turn it takes among the tests that run a server; never started itself.
    jacktest::JackServer turn;
    KillableJackd server{turn.name()};
    JackSynthClient synth{"synth"};
    TempFolder folder;
    std::unique_ptr<MainApplicationController> controller;
    SystemMidiPorts* ports = nullptr;
    std::atomic<bool> stopTraffic{false};
    std::atomic<long> trafficSends{0};
    std::thread traffic;
};

TEST_P(JackServerFaultTest, KilledServerIsReportedSendsAreDroppedAndMidiWorksOnceItIsBack) {
    connectSynth(true);
    expectNoteArrives(60, true);
    expectNoteArrives(61, false);
    // A note held across the server's death, and controller traffic from
    // another thread (as the mappings send) all the way through.
    play(juce::MidiMessage::noteOn(1, 64, static_cast<juce::uint8>(90)));
    ASSERT_TRUE(waitFor([&] { return synth.received({0x90, 64, 90}); }));
    traffic = std::thread([this] {
        for (int i = 0; !stopTraffic.load(); ++i) {
            controller->midiOutputRouter().sendControlChange(0, 0, 1, i & 0x7F);
            ++trafficSends;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    {
        StderrCapture errors(dir.file("stderr.txt"));
        server.kill(SIGKILL);
        const bool noticed = waitFor([&] { return !ports->jack().isConnected(); });
        const bool said =
            waitFor([&] { return errors.text().find("the server has gone") != std::string::npos; });
        errors.restore();
        ASSERT_TRUE(noticed) << "the backend did not notice the server's death";
        EXPECT_TRUE(said) << "the backend did not report the server's death";
    }
    ASSERT_TRUE(waitFor([&] { return synth.dead(); }));
    synth.close();

    // Without a server: sends are dropped at once and keep going, the lists
    // have no JACK entries, the zone and the keyboard keep their (dead) ports.
    const long sendsBefore = trafficSends.load();
    EXPECT_TRUE(waitFor([&] { return trafficSends.load() > sendsBefore + 100; }))
        << "a sender blocks on the dead port";
    for (int i = 0; i < 1000; ++i)
        play(juce::MidiMessage::noteOn(1, 40 + i % 40, static_cast<juce::uint8>(80)));
    for (int i = 0; i < 40; ++i)
        play(juce::MidiMessage::noteOff(1, 40 + i));
    play(juce::MidiMessage::noteOff(1, 64));
    EXPECT_FALSE(anyJackEntry(controller->listMidiOutputDevices()));
    EXPECT_FALSE(anyJackEntry(controller->listMidiInputDevices()));
    EXPECT_FALSE(ports->jack().isConnected());
    EXPECT_EQ(ports->jack().clientName(), "");

    // The server comes back under the same name.
    ASSERT_TRUE(server.start()) << "jackd did not start again";
    // The program is back on the server before the synth is: its ports come
    // back once the synth's are listed.
    ASSERT_TRUE(waitFor([&] {
        controller->listMidiOutputDevices();
        return ports->jack().isConnected();
    }));
    ASSERT_TRUE(waitFor([this] { return synth.open(); }));
    // Reading the lists is all it takes; selecting the same devices again
    // does no harm.
    connectSynth(GetParam() == Recovery::Reselect);
    EXPECT_TRUE(ports->jack().isConnected());
    expectNoteArrives(67, true);
    expectNoteArrives(68, false);
    const long sendsAfter = trafficSends.load();
    EXPECT_TRUE(waitFor([&] { return trafficSends.load() > sendsAfter + 100; }));

    stopTraffic = true;
    traffic.join();
    controller->clearPrimaryMidiInput();
    controller->clearZoneMidiOutput(0);
    EXPECT_EQ(controller->primaryMidiInputId(), -1);
    EXPECT_EQ(controller->zoneMidiOutputId(0), -1);
}

INSTANTIATE_TEST_SUITE_P(Recoveries, JackServerFaultTest,
                         ::testing::Values(Recovery::ListsReconnect, Recovery::Reselect),
                         [](const ::testing::TestParamInfo<Recovery>& info) {
                             return info.param == Recovery::ListsReconnect
                                        ? std::string("ListsReconnect")
                                        : std::string("Reselect");
                         });

} // namespace
