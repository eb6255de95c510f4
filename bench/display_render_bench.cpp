// The keyboard display's drawing, on a private Xvfb with Mesa's llvmpipe (the
// software OpenGL of the CI machines; a real GPU draws faster):
//
//   display_render_bench [google benchmark flags] [--stream-seconds S]
//
// 1. Render time of the whole scene, 88 keys (21..108) with 10 touches and
//    some keys sounding and divided, in a 1200-pixel-wide canvas: the
//    display's render (its snapshot, then the renderer's paint) plus
//    glFinish, timed on the render thread. Baseline: the snapshot alone (one
//    lock, one 4096-byte copy).
//    Also the cost of one repaint request, which the sensor thread makes per
//    frame, with the heap allocations each makes (both should be 0).
// 2. The display's lock: how long the renderer holds it (the touch copy)
//    against how long a sensor-thread insert (setTouchForKey) takes alone
//    and while another thread snapshots without pause, far more often than
//    any screen refreshes; the difference is the insert's wait for the lock.
// 3. With the application's controller and display window visible, the
//    device simulator streaming at full rate (16 boards at 1,000 scans a
//    second, 10 fingers held and the demo gesture playing, every frame a
//    repaint request): frames rendered per second against the screen's
//    refresh rate, and the CPU of the render thread against that of the
//    sensor I/O thread, measured over the same interval.

#include "BenchSupport.h"
#include "CountingAllocator.h"
#include "ProcessStats.h"
#include "XvfbServer.h"
#include "app/ControllerTestSupport.h"

#include "devicesim/DeviceSimulator.h"
#include "gui/GraphicsDisplayWindow.h"
#include "gui/KeyboardDisplayRenderer.h"
#include "gui/OpenGLJuceCanvas.h"
#include "keyboard/KeyboardDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

KeyTouchFrame fingers(float horizontal, float location, float size) {
    const float locs[3] = {location, -1.0f, -1.0f};
    const float sizes[3] = {size, 0.0f, 0.0f};
    return KeyTouchFrame(1, locs, sizes, horizontal, true);
}

// 88 keys with 10 touches (white and black keys, front and back), three keys
// sounding and a divided stretch.
void fillScene(KeyboardDisplay& display) {
    display.setKeyboardRange(21, 108);
    const int touched[10] = {40, 43, 47, 52, 55, 60, 61, 63, 66, 70};
    for (int i = 0; i < 10; ++i)
        display.setTouchForKey(touched[i], fingers(i % 3 == 0 ? -1.0f : 0.4f, 0.1f * i, 0.5f));
    for (int note : {48, 52, 55})
        display.setMidiActiveForKey(note, true);
    static int owner;
    display.setKeyDivisions(&owner, 60, 72, 3);
}

// The scene shown on a canvas on the X screen, with the real renderer.
struct SceneOnScreen {
    KeyboardDisplay display;
    KeyboardDisplayRenderer renderer;
    std::unique_ptr<OpenGLJuceCanvas> canvas;

    SceneOnScreen() {
        fillScene(display);
        display.setPainter(&renderer);
        canvas = std::make_unique<OpenGLJuceCanvas>(display);
        canvas->setBounds(0, 0, 1200, static_cast<int>(1200 / (57.9 / 8.0)));
        canvas->addToDesktop(0);
        canvas->setVisible(true);
        const double deadline = juce::Time::getMillisecondCounterHiRes() + 30000;
        while (renderer.framesDrawn() == 0 && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    ~SceneOnScreen() {
        canvas.reset();
        display.setPainter(nullptr);
    }
};

SceneOnScreen* scene = nullptr;

void BM_SceneSnapshot(benchmark::State& state) {
    KeyboardDisplay::Scene copy;
    for (auto _ : state) {
        scene->display.snapshot(copy);
        benchmark::DoNotOptimize(copy.touches[60].locs[0]);
    }
}

void BM_Render88Keys10Touches(benchmark::State& state) {
    if (!scene->canvas->usesOpenGL()) {
        state.SkipWithError("no OpenGL");
        return;
    }
    long long allocations = 0;
    for (auto _ : state) {
        double seconds = 0.0;
        scene->canvas->openGLContext().executeOnGLThread(
            [&](juce::OpenGLContext&) {
                const long long before = bench::allocationCount();
                const auto start = Clock::now();
                scene->display.render();
                juce::gl::glFinish();
                seconds = secondsSince(start);
                allocations += bench::allocationCount() - before;
            },
            true);
        state.SetIterationTime(seconds);
    }
    state.counters["allocs_per_render"] =
        benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}

void BM_RepaintRequest(benchmark::State& state) {
    const long long before = bench::allocationCount();
    for (auto _ : state)
        scene->canvas->requestRepaint();
    state.counters["allocs_per_request"] = benchmark::Counter(
        static_cast<double>(bench::allocationCount() - before) / state.iterations());
}

BENCHMARK(BM_SceneSnapshot);
BENCHMARK(BM_Render88Keys10Touches)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_RepaintRequest);

// ---- The lock ----

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> values) {
    Percentiles p;
    if (values.empty())
        return p;
    std::sort(values.begin(), values.end());
    p.median = values[values.size() / 2];
    p.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    p.max = values.back();
    return p;
}

