/*
 * Asks JUCE's message manager about the calling thread without ever creating one; require() builds
 * on that answer, so it also aborts while no manager exists.
 */
#include "core/MessageThreadCheck.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

bool MessageThreadCheck::onMessageThread() {
    const juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

void MessageThreadCheck::require(const char* function) {
    if (onMessageThread())
        return;
    std::fprintf(stderr, "%s called off the message thread\n", function);
    std::fflush(stderr);
    std::abort();
}
