/*
 * Lists the framework's MIDI devices and opens them by position. The constructor settles once, in
 * available_, whether they can be used, and the other methods check that flag before asking the
 * framework. Names and openings each fetch the device list afresh, so an index holds only while
 * the list is unchanged since the names were read.
 */
#include "midi/ports/JuceMidiBackend.h"

#include "midi/ports/JuceMidiInputPort.h"
#include "midi/ports/JuceMidiOutputPort.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <mutex>

#if JUCE_LINUX && JUCE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

#if JUCE_LINUX && JUCE_ALSA
// The empty body discards the errors that ALSA's default handler would print to standard error.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Whether the ALSA sequencer can be opened. Without it the framework would
// print an error and, in debug builds, assert on every attempt, so it is
// asked only when this succeeds.
bool alsaSequencerAvailable() {
    static std::once_flag once;
    // The handler goes in before the first open, so that a failing probe prints nothing; it
    // applies to the whole process, so once is enough.
    std::call_once(once, [] { snd_lib_error_set_handler(&ignoreAlsaError); });
    snd_seq_t* sequencer = nullptr;
    // ALSA reports failure as a negative code, and then there is no handle to close. A successful
    // open is only a probe and is closed at once.
    if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return false;
    snd_seq_close(sequencer);
    return true;
}
#endif

} // namespace

JuceMidiBackend::JuceMidiBackend() {
#if JUCE_LINUX && JUCE_ALSA
    available_ = alsaSequencerAvailable();
    if (!available_)
        juce::Logger::writeToLog(
            "MIDI: the ALSA sequencer (/dev/snd/seq) cannot be opened, so there are no system "
            "MIDI devices and no ALSA virtual output; JACK MIDI ports work while a JACK server "
            "runs.");
#elif JUCE_LINUX
    // Linux built without ALSA support counts as unavailable with no log message; platforms other
    // than Linux keep the default of true.
    available_ = false;
#endif
}

std::vector<std::string> JuceMidiBackend::inputNames() {
    std::vector<std::string> names;
    if (!available_)
        return names;
    for (const auto& device : juce::MidiInput::getAvailableDevices())
        names.push_back(device.name.toStdString());
    return names;
}

std::vector<std::string> JuceMidiBackend::outputNames() {
    std::vector<std::string> names;
    if (!available_)
        return names;
    for (const auto& device : juce::MidiOutput::getAvailableDevices())
        names.push_back(device.name.toStdString());
    return names;
}

std::unique_ptr<MidiInputPort> JuceMidiBackend::openInput(int index, MidiInputHandler& handler) {
    if (!available_ || index < 0)
        return nullptr;
    const auto devices = juce::MidiInput::getAvailableDevices();
    // With two devices, indices 0 and 1 pass and 2 gives null.
    if (index >= devices.size())
        return nullptr;
    return JuceMidiInputPort::open(devices.getReference(index), handler);
}

std::unique_ptr<MidiOutputPort> JuceMidiBackend::openOutput(int index) {
    if (!available_ || index < 0)
        return nullptr;
    const auto devices = juce::MidiOutput::getAvailableDevices();
    if (index >= devices.size())
        return nullptr;
    const auto& device = devices.getReference(index);
    // A failed open yields null, which wrap() passes on, so it needs no check here. The identifier
    // selects the device because names need not be unique.
    return JuceMidiOutputPort::wrap(juce::MidiOutput::openDevice(device.identifier),
                                    device.name.toStdString());
}

bool JuceMidiBackend::supportsVirtualOutput() const {
#if JUCE_MAC || (JUCE_LINUX && JUCE_ALSA)
    return available_;
#else
    return false;
#endif
}

std::unique_ptr<MidiOutputPort> JuceMidiBackend::openVirtualOutput() {
    if (!supportsVirtualOutput())
        return nullptr;
    return JuceMidiOutputPort::wrap(juce::MidiOutput::createNewDevice(virtualOutputName),
                                    virtualOutputName);
}
