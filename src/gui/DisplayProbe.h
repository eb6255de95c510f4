#pragma once

#include <string>

// Whether windows can be opened here: an X server (the framework draws on X;
// on Wayland through its X server) that accepts a connection on DISPLAY.
// Asked once at start, before the framework opens its own connection.
class DisplayProbe {
public:
    // True when a connection could be made; otherwise false, with `why`
    // telling the user, in a few words, what is missing.
    static bool canOpenWindows(std::string& why);
};
