#pragma once

// One entry of the sensor device's LED queue: either "all LEDs off", or a
// colour for the LED under a MIDI note (12-bit components, 0-4095).
struct LedCommand {
    bool allOff = false;
    int note = 0;
    int red = 0;
    int green = 0;
    int blue = 0;
};
