#pragma once

#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <array>
#include <functional>
#include <map>
#include <string>

class OscHandler;

// Delivers OSC-form messages by path to the OscHandlers subscribed to them.
// Used as a base by the keyboard hub (internal messages, exact paths) and by
// the UDP receiver (messages from other programs, prefix removal and
// wildcard fallback). The dispatcher does not own its handlers; they must be
// unsubscribed before it is destroyed.
//
// Subscriptions and cancellations are queued in the pending tables and
// applied at the start of the next top-level delivery. While a delivery is in
// progress (a handler may send another message through this dispatcher from
// inside handleMessage, on the same thread) the listener table is left alone,
// so every walk over it stays valid; edits made meanwhile apply at the next
// top-level delivery.
//
// Messages are delivered synchronously on the caller's thread with
// listenerLock held for the whole delivery, so deliveries on one dispatcher
// are serialised. Lock order: listenerLock before pendingLock; where the
// listener locks of the receiver and the hub stand among the engine's other
// locks is written at the top of keyboard/PianoKeyboard.h.
class OscDispatcher {
public:
    OscDispatcher() = default;
    OscDispatcher(const OscDispatcher&) = delete;
    OscDispatcher& operator=(const OscDispatcher&) = delete;

    // Any thread, including from inside a handler. Queues (path, h) for
    // addition; no duplicate check (OscHandler::subscribe prevents them).
    // Always true.
    bool addListener(const std::string& path, OscHandler* h);

    // Any thread, including from inside a handler. Queues (path, h) for
    // removal and cancels any queued addition of the same pair. False for a
    // null handler.
    bool removeListener(const std::string& path, OscHandler* h);

    // Applies the queued removals, then the queued additions. Called at the
    // start of every delivery, from any thread. While deliveries are in
    // progress further up this thread's stack (a handler sending through the
    // same dispatcher), edits of the paths those deliveries are walking stay
    // queued until the outermost one ends; edits of other paths apply, so a
    // handler that subscribes to a path receives the next message on it even
    // when that message is sent from inside another delivery.
    void applyPendingChanges();

    // Delivers an internal message to every handler subscribed to exactly
    // `path` (byte-for-byte), in subscription order. No wildcard or prefix
    // handling. Called on the sender's thread (sensor, MIDI input, mapping
    // scheduler or message thread). Nothing is copied or allocated.
    void dispatchMessage(const char* path, const char* types, int numValues, lo_arg** values,
                         void* userData = nullptr);

    // Delivers a message received from another program. A path that does not
    // begin with `prefix` reaches nobody. Otherwise the prefix is removed to
    // give the local path, which is looked up exactly; while nothing matches
    // the key is cut before its last "/" and "*" is appended ("/control/x",
    // then "/control*", then "*"). Every handler of the first successful
    // lookup is called with the local path and `userData` (the receiver).
    // Returns true if at least one handler was called. Called on the
    // receiver's server thread.
    bool dispatchReceivedMessage(const char* prefix, const char* path, const char* types,
                                 int numValues, lo_arg** values, void* userData);

private:
    using ListenerTable = std::multimap<std::string, OscHandler*, std::less<>>;

    // Walks the handlers of [first, last) with the delivery depth raised and
    // the range's key recorded as being walked. The walk counts its handlers
    // up front: edits applied by nested deliveries never touch the walked key,
    // so the elements it visits stay valid. Caller holds listenerLock.
    // Returns the number of handlers called.
    int deliver(ListenerTable::const_iterator first, ListenerTable::const_iterator last,
                const char* path, const char* types, int numValues, lo_arg** values,
                void* userData);
    // Whether a delivery in progress is walking the handlers of `path`; with
    // deliveries nested deeper than can be recorded, every path counts as
    // walked. Caller holds listenerLock.
    bool isBeingWalked(const std::string& path) const;

    static constexpr int kMaxRecordedWalks = 16;

    juce::CriticalSection listenerLock;
    juce::CriticalSection pendingLock;
    ListenerTable listeners; // guarded by listenerLock
    int deliveryDepth = 0;   // guarded by listenerLock; > 0 while walking listeners
    // Keys of the ranges being walked, by depth (null for an empty walk).
    std::array<const std::string*, kMaxRecordedWalks> walkedKeys{}; // guarded by listenerLock
    ListenerTable pendingAdditions;                                 // guarded by pendingLock
    ListenerTable pendingRemovals;                                  // guarded by pendingLock
};
