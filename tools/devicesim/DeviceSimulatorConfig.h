#pragma once

#include <cstdint>
#include <vector>

// Settings of a simulated touch-sensor device. The defaults are a plausible
// device: hardware 2, software 2.0, four octave boards with every key sensed
// (keys 0-11 on each board and the top C, key 12, on the last), no RGB LEDs,
// scanning at 1000 Hz once it is told to start.
struct DeviceSimulatorConfig {
    int hardwareVersion = 2;
    int softwareVersion = 2; // major; 0 selects the old centroid header (16-bit counter)
    int softwareMinor = 0;   // 1 with software 2 or more makes lowestKey the boards' key offset
    int octaves = 4;         // number of octave boards, 1-16
    // Status byte 5 (software 2 or more): the lowest key index with a sensor.
    // Default key masks leave out the keys of board 0 below it.
    int lowestKey = 0;
    // One 16-bit key mask per board (bit k = key k has a sensor). Boards without
    // an entry get the default: 0x0FFF, and 0x1FFF on the last board.
    std::vector<std::uint16_t> keyMasks;
    bool rgbLeds = false;       // reported in the status flags (bit 4)
    double scanRateHz = 1000.0; // scans per second; each scan sends one frame per board
    bool scanOnStart = false;   // stream at once, without waiting for the start command
    // Frame counter of the first scan. The counter advances by one per scan and
    // wraps at 65536 with software 0 (16-bit header) or at 2^32 otherwise.
    std::uint32_t firstFrameCounter = 0;
    bool answerStatus = true;      // false: stays silent to the status command
    bool invalidStatus = false;    // answers with a status frame that lacks its key masks
    bool statusFrameError = false; // answers with a status frame holding a frame error mark
};
