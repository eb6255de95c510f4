/*
 * Connects the open MIDI inputs to the keyboard zones: a message from a port is checked against
 * each zone's channels and note range and handed to the zones that match, with an optional binary
 * log on the side. Ports are kept by device index, and one of them may be the primary. Zones are
 * owned through raw pointers in zones_, and segmentsChangeCounter_ moves whenever that list
 * changes. Where a method needs both locks it takes the keyboard's key-data lock first and the
 * zones lock second; new code must keep that order or two threads can block each other.
 */
#include "midi/MidiInputController.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiBytes.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/MidiPorts.h"
#include "osc/OscMessage.h"

#include <algorithm>

MidiInputController::MidiInputController(PianoKeyboard& keyboard, MidiPorts& ports)
    : keyboard_(keyboard), ports_(ports) {}

MidiInputController::~MidiInputController() {
    // The ports go before the zones, since closing a port releases its notes through the zones,
    // and a port still running could deliver into them.
    logging_.store(false);
    closeLogFile();
    disableAllPorts(false);
    removeAllSegments();
}

// --- Ports ---------------------------------------------------------------------

std::vector<std::pair<int, std::string>> MidiInputController::availableMidiDevices() {
    std::vector<std::pair<int, std::string>> devices;
    const std::vector<std::string> names = ports_.inputNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        devices.emplace_back(static_cast<int>(i), names[i]);
    return devices;
}

std::string MidiInputController::deviceName(int index) {
    const std::vector<std::string> names = ports_.inputNames();
    if (index < 0 || static_cast<std::size_t>(index) >= names.size())
        return std::string();
    return names[static_cast<std::size_t>(index)];
}

int MidiInputController::deviceIndex(const std::string& name) {
    const std::vector<std::string> names = ports_.inputNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    return -1;
}

bool MidiInputController::enablePort(int index, bool primary) {
    if (index < 0)
        return false;
    // Making a port primary closes the previous primary first. A port already open as an auxiliary
    // is promoted without being reopened: with 1 primary and 3 auxiliary, enablePort(3, true)
    // closes 1 and then just records 3. Asking for an open port as auxiliary returns false.
    if (primary) {
        if (index == primaryPort_.load())
            return true;
        if (primaryPort_.load() >= 0)
            disablePort(primaryPort_.load());
    } else if (openPorts_.count(index) > 0) {
        return false;
    }

    if (openPorts_.count(index) == 0) {
        std::unique_ptr<MidiInputPort> port = ports_.openInput(index, *this);
        if (port == nullptr)
            return false;
        port->start();
        openPorts_[index] = std::move(port);
    }
    if (primary)
        primaryPort_.store(index);
    return true;
}

void MidiInputController::releaseNotesFrom(const MidiInputPort* port) {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    const juce::ScopedLock zl(zonesLock_);
    for (MidiKeyboardSegment* zone : zones_)
        zone->releaseNotesFrom(port);
}

void MidiInputController::releaseNotesOnOutput(int outputPortNumber) {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    const juce::ScopedLock zl(zonesLock_);
    for (MidiKeyboardSegment* zone : zones_)
        zone->releaseNotesOnPort(outputPortNumber);
}

void MidiInputController::disablePort(int index) {
    const auto found = openPorts_.find(index);
    if (found == openPorts_.end())
        return;
    // Stopped first, so that no note of the port arrives after its notes are
    // released: their note-offs would never come now.
    found->second->stop();
    // The port object identifies the source of the notes, so it must still exist here; the erase
    // below destroys it.
    releaseNotesFrom(found->second.get());
    openPorts_.erase(found);
    if (primaryPort_.load() == index)
        primaryPort_.store(-1);
}

void MidiInputController::disableAllPorts(bool keepPrimary) {
    const int primary = primaryPort_.load();
    for (auto it = openPorts_.begin(); it != openPorts_.end();) {
        if (keepPrimary && it->first == primary) {
            ++it;
            continue;
        }
        it->second->stop();
        releaseNotesFrom(it->second.get());
        it = openPorts_.erase(it);
    }
    if (!keepPrimary)
        primaryPort_.store(-1);
}

