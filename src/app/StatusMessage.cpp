/*
 * Writes the text under the lock before it raises the flag, so a poller that sees a report's flag
 * finds its text, and logs outside the lock.
 */
#include "app/StatusMessage.h"

#include "core/LogSink.h"

void StatusMessage::report(const std::string& text) {
    {
        const juce::ScopedLock sl(lock_);
        text_ = text;
    }
    occurred_.store(true);
    if (echo_ == Echo::StandardError)
        LogSink::error(text);
}

void StatusMessage::clear() {
    {
        const juce::ScopedLock sl(lock_);
        text_.clear();
    }
    occurred_.store(false);
}

std::string StatusMessage::message() const {
    const juce::ScopedLock sl(lock_);
    return text_;
}
