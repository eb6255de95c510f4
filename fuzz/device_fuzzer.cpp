// Fuzz target for the sensor device's receiving path: the status frame
// reader, the receiving state machine and the frame decoders, with a real
// keyboard hub and keyboard display behind them. No threads of our own, no
// port.
//
// Input layout:
//   byte 0   settings: bits 0-2 verbosity (0-7), bit 3 raw messages, bit 4 a
//            keyboard display, bit 5 logging (to /dev/null), bits 6-7 pick
//            the lowest MIDI note (36, 48, 60 or 21)
//   byte 1   length L of a status payload that follows (taken modulo 64)
//   L bytes  the status payload, applied directly
//   rest     the serial byte stream: first offered to the status reader (a
//            complete status frame in it is applied too), then fed to the
//            receiving state machine in chunks of up to 1024 bytes, as the
//            I/O loop reads them. A change of the lowest MIDI note is
//            requested half-way, as if it came while scanning.

#include "device/DeviceFrameDecoder.h"
#include "device/DeviceFrameReceiver.h"
#include "device/StatusFrameReader.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKeyboard.h"

#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

struct Harness {
    juce::ScopedJuceInitialiser_GUI juce;
    PianoKeyboard keyboard;
    KeyboardDisplay display;
};

Harness& harness() {
    static Harness* instance = new Harness; // lives until the process ends
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoders' diagnostics go to standard output; keep the fuzzer's own
    // report (standard error) readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    Harness& h = harness();
    const std::uint8_t settings = data[0];
    std::size_t statusLength = data[1] % 64u;
    if (statusLength > size - 2)
        statusLength = size - 2;
    const std::uint8_t* status = data + 2;
    const std::uint8_t* stream = status + statusLength;
    const std::size_t streamLength = size - 2 - statusLength;

    static const int kLowestNotes[4] = {36, 48, 60, 21};
    h.keyboard.setDisplay((settings & 0x10) != 0 ? &h.display : nullptr);

    auto decoder = std::make_unique<DeviceFrameDecoder>(h.keyboard);
    decoder->setVerbosity(settings & 0x07);
    decoder->setSendRawMessages((settings & 0x08) != 0);
    decoder->setLowestMidiNote(kLowestNotes[settings >> 6], false, true);
    if ((settings & 0x20) != 0) {
        decoder->createLogFiles("null", "null", "/dev");
        decoder->setLogging(true);
    }
    decoder->applyStatus(status, static_cast<int>(statusLength));

    StatusFrameReader statusReader;
    statusReader.setVerbosity(settings & 0x07);
    for (std::size_t i = 0; i < streamLength; ++i) {
        const auto result = statusReader.feed(stream[i]);
        if (result == StatusFrameReader::Result::Complete)
            decoder->applyStatus(statusReader.payload(), statusReader.length());
        if (result != StatusFrameReader::Result::NeedMore)
            break;
    }

    DeviceFrameReceiver receiver(*decoder);
    receiver.setVerbosity(settings & 0x07);
    const std::size_t half = streamLength / 2;
    std::size_t position = 0;
    while (position < streamLength) {
        std::size_t chunk = streamLength - position;
        if (chunk > 1024)
            chunk = 1024;
        if (position < half && position + chunk > half)
            chunk = half - position;
        receiver.processBytes(stream + position, static_cast<int>(chunk));
        position += chunk;
        if (position == half)
            decoder->setLowestMidiNote(kLowestNotes[(settings >> 6) ^ 1], true, true);
    }

    // Leave the hub as it was for the next input.
    decoder->touchOffAllKeys();
    decoder->setLogging(false);
    decoder->closeLogFiles();
    h.keyboard.setDisplay(nullptr);
    return 0;
}
