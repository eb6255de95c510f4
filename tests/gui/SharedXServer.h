#pragma once

// One private X server for the windows' tests of this process, started at the
// first test that asks for it; DISPLAY then points to it. The framework opens
// its connection to the X server at the first window, so every test of the
// process shares this server (a second one could not be reached).
//
// Test thread (the message thread) only.

#include "XvfbServer.h"

#include <cstdlib>
#include <memory>

namespace xtest {

// The server, or null when none could be started (Xvfb is not installed).
inline XvfbServer* sharedXServer() {
    static const std::unique_ptr<XvfbServer> server = [] {
        auto started = std::make_unique<XvfbServer>(1280, 1024);
        if (started->running())
            ::setenv("DISPLAY", started->display().c_str(), 1);
        return started;
    }();
    return server->running() ? server.get() : nullptr;
}

} // namespace xtest
