#include "app/QuitSignalWatcher.h"

#include <juce_events/juce_events.h>

#if !(JUCE_LINUX || JUCE_BSD)
#error "quit signals are watched through the Linux event loop"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

std::atomic<bool> quitRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Both ends are non-blocking: a handler never waits on a full pipe.
int quitPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
    quitRequested.store(true);
    const int savedErrno = errno;
    const char byte = 1;
    if (quitPipe[1] >= 0 && ::write(quitPipe[1], &byte, 1) < 0) {
        // Full: a byte is there already, which is all the reader needs.
    }
    errno = savedErrno;
}

} // namespace

void QuitSignalWatcher::installHandlers() {
    if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        quitPipe[0] = quitPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool QuitSignalWatcher::requested() {
    return quitRequested.load();
}

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> onQuit) : onQuit_(std::move(onQuit)) {
    if (quitPipe[0] < 0)
        return;
    juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [this](int fd) {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        if (onQuit_)
            onQuit_();
    });
    // A signal that came before: the byte in the pipe wakes the loop at its
    // first pass, so nothing more is needed here.
}

QuitSignalWatcher::~QuitSignalWatcher() {
    if (quitPipe[0] >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(quitPipe[0]);
}
