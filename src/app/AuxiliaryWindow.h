#pragma once

// What the application controller needs of the windows it shows on request
// (the keyboard display window and the preferences window). The windows live
// in the user interface, which implements this interface; the controller
// never owns them.
//
// Every method is called on the message thread.
class AuxiliaryWindow {
public:
    struct Bounds {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    virtual ~AuxiliaryWindow() = default;

    // Puts the window on the desktop with its style flags plus a close button,
    // makes it visible and brings it to the front.
    virtual void showOnDesktop() = 0;

    // Fixes the width-to-height ratio the window keeps when resized; 0 frees
    // it.
    virtual void setFixedAspectRatio(double ratio) = 0;

    virtual Bounds windowBounds() const = 0;
    virtual void setWindowBounds(const Bounds& bounds) = 0;
};