void printMicroseconds(const char* label, const Percentiles& p) {
    std::printf("  %-52s median %7.3f  p99 %7.3f  max %8.3f us\n", label, p.median * 1e6,
                p.p99 * 1e6, p.max * 1e6);
}

// Inserts at 16 kHz (16 boards at 1 kHz) for the duration, timing each.
std::vector<double> timedInserts(KeyboardDisplay& display, double seconds) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(seconds * 16000) + 16);
    const auto start = Clock::now();
    auto next = start;
    long long i = 0;
    while (secondsSince(start) < seconds) {
        for (int board = 0; board < 16; ++board, ++i) {
            const KeyTouchFrame frame = fingers(0.5f, static_cast<float>(i % 100) / 100.0f, 0.4f);
            const auto t0 = Clock::now();
            display.setTouchForKey(24 + board * 5, frame);
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    return times;
}

void lockFigures() {
    std::printf("\nThe display's lock (touch copy vs sensor-thread insert), 3 s each:\n");
    KeyboardDisplay display;
    fillScene(display);

    // How long the renderer holds the lock: the touch copy it makes per frame.
    std::vector<double> holds;
    KeyboardDisplay::TouchRecord copy[KeyboardDisplay::kNumNotes];
    for (int i = 0; i < 100000; ++i) {
        const auto t0 = Clock::now();
        display.copyTouches(copy);
        holds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const Percentiles hold = percentiles(holds);
    printMicroseconds("renderer holds the lock (4096-byte copy)", hold);

    const Percentiles alone = percentiles(timedInserts(display, 3.0));
    printMicroseconds("insert, nobody else on the lock (baseline)", alone);

    // A reader that snapshots at a screen's rate, at 1 kHz and without pause.
    struct Pace {
        const char* label;
        int periodUs;
    };
    const Pace paces[] = {{"insert, renderer snapshotting at 60 Hz", 16667},
                          {"insert, renderer snapshotting at 1 kHz", 1000},
                          {"insert, another thread snapshotting without pause", 0}};
    for (const Pace& pace : paces) {
        std::atomic<bool> stop{false};
        std::atomic<long long> snapshots{0};
        std::thread reader([&] {
            KeyboardDisplay::Scene s;
            auto next = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                display.snapshot(s);
                snapshots.fetch_add(1, std::memory_order_relaxed);
                if (pace.periodUs > 0) {
                    next += std::chrono::microseconds(pace.periodUs);
                    std::this_thread::sleep_until(next);
                }
            }
        });
        const Percentiles contended = percentiles(timedInserts(display, 3.0));
        stop = true;
        reader.join();
        printMicroseconds(pace.label, contended);
        std::printf("    %.0f snapshots a second; relative to alone: median %.2fx  p99 %.2fx  "
                    "max %.2fx\n",
                    snapshots.load() / 3.0, contended.median / alone.median,
                    contended.p99 / alone.p99, contended.max / alone.max);
    }
}

// ---- Streaming ----

// The render thread names itself; the others (whose names are too long for
// the system) are shown by their CPU.
constexpr const char* kRenderThreadName = "OpenGL Renderer";

int streamFigures(double seconds) {
    std::printf("\nStreaming at full rate with the display window visible, %.0f s:\n", seconds);
    DeviceSimulatorConfig config;
    config.octaves = 16;
    config.scanRateHz = 1000.0;
    DeviceSimulator simulator(config);
    if (!simulator.open()) {
        std::printf("  the simulator could not open a pty\n");
        return 1;
    }
    TempFolder folder;
    ControllerRig controller(folder.path());
    int touched = 0;
    for (int key = 2; key < 180 && touched < 10; key += 17, ++touched)
        simulator.setTouch(key, {{0.3f, 0.5f}});
    simulator.playGesture(DeviceSimulator::GestureKind::Demo, 60, 1.0, true);

    auto window = std::make_unique<GraphicsDisplayWindow>(*controller);
    controller->setKeyboardDisplayWindow(window.get());
    if (!controller->startSensorDevice(simulator.ptyPath())) {
        std::printf("  the device did not start: %s\n", controller->deviceErrorMessage().c_str());
        return 1;
    }
    auto pump = [](double forSeconds) {
        const double end = juce::Time::getMillisecondCounterHiRes() + forSeconds * 1000.0;
        while (juce::Time::getMillisecondCounterHiRes() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    };
    pump(1.0); // settle
    const bench::ProcessStats before = bench::readProcessStats(getpid());
    const std::uint64_t framesBefore = window->canvas().framesRendered();
    const std::uint64_t sentBefore = simulator.centroidFramesSent();
    const auto start = Clock::now();
    pump(seconds);
    const double elapsed = secondsSince(start);
    const bench::ProcessStats after = bench::readProcessStats(getpid());
    const double frames = static_cast<double>(window->canvas().framesRendered() - framesBefore);
    const double sent = static_cast<double>(simulator.centroidFramesSent() - sentBefore);

    const double refreshHz = 1000.0 / window->canvas().framePeriodMs();
    const bench::ProcessRates rates = bench::ratesBetween(before, after, elapsed);
    double renderCpu = 0.0;
    for (const auto& thread : rates.threads)
        if (thread.name == kRenderThreadName)
            renderCpu += thread.cpu;
    std::printf("  sensor frames sent              %10.0f a second (16 boards x 1 kHz)\n",
                sent / elapsed);
    std::printf("  frames rendered                 %10.1f a second (screen: %.0f Hz)  %.2fx\n",
                frames / elapsed, refreshHz, frames / elapsed / refreshHz);
    std::printf("  render thread CPU               %10.2f %% of a core, %.0f wake-ups a second\n",
                renderCpu * 100.0, [&] {
                    for (const auto& thread : rates.threads)
                        if (thread.name == kRenderThreadName)
                            return thread.wakeups;
                    return 0.0;
                }());
    double mesaCpu = 0.0;
    for (const auto& thread : rates.threads)
        if (thread.name.rfind("llvmpipe", 0) == 0)
            mesaCpu += thread.cpu;
    std::printf("  Mesa's llvmpipe workers CPU     %10.2f %% of a core (drawing for it)\n",
                mesaCpu * 100.0);
    std::printf("  whole process CPU (baseline)    %10.2f %% of a core\n", rates.cpu * 100.0);
    if (rates.cpu > 0.0)
        std::printf("  render thread relative to the whole process: %.2fx\n",
                    renderCpu / rates.cpu);
    std::printf("  busiest threads (the simulator's included):\n");
    std::vector<bench::ProcessRates::Thread> byCpu = rates.threads;
    std::sort(byCpu.begin(), byCpu.end(),
              [](const auto& a, const auto& b) { return a.cpu > b.cpu; });
    for (std::size_t i = 0; i < byCpu.size() && i < 6; ++i)
        std::printf("    %-20s %6.2f %% of a core, %7.0f wake-ups a second\n",
                    byCpu[i].name.c_str(), byCpu[i].cpu * 100.0, byCpu[i].wakeups);

    controller->closeSensorDevice();
    controller->setKeyboardDisplayWindow(nullptr);
    window.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    double streamSeconds = 5.0;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stream-seconds") == 0 && i + 1 < argc)
            streamSeconds = std::atof(argv[++i]);
        else
            arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());

    xtest::XvfbServer server(1920, 1080);
    if (!server.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Before the framework opens its X display.
    setenv("DISPLAY", server.display().c_str(), 1);
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return nullptr;
    };
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    int result = 0;
    {
        SceneOnScreen onScreen;
        scene = &onScreen;
        benchmark::Initialize(&count, arguments.data());
        bench::RatioReporter reporter("BM_SceneSnapshot");
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        scene = nullptr;
    }
    lockFigures();
    if (streamSeconds > 0.0)
        result = streamFigures(streamSeconds);
    return result;
}
