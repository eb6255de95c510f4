/*
 * Compares the calling thread with the JUCE message thread and, on a mismatch, logs the function's
 * name and ends the process.
 */
#include "core/MessageThreadCheck.h"

#include "core/LogSink.h"

#include <juce_events/juce_events.h>

#include <cstdlib>

bool MessageThreadCheck::onMessageThread() {
    // Looking the manager up this way never creates one.
    const juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

void MessageThreadCheck::require(const char* function) {
    if (onMessageThread())
        return;
    LogSink::errorf("%s called off the message thread", function);
    std::abort();
}
