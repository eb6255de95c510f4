#pragma once

// A private X server for the tests that open windows: Xvfb on a display
// number of its own (nothing else on the machine uses it), started by the
// test and stopped with it, and the tools that drive it as a user would
// (xdotool for the pointer and keys, imagemagick's import for screenshots).
//
// Used from the test's thread only.

#include "app/ChildProcess.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace xtest {

// What a tool printed on its standard output, and how it ended.
struct ToolResult {
    int exitCode = -1;
    std::string output; // without the last line end
    bool ok() const { return exitCode == 0; }
};

// Runs a program to its end (killed after the timeout) with DISPLAY set, and
// collects its standard output.
inline ToolResult runTool(const std::vector<std::string>& arguments, const std::string& display,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ChildProcess::Options options;
    options.output = ChildProcess::Stream::pipe();
    options.error = ChildProcess::Stream::inherit();
    options.environment = {"DISPLAY=" + display};
    ChildProcess tool;
    ToolResult result;
    if (!tool.start(arguments, options))
        return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const auto read = tool.readLine(line, left);
        if (read == ChildProcess::ReadResult::Line) {
            if (!result.output.empty())
                result.output += '\n';
            result.output += line;
            continue;
        }
        break;
    }
    if (!tool.waitForExit(std::chrono::seconds(5)))
        return result;
    result.exitCode = tool.exitCode();
    return result;
}

class XvfbServer {
public:
    // Starts Xvfb with one screen of this size and depth 24, and any further
    // server arguments (such as "-extension", "GLX"); see running().
    explicit XvfbServer(int width = 1280, int height = 1024,
                        const std::vector<std::string>& extraArguments = {}) {
        // Display numbers from 100 up, away from a desktop's own and from
        // ":0", which the framework tries when DISPLAY is unset.
        const int base = 100 + static_cast<int>(::getpid() % 400) * 2;
        for (int number = base; number < base + 200 && !running_; ++number) {
            if (::access(lockFile(number).c_str(), F_OK) == 0)
                continue;
            display_ = ":" + std::to_string(number);
            ChildProcess::Options options;
            options.output = ChildProcess::Stream::null();
            options.error = ChildProcess::Stream::null();
            std::vector<std::string> arguments = {
                "Xvfb",
                display_,
                "-screen",
                "0",
                std::to_string(width) + "x" + std::to_string(height) + "x24",
                "-nolisten",
                "tcp",
                "-noreset"};
            arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
            if (!server_.start(arguments, options))
                return; // not installed
            // Ours once the display's lock names our server: another test
            // program's server may have taken the number meanwhile, and its
            // socket answers while ours is still finding that out.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (server_.running() && std::chrono::steady_clock::now() < deadline) {
                if (lockHolder(number) == server_.pid() &&
                    runTool({"xdotool", "getdisplaygeometry"}, display_, std::chrono::seconds(10))
                        .ok()) {
                    running_ = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!running_)
                server_.kill();
        }
    }
    ~XvfbServer() {
        windowManager_.stop();
        server_.stop();
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return running_; }

    // Starts a window manager (openbox) on the server, for what only a
    // window manager does: raising and activating windows on request, the
    // close request of a title bar. False when it cannot run.
    bool startWindowManager() {
        ChildProcess::Options options;
        options.output = ChildProcess::Stream::null();
        options.error = ChildProcess::Stream::null();
        options.environment = {"DISPLAY=" + display_};
        if (!running_ || !windowManager_.start({"openbox", "--sm-disable"}, options))
            return false;
        // Ready once it names itself on the root window.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (windowManager_.running() && std::chrono::steady_clock::now() < deadline) {
            if (runTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, display_)
                    .output.find("window id") != std::string::npos)
                return windowManagerStarted_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Gives the window the keyboard focus (with a window manager, makes it
    // the active window) and waits until it has kept it for a second: a
    // window that maps later (the display window takes the focus once its
    // OpenGL surface has mapped, which on a slow build is a while after it
    // shows) or a dialog that has only just gone can still take it away.
    bool settleFocus(const std::string& window,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        const bool managed = windowManagerStarted_;
        const auto holder = [&] {
            return xdotool({managed ? "getactivewindow" : "getwindowfocus"}).output;
        };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int held = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holder() == window) {
                if (++held >= 5)
                    return true;
            } else {
                held = 0;
                xdotool({managed ? "windowactivate" : "windowfocus", "--sync", window});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

    // xdotool with these arguments on this display.
    ToolResult xdotool(std::vector<std::string> arguments,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        arguments.insert(arguments.begin(), "xdotool");
        return runTool(arguments, display_, timeout);
    }

    // The id of the first visible window whose title is exactly this, or an
    // empty text when there is none (yet).
    std::string findWindow(const std::string& title) const {
        const ToolResult found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        if (!found.ok())
            return {};
        return found.output.substr(0, found.output.find('\n'));
    }

    // Waits until a visible window has this title; its id, or empty text.
    std::string waitForWindow(const std::string& title,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string id = findWindow(title);
            if (!id.empty() || std::chrono::steady_clock::now() >= deadline)
                return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool valid = false;
    };

    // Where a window's inside is on the screen, and its size (xwininfo's
    // absolute position, right also under a window manager's frame).
    Geometry geometry(const std::string& window) const {
        Geometry g;
        const ToolResult r = runTool({"xwininfo", "-id", window}, display_);
        if (!r.ok())
            return g;
        int fields = 0;
        size_t start = 0;
        while (start < r.output.size()) {
            size_t end = r.output.find('\n', start);
            if (end == std::string::npos)
                end = r.output.size();
            const std::string line = r.output.substr(start, end - start);
            int value = 0;
            if (std::sscanf(line.c_str(), " Absolute upper-left X: %d", &value) == 1)
                g.x = value, ++fields;
            else if (std::sscanf(line.c_str(), " Absolute upper-left Y: %d", &value) == 1)
                g.y = value, ++fields;
            else if (std::sscanf(line.c_str(), " Width: %d", &value) == 1)
                g.width = value, ++fields;
            else if (std::sscanf(line.c_str(), " Height: %d", &value) == 1)
                g.height = value, ++fields;
            start = end + 1;
        }
        g.valid = fields == 4;
        return g;
    }

    // Saves a screenshot of one window (or of the whole screen, "root") as a
    // PNG file.
    bool screenshot(const std::string& window, const std::string& pngPath) const {
        return runTool({"import", "-window", window, pngPath}, display_).ok();
    }

private:
    static std::string lockFile(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
    // The process id the display's lock file holds, or -1.
    static pid_t lockHolder(int number) {
        std::FILE* file = std::fopen(lockFile(number).c_str(), "r");
        if (file == nullptr)
            return -1;
        int pid = -1;
        if (std::fscanf(file, "%d", &pid) != 1)
            pid = -1;
        std::fclose(file);
        return pid;
    }

    ChildProcess server_;
    ChildProcess windowManager_;
    std::string display_;
    bool running_ = false;
    bool windowManagerStarted_ = false;
};

} // namespace xtest
