#include "gui/OpenGLAvailability.h"

// Xlib and GLX only: their macros (None, KeyPress, ...) must not meet the
// framework's headers, so this file includes none of them.
#include <GL/glx.h>
#include <X11/Xlib.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

// Sanitizer builds only: what the leak checker must not report of a process
// that used OpenGL. The framework's X11 context asks X for the visual of its
// frame buffer configuration and never frees it (one per attached context).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:XGetVisualInfo\n";
}

namespace {

// The OpenGL driver keeps allocations in its own globals; unloaded when the
// display connection that loaded it closes, they would look leaked. So every
// library loaded by then stays loaded to the end of the process.
void keepOpenGLDriverLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

} // namespace
#endif

bool OpenGLAvailability::probe() {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    bool usable = false;
    int errorBase = 0, eventBase = 0;
    if (glXQueryExtension(display, &errorBase, &eventBase)) {
        // What the framework's context asks for with its default pixel format.
        const int attributes[] = {GLX_RENDER_TYPE,
                                  GLX_RGBA_BIT,
                                  GLX_DOUBLEBUFFER,
                                  True,
                                  GLX_RED_SIZE,
                                  8,
                                  GLX_GREEN_SIZE,
                                  8,
                                  GLX_BLUE_SIZE,
                                  8,
                                  GLX_ALPHA_SIZE,
                                  8,
                                  GLX_DEPTH_SIZE,
                                  16,
                                  None};
        int count = 0;
        GLXFBConfig* configurations =
            glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
        usable = configurations != nullptr && count > 0;
        if (configurations != nullptr)
            XFree(configurations);
#if defined(__SANITIZE_ADDRESS__)
        keepOpenGLDriverLoaded();
#endif
    }
    XCloseDisplay(display);
    return usable;
}
