/*
 * Keeps a sorted table from path to handlers and calls the matching ones on the sending thread.
 * Adding and removing only fill the pending tables; a dispatch first applies them, then finds its
 * range and walks it under listenerLock. That lock is re-entrant, so a handler may dispatch again,
 * and deliveryDepth with walkedKeys tells the nested call which paths to leave alone. Received
 * messages differ in how the range is found.
 */
#include "osc/OscDispatcher.h"

#include "osc/OscHandler.h"

#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// The wildcard search key `head` followed by "*", compared against the
// table's path strings without building it. The order is the one of
// std::string (bytes compared as unsigned char).
struct WildcardKey {
    std::string_view head;
};

// Negative, zero or positive as s sorts before, at or after the key. For head "/a" (key "/a*"),
// "/a" gives -1, "/a*" gives 0, "/a*b" gives 1, and "/a/b" gives 1 because '/' (47) is above '*'
// (42).
int compareToKey(const std::string& s, const WildcardKey& key) {
    const int c = s.compare(0, key.head.size(), key.head);
    if (c != 0)
        return c;
    // s begins with head (s cannot be shorter, or compare would be negative).
    if (s.size() == key.head.size())
        return -1;
    const auto next = static_cast<unsigned char>(s[key.head.size()]);
    const auto star = static_cast<unsigned char>('*');
    if (next != star)
        return next < star ? -1 : 1;
    return s.size() == key.head.size() + 1 ? 0 : 1;
}

bool operator<(const std::string& s, const WildcardKey& key) {
    return compareToKey(s, key) < 0;
}

bool operator<(const WildcardKey& key, const std::string& s) {
    return compareToKey(s, key) > 0;
}

} // namespace

bool OscDispatcher::addListener(const std::string& path, OscHandler* h) {
    const juce::ScopedLock sl(pendingLock);
    pendingAdditions.emplace(path, h);
    return true;
}

bool OscDispatcher::removeListener(const std::string& path, OscHandler* h) {
    if (h == nullptr)
        return false;
    const juce::ScopedLock sl(pendingLock);
    pendingRemovals.emplace(path, h);
    // Removals are applied before additions, so an addition left queued here would still go in and
    // keep h subscribed. An addListener made after this call is queued afresh, so remove then add
    // ends subscribed.
    const auto range = pendingAdditions.equal_range(path);
    for (auto it = range.first; it != range.second;)
        it = it->second == h ? pendingAdditions.erase(it) : std::next(it);
    return true;
}

bool OscDispatcher::isBeingWalked(const std::string& path) const {
    // From depth 17 on, some walks have no entry in walkedKeys; returning here also keeps the loop
    // within its 16 slots.
    if (deliveryDepth > kMaxRecordedWalks)
        return true;
    for (int i = 0; i < deliveryDepth; ++i)
        if (walkedKeys[static_cast<std::size_t>(i)] != nullptr &&
            *walkedKeys[static_cast<std::size_t>(i)] == path)
            return true;
    return false;
}

void OscDispatcher::applyPendingChanges() {
    const juce::ScopedLock sl(listenerLock);
    const juce::ScopedLock sp(pendingLock);
    for (auto pending = pendingRemovals.begin(); pending != pendingRemovals.end();) {
        // Depth above zero means this same thread is inside a handler, since another thread would
        // have waited on listenerLock. Erasing a walked path's entries would invalidate the outer
        // walk's iterator.
        if (deliveryDepth > 0 && isBeingWalked(pending->first)) {
            ++pending;
            continue;
        }
        const auto range = listeners.equal_range(pending->first);
        for (auto it = range.first; it != range.second;)
            it = it->second == pending->second ? listeners.erase(it) : std::next(it);
        pending = pendingRemovals.erase(pending);
    }
    // A multimap inserts at the end of the range of equal keys, so handlers on
    // one path stay in subscription order.
    for (auto pending = pendingAdditions.begin(); pending != pendingAdditions.end();) {
        // An insertion would not invalidate the walk, but if it went ahead of a removal of the
        // same pair that is still waiting, that removal would later erase it.
        if (deliveryDepth > 0 && isBeingWalked(pending->first)) {
            ++pending;
            continue;
        }
        listeners.insert(*pending);
        pending = pendingAdditions.erase(pending);
    }
}

int OscDispatcher::deliver(ListenerTable::const_iterator first, ListenerTable::const_iterator last,
                           const char* path, const char* types, int numValues, lo_arg** values,
                           void* userData) {
    struct DepthScope {
        DepthScope(OscDispatcher& d, const std::string* key) : dispatcher(d) {
            if (dispatcher.deliveryDepth < kMaxRecordedWalks)
                dispatcher.walkedKeys[static_cast<std::size_t>(dispatcher.deliveryDepth)] = key;
            ++dispatcher.deliveryDepth;
        }
        ~DepthScope() { --dispatcher.deliveryDepth; }
        OscDispatcher& dispatcher;
    };
    // The walk ends by count, not by comparing with last: last may be the first entry of the next
    // path, which a nested dispatch can erase.
    const auto count = std::distance(first, last);
    // An empty range may start at the table's end, which must not be dereferenced. The key
    // recorded is the table's own, such as "/a*", not the message's path.
    const DepthScope scope(*this, count > 0 ? &first->first : nullptr);
    auto it = first;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        if (i > 0)
            ++it;
        it->second->handleMessage(path, types, numValues, values, userData);
    }
    return static_cast<int>(count);
}

void OscDispatcher::dispatchMessage(const char* path, const char* types, int numValues,
                                    lo_arg** values, void* userData) {
    if (path == nullptr)
        return;
    applyPendingChanges();
    const juce::ScopedLock sl(listenerLock);
    const auto range = listeners.equal_range(std::string_view(path));
    deliver(range.first, range.second, path, types, numValues, values, userData);
}

bool OscDispatcher::dispatchReceivedMessage(const char* prefix, const char* path, const char* types,
                                            int numValues, lo_arg** values, void* userData) {
    if (path == nullptr)
        return false;
    const std::size_t prefixLength = prefix == nullptr ? 0 : std::strlen(prefix);
    if (std::strncmp(path, prefix == nullptr ? "" : prefix, prefixLength) != 0)
        return false;
    const char* const localPath = path + prefixLength;

    applyPendingChanges();
    const juce::ScopedLock sl(listenerLock);

    const std::string_view local(localPath);
    auto range = listeners.equal_range(local);
    // Fall back to "<key before its last slash>*" until something matches or
    // the key has no slash left ("/a/b" -> "/a*" -> "*").
    std::string_view head = local;
    // Each pass shortens head, so the loop ends; a local path without a slash gets only the exact
    // lookup.
    while (range.first == range.second) {
        const auto slash = head.rfind('/');
        if (slash == std::string_view::npos)
            break;
        head = head.substr(0, slash);
        range = listeners.equal_range(WildcardKey{head});
    }
    return deliver(range.first, range.second, localPath, types, numValues, values, userData) > 0;
}
