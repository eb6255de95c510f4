// The least a JUCE program with Sonatiles' windows costs: a main document
// window of the main window's size and, optionally, a second one like the
// keyboard display's, with an OpenGL context (or drawn by the framework's
// software renderer). It links the framework's modules only, and does
// nothing but keep its windows open (and, when asked, redraw a keyboard of
// 88 keys with 10 touches at a given frame rate). The windowed bench runs it
// beside the program, on an X server of its own, as the floor.
//
//   minimal_juce_windows [--display none|gl|software|child-gl|child-software]
//                        [--fps N] [--size WxH] [--main-size WxH]
//                        [--juce-title-bar] [--style-flags N] [--hide-main]
//                        [--minimise-main] [--no-desktop-main] [--stats FILE]
//
//  --display         the second window: none (default), gl (an OpenGL context
//                    drawing the keyboard), software (a component painting
//                    it); child-gl and child-software put that canvas inside
//                    the main window instead, so that one native window is
//                    open rather than two.
//  --fps N           redraw the keyboard N times a second, asked for from a
//                    thread of its own as the sensor thread does (0: only
//                    when the window needs it; default 0).
//  --size WxH        the keyboard canvas (default 300x200, as the display
//                    window opens).
//  --main-size WxH   the main window's content (default 872x468).
//  --juce-title-bar  the framework's own title bar, not the platform's.
//  --style-flags N   the native windows' ComponentPeer style flags instead
//                    of a document window's own.
//  --hide-main       the main window made but not shown (its native window
//                    is there, unmapped).
//  --minimise-main   the main window shown, then minimised.
//  --no-desktop-main the main window never put on the desktop (no native
//                    window at all), for what the display alone costs.
//  --refresh-hz N    before any window opens, tell the framework the screens
//                    refresh N times a second (the windows' repaint timer
//                    runs at that rate), writing into its list of displays.
//  --paint-now       the software canvas paints as soon as its repaint is
//                    asked for (the peer's performAnyPendingRepaintsNow), not
//                    at the windows' next repaint timer tick.
//  --stats FILE      write frames drawn and the time spent drawing them to
//                    FILE once a second (with --fps only).
//
// Prints "ready" once its windows are shown, and the refresh rate the
// framework found for the screen; runs until killed.

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace juce::gl;

