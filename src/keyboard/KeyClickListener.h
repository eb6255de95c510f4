#pragma once

// Told of clicks on the keys of a KeyboardDisplay. The GUI implements it
// (the controller holds the display, so the GUI cannot override its hooks)
// and registers with KeyboardDisplay::addKeyClickListener(). Message thread.
class KeyClickListener {
public:
    virtual ~KeyClickListener() = default;

    // A left click released on a key: the key highlighted when the button
    // went down or was last dragged over.
    virtual void keyClicked(int note) = 0;
    // A right press on a key.
    virtual void keyRightClicked(int note) = 0;
};
