#include "osc/OscHandler.h"

#include "osc/OscDispatcher.h"

OscHandler::~OscHandler() {
    unsubscribeAll();
}

void OscHandler::setDispatcher(OscDispatcher* d) {
    const juce::ScopedLock sl(pathsLock);
    oscDispatcher.store(d);
}

OscDispatcher* OscHandler::dispatcher() const {
    return oscDispatcher.load();
}

bool OscHandler::subscribe(const std::string& path) {
    // pathsLock is held across the dispatcher call so that the handler's set
    // and the dispatcher's pending tables change together when two threads
    // edit the same path.
    const juce::ScopedLock sl(pathsLock);
    OscDispatcher* const d = oscDispatcher.load();
    if (d == nullptr || !paths.insert(path).second)
        return false;
    d->addListener(path, this);
    return true;
}

bool OscHandler::unsubscribe(const std::string& path) {
    const juce::ScopedLock sl(pathsLock);
    OscDispatcher* const d = oscDispatcher.load();
    if (d == nullptr)
        return false;
    const auto it = paths.find(path);
    if (it == paths.end())
        return false;
    d->removeListener(path, this);
    paths.erase(it);
    return true;
}

bool OscHandler::unsubscribeAll() {
    const juce::ScopedLock sl(pathsLock);
    OscDispatcher* const d = oscDispatcher.load();
    if (d == nullptr)
        return false;
    for (auto it = paths.begin(); it != paths.end();) {
        d->removeListener(*it, this);
        it = paths.erase(it);
    }
    return true;
}
