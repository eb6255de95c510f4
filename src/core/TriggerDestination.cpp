/*
 * Keeps the set of followed sources in step with each source's own follower set. The edits here
 * take sourcesLock_ first, and the source then takes its lock_ inside that.
 */
#include "core/TriggerDestination.h"

#include "core/TriggerSource.h"

// Does nothing, so a derived class may leave it out.
void TriggerDestination::onTrigger(TriggerSource*, Timestamp) {}

TriggerDestination::~TriggerDestination() {
    const juce::ScopedLock sl(sourcesLock_);
    for (TriggerSource* source : sources_)
        source->destinationDestroyed(this);
    sources_.clear();
}

void TriggerDestination::listenTo(TriggerSource* source) {
    if (source == nullptr)
        return;
    const juce::ScopedLock sl(sourcesLock_);
    source->addFollower(this);
    sources_.insert(source);
}

void TriggerDestination::stopListening(TriggerSource* source) {
    if (source == nullptr)
        return;
    const juce::ScopedLock sl(sourcesLock_);
    source->removeFollower(this);
    sources_.erase(source);
}
