/*
 * Finds out whether an X server takes a connection by opening one and closing it again, through
 * two Xlib functions looked up at run time. The checks run from the environment to the library to
 * the server, and the first that fails writes its reason into `why` and ends the probe.
 */
#include "gui/DisplayProbe.h"

#include <dlfcn.h>

#include <cstdlib>

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

bool DisplayProbe::canOpenWindows(std::string& why) {
    if (!isSet("DISPLAY")) {
        why = isSet("WAYLAND_DISPLAY") ? "no X display (DISPLAY is not set, and the windows need "
                                         "X or Wayland's X server)"
                                       : "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
        return false;
    }
    // The framework loads the X library at run time too; so does this, so
    // that the program still starts (headless) on a machine without it.
    void* library = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        why = "no display (the X library libX11 is not installed)";
        return false;
    }
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    const auto open = reinterpret_cast<OpenDisplay>(::dlsym(library, "XOpenDisplay"));
    const auto close = reinterpret_cast<CloseDisplay>(::dlsym(library, "XCloseDisplay"));
    // The null name makes XOpenDisplay take the server from DISPLAY, the variable tested above.
    // Without the symbol, display stays null too.
    void* display = open != nullptr ? open(nullptr) : nullptr;
    if (display != nullptr && close != nullptr)
        close(display);
    ::dlclose(library);
    if (display == nullptr) {
        // isSet() has already found DISPLAY, so getenv() does not return null here.
        why = std::string("no display (the X server at DISPLAY=") + std::getenv("DISPLAY") +
              " refused the connection)";
        return false;
    }
    return true;
}
