#pragma once

// Where the keys send the colour of the LED under them. The sensor device
// implements it; the hub holds one (or none, when no device has LEDs), so
// the keyboard model never needs to know the device.
class KeyLedOutput {
public:
    virtual ~KeyLedOutput() = default;

    // Sets the LED under a MIDI note to a colour, components 0.0-1.0. Called
    // on the sensor thread (a key going idle turns its LED off) and on any
    // other thread; must never block on the device and never wait for the
    // message thread.
    virtual void setLedColour(int note, float red, float green, float blue) = 0;
};