std::vector<int> MidiInputController::auxiliaryPorts() const {
    std::vector<int> ports;
    for (const auto& entry : openPorts_)
        if (entry.first != primaryPort_.load())
            ports.push_back(entry.first);
    return ports;
}

// --- Zones ---------------------------------------------------------------------

MidiKeyboardSegment* MidiInputController::addSegment(int outputPortNumber) {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    // The zone is set up before it enters the list that incoming messages are routed through. From
    // then on the list owns it, and deleteZones() ends it. The mask 0xFFFF accepts all 16
    // channels.
    auto* zone = new MidiKeyboardSegment(keyboard_);
    zone->setMidiOutputRouter(router_.load());
    zone->setOutputPort(outputPortNumber);
    zone->setNoteRange(12, 127);
    zone->setChannelMask(0xFFFF);
    zone->setMpeLayoutArbiter(this);
    const juce::ScopedLock zl(zonesLock_);
    zones_.push_back(zone);
    ++segmentsChangeCounter_;
    return zone;
}

// Decides which side of a device an MPE zone may use. The upper argument is both input and result:
// it is changed only when another MPE zone shares the device. Without a router or a valid device
// no neighbour is looked for and the zone is accepted as it is.
bool MidiInputController::placeMpeZone(const MidiKeyboardSegment& zone, int outputDevice,
                                       int members, bool& upper) const {
    MidiOutputRouter* const router = router_.load();
    const MidiKeyboardSegment* other = nullptr;
    if (outputDevice >= 0 && router != nullptr) {
        const juce::ScopedLock zl(zonesLock_);
        // Zones are compared by the device their output number leads to, not by the number, so two
        // outputs routed to one device count as neighbours.
        for (const MidiKeyboardSegment* z : zones_) {
            if (z == &zone || z->mode() != MidiKeyboardSegment::ModeMpe ||
                router->enabledPort(z->outputPort()) != outputDevice)
                continue;
            // A device has room for two MPE zones, a lower and an upper.
            if (other != nullptr)
                return false;
            other = z;
        }
    }
    if (other == nullptr) {
        // Alone on its output: the lower layout unless it is the upper zone
        // already (a zone beside it may have left).
        return true;
    }
    // The newcomer takes the side its neighbour leaves free, and their channels must not collide.
    // In the MPE standard a lower zone with 7 members covers channels 1-8, so an upper zone fits
    // with 7 members (9-16) but not with 8 (8-16).
    upper = !other->mpeUpperZone();
    return !ZoneMpeLayout(upper, members).overlaps(other->mpeLayout());
}

MidiKeyboardSegment* MidiInputController::segmentWithNumber(int outputPortNumber) const {
    const juce::ScopedLock zl(zonesLock_);
    for (MidiKeyboardSegment* z : zones_)
        if (z->outputPort() == outputPortNumber)
            return z;
    return nullptr;
}

void MidiInputController::deleteZones(std::vector<MidiKeyboardSegment*>& zones) {
    // Deleted with keyDataLock held (but not the zones lock): no MIDI or
    // sensor event can be inside a zone meanwhile.
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    for (MidiKeyboardSegment* zone : zones)
        delete zone;
    zones.clear();
}

bool MidiInputController::removeSegment(int index) {
    // Held from the lookup to the deletion, so no event runs between the two; deleteZones() takes
    // it again, which relies on the lock being re-entrant.
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    std::vector<MidiKeyboardSegment*> removed;
    {
        const juce::ScopedLock zl(zonesLock_);
        if (index < 0 || static_cast<std::size_t>(index) >= zones_.size())
            return false;
        removed.push_back(zones_[static_cast<std::size_t>(index)]);
        // Later zones move down by one: after index 0 is removed, the former index 1 answers to 0.
        zones_.erase(zones_.begin() + index);
        ++segmentsChangeCounter_;
    }
    deleteZones(removed);
    return true;
}

