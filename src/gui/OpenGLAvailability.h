#pragma once

// Whether OpenGL can be used on the X display the program talks to: the
// display can be opened, has the GLX extension and offers the double-buffered
// RGBA frame buffer configuration of the framework's default pixel format. The framework's context
// would crash choosing a configuration where there is none, so the canvas asks this first.
//
// Message thread.
class OpenGLAvailability {
public:
    // Asks the display named by DISPLAY on a connection of its own, closed
    // before returning.
    static bool probe();
};
