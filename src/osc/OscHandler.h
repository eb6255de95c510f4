#pragma once

#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <atomic>
#include <set>
#include <string>

class OscDispatcher;

// Base of every component that receives OSC-form messages. A handler is inert
// until its owner gives it a dispatcher; it then subscribes to the paths it
// wants and the dispatcher calls handleMessage for every message on them.
//
// Subscription edits are deferred by the dispatcher (they take effect at its
// next delivery), so they may be made from any thread, including from inside
// handleMessage.
//
// Lock order: dispatcher listenerLock -> this handler's pathsLock ->
// dispatcher pendingLock.
class OscHandler {
public:
    OscHandler() = default;
    OscHandler(const OscHandler&) = delete;
    OscHandler& operator=(const OscHandler&) = delete;

    // Unsubscribes every path this handler holds when it has a dispatcher.
    // Called on whichever thread destroys the handler. The owner must make
    // sure no delivery on another thread can still be calling this handler.
    virtual ~OscHandler();

    // Sets the dispatcher the handler subscribes on (not owned; null makes
    // the handler inert). Called by the owner, normally before subscribing.
    // Changing it does not move existing subscriptions.
    void setDispatcher(OscDispatcher* d);
    OscDispatcher* dispatcher() const;

    // Any thread, including from inside handleMessage. False when there is no
    // dispatcher or the handler already holds the path; nothing changes then.
    bool subscribe(const std::string& path);

    // Any thread, including from inside handleMessage. False when there is no
    // dispatcher or the handler does not hold the path; nothing changes then.
    bool unsubscribe(const std::string& path);

    // Any thread. Unsubscribes every held path; false when there is no
    // dispatcher.
    bool unsubscribeAll();

    // Called synchronously on the sender's thread (sensor, MIDI input, mapping
    // scheduler, message thread or OSC server thread) with the dispatcher's
    // listenerLock held. `types` has no leading comma; `values` holds
    // numValues arguments. userData is null for internal messages and the
    // receiver for received ones. Returns true if the handler used the
    // message; the dispatcher calls every matching handler whatever the
    // result. Implementations do short work or queue it.
    virtual bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                               void* userData) = 0;

private:
    std::atomic<OscDispatcher*> oscDispatcher{nullptr};
    std::set<std::string> paths;
    juce::CriticalSection pathsLock;
};
