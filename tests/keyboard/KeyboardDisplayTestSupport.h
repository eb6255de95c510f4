#pragma once

// Listeners the display tests hand a KeyboardDisplay: a canvas that counts
// repaint requests and a recorder of key clicks.

#include "keyboard/KeyboardDisplay.h"

#include <atomic>
#include <vector>

namespace keyboard_display_test {

class CountingCanvas : public DisplayCanvas {
public:
    void requestRepaint() override { ++requests; }
    std::atomic<int> requests{0};
};

// Records the clicks a display tells its listeners of.
class ClickRecorder : public KeyClickListener {
public:
    void keyClicked(int note) override { clicked.push_back(note); }
    void keyRightClicked(int note) override { rightClicked.push_back(note); }
    std::vector<int> clicked;
    std::vector<int> rightClicked;
};

} // namespace keyboard_display_test
