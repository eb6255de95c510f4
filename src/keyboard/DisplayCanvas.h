#pragma once

// The surface that shows a display scene. The engine only ever asks it to draw
// again; the GUI's canvas implements this by waking its OpenGL render thread.
class DisplayCanvas {
public:
    virtual ~DisplayCanvas() = default;

    // Asks for the scene to be rendered again soon. Called from any thread
    // (sensor, MIDI, mapping scheduler, message thread); must never block.
    virtual void requestRepaint() = 0;
};