bool MidiInputController::removeSegment(MidiKeyboardSegment* zone) {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    std::vector<MidiKeyboardSegment*> removed;
    {
        const juce::ScopedLock zl(zonesLock_);
        // The pointer is only compared until it is found in the list, so an unknown or already
        // removed zone gives false without being dereferenced.
        const auto found = std::find(zones_.begin(), zones_.end(), zone);
        if (found == zones_.end())
            return false;
        removed.push_back(zone);
        zones_.erase(found);
        ++segmentsChangeCounter_;
    }
    deleteZones(removed);
    return true;
}

void MidiInputController::removeAllSegments() {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    std::vector<MidiKeyboardSegment*> removed;
    {
        const juce::ScopedLock zl(zonesLock_);
        removed.swap(zones_);
        ++segmentsChangeCounter_;
    }
    deleteZones(removed);
}

int MidiInputController::segmentCount() const {
    const juce::ScopedLock zl(zonesLock_);
    return static_cast<int>(zones_.size());
}

MidiKeyboardSegment* MidiInputController::segment(int index) const {
    const juce::ScopedLock zl(zonesLock_);
    if (index < 0 || static_cast<std::size_t>(index) >= zones_.size())
        return nullptr;
    return zones_[static_cast<std::size_t>(index)];
}

std::unique_ptr<juce::XmlElement> MidiInputController::segmentsXml() const {
    auto element = std::make_unique<juce::XmlElement>("KeyboardSegments");
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    const juce::ScopedLock zl(zonesLock_);
    // addChildElement() takes ownership of the released element. The children keep the order of
    // the list.
    for (MidiKeyboardSegment* zone : zones_)
        element->addChildElement(zone->getPreset().release());
    return element;
}

bool MidiInputController::loadSegmentsFromXml(const juce::XmlElement& element) {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    // The old zones go before the new ones are read, and a failed child clears those already
    // loaded, so the result is either the full set or no zones. The key-data lock is held
    // throughout, so incoming messages wait and do not meet a partial set.
    removeAllSegments();
    for (const auto* child : element.getChildWithTagNameIterator("Segment")) {
        auto* zone = new MidiKeyboardSegment(keyboard_);
        zone->setMidiOutputRouter(router_.load());
        // A zone that failed to load is not in the list yet, so removeAllSegments() would miss it
        // and it is deleted here.
        if (!zone->loadPreset(*child)) {
            delete zone;
            removeAllSegments();
            return false;
        }
        const juce::ScopedLock zl(zonesLock_);
        zones_.push_back(zone);
        ++segmentsChangeCounter_;
    }
    return true;
}

OscMessage* MidiInputController::segmentControlMessage(int index, const char* path,
                                                       const char* types, int numValues,
                                                       lo_arg** values, lo_message message) {
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    const juce::ScopedLock zl(zonesLock_);
    if (index < 0 || static_cast<std::size_t>(index) >= zones_.size())
        return nullptr;
    return zones_[static_cast<std::size_t>(index)]->handleControlMessage(path, types, numValues,
                                                                         values, message);
}

void MidiInputController::setMidiOutputRouter(MidiOutputRouter* router) {
    // Stored before the key-data lock is taken: a zone being added meanwhile either reads the new
    // router or is in the list by the time the loop runs.
    router_.store(router);
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    const juce::ScopedLock zl(zonesLock_);
    for (MidiKeyboardSegment* zone : zones_)
        zone->setMidiOutputRouter(router);
}

// --- Logging -------------------------------------------------------------------

void MidiInputController::createLogFile(const std::string& fileName, const std::string& directory,
                                        LogWriteFailureHandler onWriteFailure) {
    const std::string path = directory.empty() ? fileName : directory + "/" + fileName;
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    const juce::ScopedLock sl(logLock_);
    // The previous log is closed even when the new file could not be opened, which leaves no log.
    // Closing also clears the old failure handler, so the new one is stored afterwards.
    closeLogFile();
    if (!stream->openedOk())
        return;
    // JUCE opens an existing file for writing at its end, and truncate() cuts at the current
    // position; going to 0 first empties the file.
    stream->setPosition(0);
    stream->truncate();
    log_ = std::move(stream);
    logPath_ = file.getFullPathName().toStdString();
    onLogWriteFailure_ = std::move(onWriteFailure);
}

