#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>

// A problem the windows show until it is cleared: a flag they poll every
// 50 ms and the text that goes with it. Set and cleared on the message
// thread (and, for the logging and device problems, on the thread that
// finds them); read on any thread. The text sits under a leaf lock of its
// own.
class StatusText {
public:
    void set(const std::string& text) {
        {
            const juce::ScopedLock sl(lock_);
            text_ = text;
        }
        occurred_.store(true);
    }
    void clear() {
        {
            const juce::ScopedLock sl(lock_);
            text_.clear();
        }
        occurred_.store(false);
    }
    bool occurred() const { return occurred_.load(); }
    std::string text() const {
        const juce::ScopedLock sl(lock_);
        return text_;
    }

private:
    std::atomic<bool> occurred_{false};
    mutable juce::CriticalSection lock_;
    std::string text_;
};