namespace {

struct Settings {
    juce::String display = "none";
    int fps = 0;
    int width = 300, height = 200;
    int mainWidth = 872, mainHeight = 468;
    bool nativeTitleBar = true;
    int styleFlags = -1;
    bool hideMain = false, minimiseMain = false, noDesktopMain = false;
    int refreshHz = 0;
    bool paintNow = false;
    juce::String statsFile;
};

bool parseSize(const juce::String& text, int& width, int& height) {
    width = text.upToFirstOccurrenceOf("x", false, false).getIntValue();
    height = text.fromFirstOccurrenceOf("x", false, false).getIntValue();
    return width > 0 && height > 0;
}

bool parse(const juce::StringArray& args, Settings& s) {
    for (int i = 0; i < args.size(); ++i) {
        const juce::String& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--display" && hasValue)
            s.display = args[++i];
        else if (a == "--fps" && hasValue)
            s.fps = args[++i].getIntValue();
        else if (a == "--size" && hasValue) {
            if (!parseSize(args[++i], s.width, s.height))
                return false;
        } else if (a == "--main-size" && hasValue) {
            if (!parseSize(args[++i], s.mainWidth, s.mainHeight))
                return false;
        } else if (a == "--juce-title-bar")
            s.nativeTitleBar = false;
        else if (a == "--style-flags" && hasValue)
            s.styleFlags = args[++i].getIntValue();
        else if (a == "--hide-main")
            s.hideMain = true;
        else if (a == "--minimise-main")
            s.minimiseMain = true;
        else if (a == "--no-desktop-main")
            s.noDesktopMain = true;
        else if (a == "--refresh-hz" && hasValue)
            s.refreshHz = args[++i].getIntValue();
        else if (a == "--paint-now")
            s.paintNow = true;
        else if (a == "--stats" && hasValue)
            s.statsFile = args[++i];
        else
            return false;
    }
    const juce::StringArray kinds{"none", "gl", "software", "child-gl", "child-software"};
    return kinds.contains(s.display) && s.fps >= 0 && s.fps <= 10000;
}

// A keyboard of 88 keys (21..108) with 10 fingers on it, moving a little
// each frame: about the picture the display draws.
struct Keyboard {
    static constexpr int kLowest = 21, kHighest = 108;
    static bool isBlack(int note) {
        const int n = note % 12;
        return n == 1 || n == 3 || n == 6 || n == 8 || n == 10;
    }
    static int whiteCount() {
        int n = 0;
        for (int note = kLowest; note <= kHighest; ++note)
            n += isBlack(note) ? 0 : 1;
        return n;
    }
    // Calls key(x, y, w, h, black, touched) for each key in units where the
    // keyboard is whiteCount() wide and 1 high, black keys after white ones,
    // then touch(x, y, radius) for the 10 fingers.
    template <typename Key, typename Touch> static void layOut(int frame, Key key, Touch touch) {
        const int touched[10] = {40, 43, 47, 52, 55, 60, 61, 63, 66, 70};
        const auto isTouched = [&](int note) {
            for (int t : touched)
                if (t == note)
                    return true;
            return false;
        };
        for (int pass = 0; pass < 2; ++pass) {
            float x = 0.0f;
            for (int note = kLowest; note <= kHighest; ++note) {
                if (!isBlack(note)) {
                    if (pass == 0)
                        key(x, 0.0f, 1.0f, 1.0f, false, isTouched(note));
                    x += 1.0f;
                } else if (pass == 1) {
                    key(x - 0.3f, 0.0f, 0.6f, 0.62f, true, isTouched(note));
                }
            }
        }
        const float phase = static_cast<float>(frame % 100) / 100.0f;
        for (int i = 0; i < 10; ++i) {
            const float x = (touched[i] - kLowest) * (52.0f / 88.0f) + 0.5f;
            touch(x, 0.2f + 0.6f * phase, 0.25f);
        }
    }
};

std::atomic<long long> framesDrawn{0}, drawNanoseconds{0};
std::atomic<int> frameNumber{0};

template <typename Fn> void timed(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    drawNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    ++framesDrawn;
}

// The keyboard through an OpenGL context, in immediate mode as the display
// draws it.
class GLCanvas : public juce::Component, private juce::OpenGLRenderer {
public:
    GLCanvas() {
        setOpaque(true);
        context_.setRenderer(this);
        context_.setComponentPaintingEnabled(false);
        context_.setContinuousRepainting(false);
        context_.attachTo(*this);
    }
    ~GLCanvas() override { context_.detach(); }
    // Any thread.
    void requestFrame() { context_.triggerRepaint(); }

private:
    void newOpenGLContextCreated() override {}
    void openGLContextClosing() override {}
    void renderOpenGL() override {
        timed([&] {
            glDisable(GL_TEXTURE_2D);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_BLEND);
            glClearColor(0.8f, 0.8f, 0.8f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            glMatrixMode(GL_MODELVIEW);
            glLoadIdentity();
            const float w = static_cast<float>(Keyboard::whiteCount());
            glTranslatef(-1.0f, 1.0f, 0.0f);
            glScalef(2.0f / w, -2.0f, 1.0f);
            Keyboard::layOut(
                frameNumber.load(),
                [](float x, float y, float kw, float kh, bool black, bool touched) {
                    if (black)
                        glColor3f(touched ? 0.5f : 0.0f, 0.0f, 0.0f);
                    else if (touched)
                        glColor3f(1.0f, 0.8f, 0.8f);
                    else
                        glColor3f(1.0f, 1.0f, 1.0f);
                    glBegin(GL_QUADS);
                    glVertex2f(x, y);
                    glVertex2f(x + kw, y);
                    glVertex2f(x + kw, y + kh);
                    glVertex2f(x, y + kh);
                    glEnd();
                    glColor3f(0.0f, 0.0f, 0.0f);
                    glBegin(GL_LINE_LOOP);
                    glVertex2f(x, y);
                    glVertex2f(x + kw, y);
                    glVertex2f(x + kw, y + kh);
                    glVertex2f(x, y + kh);
                    glEnd();
                },
                [](float x, float y, float r) {
                    glColor3f(1.0f, 0.0f, 1.0f);
                    glBegin(GL_TRIANGLE_FAN);
                    glVertex2f(x, y);
                    for (int i = 0; i <= 24; ++i) {
                        const float a = 2.0f * juce::MathConstants<float>::pi * i / 24.0f;
                        glVertex2f(x + r * std::cos(a) * 0.5f, y + r * std::sin(a) * 0.25f);
                    }
                    glEnd();
                });
            glFlush();
        });
    }

