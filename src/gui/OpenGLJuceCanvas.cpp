#include "gui/OpenGLJuceCanvas.h"

#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"
#include "gui/OpenGLAvailability.h"

#include <cmath>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The notice is printed once per process, however many canvases are made.
void sayUnavailableOnce() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        LogSink::out(OpenGLJuceCanvas::kUnavailableMessage);
    }
}

double refreshRateHz() {
    const juce::Displays& displays = juce::Desktop::getInstance().getDisplays();
    if (const juce::Displays::Display* primary = displays.getPrimaryDisplay())
        if (primary->verticalFrequencyHz.has_value() && *primary->verticalFrequencyHz >= 1.0)
            return *primary->verticalFrequencyHz;
    return 60.0;
}

} // namespace

bool OpenGLJuceCanvas::openGLAvailable() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    static const bool available = !juce::Desktop::getInstance().getDisplays().displays.isEmpty() &&
                                  OpenGLAvailability::probe();
    return available;
}

OpenGLJuceCanvas::OpenGLJuceCanvas(OpenGLDisplayBase& display) : display_(display) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    setOpaque(true);
    if (openGLAvailable())
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
        juce::LinuxEventLoop::registerFdCallback(wakeFd_, [this](int) { repaintEventArrived(); });
        framePeriodMs_ = 1000.0 / refreshRateHz();
        context_.setRenderer(this);
        context_.setComponentPaintingEnabled(false);
        context_.setContinuousRepainting(false);
        context_.attachTo(*this);
        usesOpenGL_ = true;
    } else {
        sayUnavailableOnce();
    }
    display_.setCanvas(this);
}

OpenGLJuceCanvas::~OpenGLJuceCanvas() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The render thread stops drawing first; then no writer can reach this
    // canvas any more once the display has let it go.
    context_.detach();
    display_.setCanvas(nullptr);
    stopTimer();
    if (wakeFd_ >= 0) {
        juce::LinuxEventLoop::unregisterFdCallback(wakeFd_);
        ::close(wakeFd_);
    }
}

void OpenGLJuceCanvas::requestRepaint() {
    // Only the first request after a frame wakes anybody.
    if (dirty_.exchange(true, std::memory_order_acq_rel))
        return;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // Non-blocking; a full counter means a wake-up is pending anyway.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

void OpenGLJuceCanvas::repaintEventArrived() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
    askForFrame();
}

void OpenGLJuceCanvas::askForFrame() {
    const double now = juce::Time::getMillisecondCounterHiRes();
    const double wait = lastFrameRequestMs_ + framePeriodMs_ - now;
    if (wait <= 0.0) {
        lastFrameRequestMs_ = now;
        context_.triggerRepaint();
    } else if (!isTimerRunning()) {
        startTimer(std::max(1, static_cast<int>(std::ceil(wait))));
    }
}

void OpenGLJuceCanvas::timerCallback() {
    stopTimer();
    lastFrameRequestMs_ = juce::Time::getMillisecondCounterHiRes();
    context_.triggerRepaint();
}

void OpenGLJuceCanvas::newOpenGLContextCreated() {}

void OpenGLJuceCanvas::renderOpenGL() {
    // Lowered before the display is read: a change made after this point asks
    // for another frame, one made before it is in this one.
    dirty_.exchange(false, std::memory_order_acq_rel);
    display_.render();
    framesRendered_.fetch_add(1);
}

void OpenGLJuceCanvas::openGLContextClosing() {}

void OpenGLJuceCanvas::paint(juce::Graphics& g) {
    // Only drawn without OpenGL; the context draws everything otherwise.
    g.fillAll(juce::Colour::fromFloatRGBA(0.8f, 0.8f, 0.8f, 1.0f));
    g.setColour(juce::Colours::black);
    g.drawFittedText("Keyboard display unavailable", getLocalBounds().reduced(8),
                     juce::Justification::centred, 2);
}

void OpenGLJuceCanvas::resized() {
    display_.setDisplaySize(static_cast<float>(getWidth()), static_cast<float>(getHeight()));
}

void OpenGLJuceCanvas::visibilityChanged() {
    // Frames asked for while the canvas was hidden were dropped with its
    // context: draw the present state when it shows again.
    if (usesOpenGL_ && isShowing())
        context_.triggerRepaint();
}

void OpenGLJuceCanvas::mouseDown(const juce::MouseEvent& event) {
    if (event.mods.isRightButtonDown())
        display_.rightMouseDown(event.position.x, event.position.y);
    else if (event.mods.isLeftButtonDown())
        display_.mouseDown(event.position.x, event.position.y);
}

void OpenGLJuceCanvas::mouseDrag(const juce::MouseEvent& event) {
    if (event.mods.isRightButtonDown())
        display_.rightMouseDragged(event.position.x, event.position.y);
    else if (event.mods.isLeftButtonDown())
        display_.mouseDragged(event.position.x, event.position.y);
}

void OpenGLJuceCanvas::mouseUp(const juce::MouseEvent& event) {
    if (event.mods.isRightButtonDown())
        display_.rightMouseUp(event.position.x, event.position.y);
    else if (event.mods.isLeftButtonDown())
        display_.mouseUp(event.position.x, event.position.y);
}