void MidiInputController::closeLogFile() {
    const juce::ScopedLock sl(logLock_);
    // Records still buffered reach the disk here, or fail to.
    if (log_ != nullptr) {
        log_->flush();
        // A short write sets no error status; the file is then shorter than
        // what was written to it.
        if (log_->getStatus().failed() || log_->getFile().getSize() < log_->getPosition())
            logWriteFailed();
    }
    log_.reset();
    onLogWriteFailure_ = nullptr;
}

// Runs with logLock_ held, as does the handler it calls. The reason is read first because it
// belongs to the stream that is dropped next. With log_ empty, later records return early, so one
// file reports at most one failure.
void MidiInputController::logWriteFailed() {
    const std::string reason = log_->getStatus().getErrorMessage().toStdString();
    // Its buffer would only fail again on the way out.
    log_.reset();
    if (onLogWriteFailure_)
        onLogWriteFailure_(logPath_, reason.empty() ? "short write (disk full?)" : reason);
}

bool MidiInputController::logFileCreated() const {
    const juce::ScopedLock sl(logLock_);
    return log_ != nullptr;
}

// A note-on for note 60 at velocity 100 on channel 1 is stored as the time and 144, 60, 100; a
// two-byte message has 0 as its third value, and longer messages keep their first three bytes.
void MidiInputController::writeLogRecord(const juce::MidiMessage& message) {
    const MidiBytes bytes(message);
    const double timestamp = keyboard_.currentTimestamp();
    const juce::ScopedLock sl(logLock_);
    // Checked again under the lock, because logging can be switched off or the file closed after
    // the caller's test.
    if (log_ == nullptr || !logging_.load())
        return;
    // 20 bytes, little-endian: float64 time, then three int32 bytes.
    const bool written = log_->writeDouble(timestamp) && log_->writeInt(bytes.bytes[0]) &&
                         log_->writeInt(bytes.size > 1 ? bytes.bytes[1] : 0) &&
                         log_->writeInt(bytes.size > 2 ? bytes.bytes[2] : 0);
    if (!written || log_->getStatus().failed())
        logWriteFailed();
}

// --- Routing -------------------------------------------------------------------

void MidiInputController::handleIncomingMidiMessage(MidiInputPort* source,
                                                    const juce::MidiMessage& message) {
    const MidiBytes bytes(message);
    if (bytes.size < 1 || bytes.isSysEx())
        return;
    if (logging_.load())
        writeLogRecord(message);

    const int channel = bytes.channel();
    const bool noteMessage = bytes.isNoteOn() || bytes.isNoteOff() || bytes.isPolyAftertouch();

    // The mapping runs this message asks for are made after the locks go.
    const MappingScheduler::WakeBatch batch(keyboard_.mappingScheduler());
    const PianoKeyboard::KeyDataScope kd(keyboard_);
    const juce::ScopedLock zl(zonesLock_);
    for (MidiKeyboardSegment* zone : zones_) {
        // A note-off still ends what its note-on started after the zone's
        // range or channels have moved away from it.
        if (bytes.isNoteOff() && zone->holdsNote(bytes.data1(), channel - 1)) {
            zone->handleMidiMessage(source, message);
            continue;
        }
        // Channel 3 tests bit 2 of the mask. System messages such as the clock have channel 0, so
        // they pass this test and the note test and reach every zone.
        if (channel > 0 && (zone->channelMask() & (1 << (channel - 1))) == 0)
            continue;
        // Only note messages are tied to the range; controllers and pitch wheel need just a
        // matching channel. The loop goes on after a match, so overlapping zones each get the
        // note.
        if (noteMessage && !zone->respondsToNote(bytes.data1()))
            continue;
        zone->handleMidiMessage(source, message);
    }
}
