/*
 * Joins framework devices and JACK ports into one numbered list for inputs and one for outputs.
 * The open methods rebuild the same order to turn an index back into a device, so a device that
 * appears or goes between listing and opening can shift what an index means.
 */
#include "midi/ports/SystemMidiPorts.h"

SystemMidiPorts::SystemMidiPorts(const std::string& jackClientName) : jack_(jackClientName) {}

SystemMidiPorts::~SystemMidiPorts() = default;

namespace {
void appendJackNames(std::vector<std::string>& names, const std::vector<std::string>& ports) {
    for (const auto& port : ports)
        names.push_back(JackMidiBackend::displayName(port));
}
} // namespace

std::vector<std::string> SystemMidiPorts::inputNames() {
    std::vector<std::string> names = framework_.inputNames();
    // JACK names must come second, because openInput() subtracts the framework's count to find a
    // JACK port.
    appendJackNames(names, jack_.inputSources());
    return names;
}

std::vector<std::string> SystemMidiPorts::outputNames() {
    std::vector<std::string> names = framework_.outputNames();
    appendJackNames(names, jack_.outputDestinations());
    return names;
}

std::unique_ptr<MidiInputPort> SystemMidiPorts::openInput(int index, MidiInputHandler& handler) {
    if (index < 0)
        return nullptr;
    const int frameworkCount = static_cast<int>(framework_.inputNames().size());
    if (index < frameworkCount)
        return framework_.openInput(index, handler);
    const auto sources = jack_.inputSources();
    // With 3 framework devices, index 4 becomes JACK position 1. The difference cannot be negative
    // here, as smaller indices have already returned.
    const size_t jackIndex = static_cast<size_t>(index - frameworkCount);
    if (jackIndex >= sources.size())
        return nullptr;
    return jack_.openInput(sources[jackIndex], handler);
}

std::unique_ptr<MidiOutputPort> SystemMidiPorts::openOutput(int index) {
    if (index < 0)
        return nullptr;
    const int frameworkCount = static_cast<int>(framework_.outputNames().size());
    if (index < frameworkCount)
        return framework_.openOutput(index);
    const auto destinations = jack_.outputDestinations();
    const size_t jackIndex = static_cast<size_t>(index - frameworkCount);
    if (jackIndex >= destinations.size())
        return nullptr;
    return jack_.openOutput(destinations[jackIndex]);
}

bool SystemMidiPorts::supportsVirtualOutput() {
    // The framework is asked only when refresh() returns false.
    return jack_.refresh() || framework_.supportsVirtualOutput();
}

std::unique_ptr<MidiOutputPort> SystemMidiPorts::openVirtualOutput() {
    if (jack_.refresh()) {
        // If JACK yields no port, control falls through to the framework's virtual output, which
        // may be null too.
        if (auto port = jack_.openVirtualOutput())
            return port;
    }
    return framework_.openVirtualOutput();
}