    juce::OpenGLContext context_;
};

// The same keyboard painted by the framework's software renderer.
class SoftwareCanvas : public juce::Component {
public:
    explicit SoftwareCanvas(bool paintNow) : paintNow_(paintNow) { setOpaque(true); }
    // Any thread: the repaint itself is asked for on the message thread.
    void requestFrame() {
        if (!pending_.exchange(true))
            juce::MessageManager::callAsync([safe = juce::Component::SafePointer(this)] {
                if (safe != nullptr) {
                    safe->pending_ = false;
                    safe->repaint();
                    if (auto* peer = safe->paintNow_ ? safe->getPeer() : nullptr)
                        peer->performAnyPendingRepaintsNow();
                }
            });
    }

private:
    void paint(juce::Graphics& g) override {
        timed([&] {
            g.fillAll(juce::Colour::fromFloatRGBA(0.8f, 0.8f, 0.8f, 1.0f));
            const float sx = static_cast<float>(getWidth()) / Keyboard::whiteCount();
            const float sy = static_cast<float>(getHeight());
            Keyboard::layOut(
                frameNumber.load(),
                [&](float x, float y, float kw, float kh, bool black, bool touched) {
                    const juce::Rectangle<float> r(x * sx, y * sy, kw * sx, kh * sy);
                    g.setColour(
                        black ? juce::Colour::fromFloatRGBA(touched ? 0.5f : 0.0f, 0.0f, 0.0f, 1.0f)
                        : touched ? juce::Colour::fromFloatRGBA(1.0f, 0.8f, 0.8f, 1.0f)
                                  : juce::Colours::white);
                    g.fillRect(r);
                    g.setColour(juce::Colours::black);
                    g.drawRect(r, 1.0f);
                },
                [&](float x, float y, float r) {
                    g.setColour(juce::Colours::magenta);
                    g.fillEllipse(x * sx - r * sx * 0.5f, y * sy - r * sy * 0.25f, r * sx,
                                  r * sy * 0.5f);
                });
        });
    }

    const bool paintNow_;
    std::atomic<bool> pending_{false};
};

// A document window whose native window can be given other style flags.
class Window : public juce::DocumentWindow {
public:
    Window(const juce::String& title, const Settings& s)
        : juce::DocumentWindow(title, juce::Colours::lightgrey, juce::DocumentWindow::allButtons,
                               false),
          styleFlags_(s.styleFlags) {
        setUsingNativeTitleBar(s.nativeTitleBar);
    }
    void closeButtonPressed() override { juce::JUCEApplication::quit(); }
    int getDesktopWindowStyleFlags() const override {
        return styleFlags_ >= 0 ? styleFlags_ : juce::DocumentWindow::getDesktopWindowStyleFlags();
    }

private:
    int styleFlags_;
};

class MinimalApplication : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override { return "minimal_juce_windows"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override {
        if (!parse(getCommandLineParameterArray(), settings_)) {
            std::fprintf(stderr, "usage: minimal_juce_windows [--display "
                                 "none|gl|software|child-gl|child-software] [--fps N] [--size "
                                 "WxH] [--main-size WxH] [--juce-title-bar] [--style-flags N] "
                                 "[--hide-main] [--minimise-main] [--no-desktop-main] "
                                 "[--refresh-hz N] [--paint-now] [--stats FILE]\n");
            setApplicationReturnValue(2);
            quit();
            return;
        }
        const Settings& s = settings_;
        if (s.refreshHz > 0) {
            // The list is the framework's own, not a constant object: only the
            // accessor is const.
            auto& displays =
                const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
            for (auto& d : displays.displays)
                d.verticalFrequencyHz = static_cast<double>(s.refreshHz);
        }
        const bool gl = s.display.endsWith("gl");
        const bool child = s.display.startsWith("child");
        if (s.display != "none") {
            if (gl)
                glCanvas_ = std::make_unique<GLCanvas>();
            else
                softwareCanvas_ = std::make_unique<SoftwareCanvas>(s.paintNow);
            canvas().setSize(s.width, s.height);
        }

