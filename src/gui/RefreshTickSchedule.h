#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// Runs a window's synchronise about every periodMs, on the framework's
// refresh ticks of the window's native peer instead of a timer of its own.
// The framework ticks every window at the screen's refresh rate (100 Hz where
// the screen reports none, as a virtual X server does) whether or not
// anything is painted, so the message thread is awake then anyway; a timer of
// our own would wake it, and the framework's timer thread, twenty times a
// second more for nothing. A tick that comes a little early (within a
// quarter of the period) counts as on time, so that a 60 Hz screen gives
// every third tick rather than every fourth.
//
// The ticks follow the window's peer: they start once the window is on the
// desktop and follow a peer made again (a new title bar or style), which the
// framework's own attachment does not notice. The framework ticks a peer only
// while it lies on a screen it knows; after each change of the peer, its
// place or its visibility, a timer of our own runs the callback until the
// first tick shows that the ticks come, and goes on where none come. Without
// a peer nothing runs; the callback decides whether a hidden window reads
// anything.
//
// Message thread only.
class RefreshTickSchedule : private juce::ComponentListener, private juce::Timer {
public:
    RefreshTickSchedule(juce::Component& window, int periodMs, std::function<void()> callback);
    ~RefreshTickSchedule() override;
    RefreshTickSchedule(const RefreshTickSchedule&) = delete;
    RefreshTickSchedule& operator=(const RefreshTickSchedule&) = delete;

private:
    void tick();
    void run();
    // Attaches to the window's peer when it is not the one attached to, and
    // runs the callback from the timer until a tick comes.
    void followPeer();
    void timerCallback() override;

    void componentMovedOrResized(juce::Component&, bool, bool) override { followPeer(); }
    void componentVisibilityChanged(juce::Component&) override { followPeer(); }
    void componentParentHierarchyChanged(juce::Component&) override { followPeer(); }

    juce::Component& window_;
    const double periodMs_;
    std::function<void()> callback_;
    double lastRunMs_ = -1.0e9;
    juce::ComponentPeer* attachedPeer_ = nullptr;
    std::unique_ptr<juce::VBlankAttachment> attachment_;
};
