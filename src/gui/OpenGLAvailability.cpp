#include "gui/OpenGLAvailability.h"

// Xlib and GLX only: their macros (None, KeyPress, ...) must not meet the
// framework's headers, so this file includes nothing else.
#include <GL/glx.h>
#include <X11/Xlib.h>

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
    }
    XCloseDisplay(display);
    return usable;
}