        main_ = std::make_unique<Window>("Minimal", s);
        auto content = std::make_unique<juce::Component>();
        content->setSize(s.mainWidth, s.mainHeight);
        if (child && s.display != "none") {
            content->addAndMakeVisible(canvas());
            content->setSize(s.mainWidth, s.mainHeight + s.height);
        }
        main_->setContentOwned(content.release(), true);
        main_->centreWithSize(main_->getWidth(), main_->getHeight());
        if (!s.noDesktopMain) {
            main_->addToDesktop();
            if (!s.hideMain)
                main_->setVisible(true);
            if (s.minimiseMain)
                main_->setMinimised(true);
        }
        if (!child && s.display != "none") {
            display_ = std::make_unique<Window>("Minimal Display", s);
            display_->setContentNonOwned(&canvas(), true);
            display_->setTopLeftPosition(40, 40);
            display_->addToDesktop();
            display_->setVisible(true);
        }

        const auto& displays = juce::Desktop::getInstance().getDisplays().displays;
        const auto rate = displays.isEmpty() ? std::optional<double>()
                                             : displays.getReference(0).verticalFrequencyHz;
        std::printf("ready: %d displays, refresh rate %s\n", displays.size(),
                    rate ? juce::String(*rate, 2).toRawUTF8() : "not reported (100 Hz used)");
        std::fflush(stdout);
        if (s.fps > 0)
            frames_ = std::thread([this] { askForFrames(); });
    }

    void shutdown() override {
        stop_ = true;
        if (frames_.joinable())
            frames_.join();
        display_.reset();
        main_.reset();
        glCanvas_.reset();
        softwareCanvas_.reset();
    }

private:
    juce::Component& canvas() {
        return glCanvas_ != nullptr ? static_cast<juce::Component&>(*glCanvas_) : *softwareCanvas_;
    }

    // The frame thread: asks for a frame at the rate given, and writes the
    // counts to the stats file once a second.
    void askForFrames() {
        const auto period = std::chrono::nanoseconds(1000000000LL / settings_.fps);
        auto next = std::chrono::steady_clock::now();
        auto nextStats = next + std::chrono::seconds(1);
        while (!stop_) {
            next += period;
            std::this_thread::sleep_until(next);
            ++frameNumber;
            if (glCanvas_ != nullptr)
                glCanvas_->requestFrame();
            else
                softwareCanvas_->requestFrame();
            if (settings_.statsFile.isNotEmpty() && next >= nextStats) {
                nextStats += std::chrono::seconds(1);
                // Written aside and renamed, so that a reader never sees it half
                // written.
                const juce::String part = settings_.statsFile + ".part";
                if (std::FILE* f = std::fopen(part.toRawUTF8(), "w")) {
                    std::fprintf(f, "frames %lld\ndrawNanoseconds %lld\n", framesDrawn.load(),
                                 drawNanoseconds.load());
                    std::fclose(f);
                    std::rename(part.toRawUTF8(), settings_.statsFile.toRawUTF8());
                }
            }
        }
    }

    Settings settings_;
    std::unique_ptr<GLCanvas> glCanvas_;
    std::unique_ptr<SoftwareCanvas> softwareCanvas_;
    std::unique_ptr<Window> main_, display_;
    std::thread frames_;
    std::atomic<bool> stop_{false};
};

} // namespace

START_JUCE_APPLICATION(MinimalApplication)
