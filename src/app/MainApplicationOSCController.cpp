#include "app/MainApplicationOSCController.h"

#include "app/MainApplicationController.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"
#include "osc/OscUdpReceiver.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr const char* kControl = "/control";
constexpr std::size_t kControlLength = 8;
constexpr const char* kSegment = "/control/segment";
constexpr std::size_t kSegmentLength = 16;

// The first argument has the given type tag.
bool firstIs(const char* types, int numValues, char tag) {
    return numValues >= 1 && types != nullptr && types[0] == tag;
}

} // namespace

MainApplicationOSCController::MainApplicationOSCController(MainApplicationController& controller,
                                                           OscUdpReceiver& receiver)
    : controller_(controller), receiver_(receiver) {
    setDispatcher(&receiver_);
    subscribe(kSubscription);
}

bool MainApplicationOSCController::handleMessage(const char* path, const char* types, int numValues,
                                                 lo_arg** values, void*) {
    if (path == nullptr || std::strncmp(path, kControl, kControlLength) != 0)
        return false;
    if (types == nullptr)
        types = "";
    if (numValues < 0)
        numValues = 0;
    const std::string command(path);

    if (command.size() > kSegmentLength && command.compare(0, kSegmentLength, kSegment) == 0)
        return handleZoneCommand(command.substr(kSegmentLength), types, numValues, values);

    if (command == "/control/preset-load") {
        if (!firstIs(types, numValues, 's'))
            return false;
        sendResult(controller_.loadPresetPath(oscArgString(values[0])) ? 0 : 1);
        return true;
    }
    if (command == "/control/preset-save") {
        if (!firstIs(types, numValues, 's'))
            return false;
        sendResult(controller_.savePresetPath(oscArgString(values[0])) ? 0 : 1);
        return true;
    }
    if (command == "/control/preset-clear") {
        controller_.clearZones();
        sendResult(0);
        return true;
    }
    if (command == "/control/sn-list-devices") {
        const std::vector<std::string> devices = controller_.listSensorDevices();
        lo_message reply = lo_message_new();
        if (reply == nullptr)
            return true;
        lo_message_add_int32(reply, static_cast<std::int32_t>(devices.size()));
        for (const std::string& device : devices)
            lo_message_add_string(reply, device.c_str());
        sendMessage(kSensorListPath, reply);
        return true;
    }
    if (command == "/control/sn-start") {
        if (!firstIs(types, numValues, 's'))
            return false;
        sendResult(controller_.startSensorDevice(oscArgString(values[0])) ? 0 : 1);
        return true;
    }
    if (command == "/control/sn-stop") {
        if (!controller_.sensorDevice().isOpen()) {
            sendResult(1);
            return true;
        }
        controller_.closeSensorDevice();
        sendResult(0);
        return true;
    }
    if (command == "/control/sn-set-lowest-midi-note") {
        if (!firstIs(types, numValues, 'i'))
            return false;
        const int note = oscArgInt32(values[0]);
        if (note % 12 != 0 || note < 12 || note > 126) {
            sendResult(1);
            return true;
        }
        controller_.setSensorLowestMidiNote(note);
        sendResult(0);
        return true;
    }
    if (command == "/control/sn-autodetect") {
        controller_.startOctaveAutodetect();
        sendResult(0);
        return true;
    }
    if (command == "/control/sn-autodetect-stop") {
        controller_.stopOctaveAutodetect();
        sendResult(0);
        return true;
    }
    if (command == "/control/list-midi-in" || command == "/control/list-midi-out") {
        const bool inputs = command == "/control/list-midi-in";
        const auto devices =
            inputs ? controller_.listMidiInputDevices() : controller_.listMidiOutputDevices();
        lo_message reply = lo_message_new();
        if (reply == nullptr)
            return true;
        lo_message_add_int32(reply, static_cast<std::int32_t>(devices.size()));
        for (const auto& [id, name] : devices) {
            lo_message_add_int32(reply, id);
            lo_message_add_string(reply, name.c_str());
        }
        sendMessage(inputs ? kMidiInListPath : kMidiOutListPath, reply);
        return true;
    }
    if (command == "/control/set-midi-in-keyboard") {
        if (firstIs(types, numValues, 'i')) {
            const int id = oscArgInt32(values[0]);
            if (controller_.standaloneMode())
                controller_.leaveStandaloneMode();
            if (id < 0)
                controller_.clearPrimaryMidiInput();
            else
                controller_.selectMidiInput(id, true);
            sendResult(0);
            return true;
        }
        if (firstIs(types, numValues, 's') &&
            std::strncmp(oscArgString(values[0]), "stand", 5) == 0) {
            controller_.clearPrimaryMidiInput();
            controller_.enterStandaloneMode();
            sendResult(0);
            return true;
        }
        return false;
    }
    if (command == "/control/set-midi-in-aux") {
        if (!firstIs(types, numValues, 'i'))
            return false;
        const int id = oscArgInt32(values[0]);
        controller_.clearAuxiliaryMidiInputs();
        if (id >= 0)
            controller_.selectMidiInput(id, false);
        sendResult(0);
        return true;
    }
    if (command == "/control/add-segment") {
        if (controller_.zoneCount() >= kMaxZones) {
            sendResult(1);
            return true;
        }
        controller_.addZone();
        sendResult(0);
        return true;
    }
    if (command == "/control/status") {
        lo_message reply = lo_message_new();
        if (reply == nullptr)
            return true;
        for (const auto& [name, value] : controller_.statusReport()) {
            lo_message_add_string(reply, name.c_str());
            lo_message_add_int64(reply, value);
        }
        sendMessage(kStatusPath, reply);
        return true;
    }
    if (command == "/control/log-start") {
        sendResult(controller_.startLogging() ? 0 : 1);
        return true;
    }
    if (command == "/control/log-stop") {
        if (!controller_.loggingActive()) {
            sendResult(1);
            return true;
        }
        controller_.stopLogging();
        sendResult(0);
        return true;
    }
    if (command == "/control/log-status") {
        lo_message reply = lo_message_new();
        if (reply == nullptr)
            return true;
        lo_message_add_int32(reply, controller_.loggingActive() ? 1 : 0);
        lo_message_add_string(reply, controller_.loggingErrorMessage().c_str());
        sendMessage(kLogStatusPath, reply);
        return true;
    }
    if (command == "/control/delete-segment") {
        if (!firstIs(types, numValues, 'i'))
            return false;
        const bool deleted =
            controller_.midiInputController().removeSegment(oscArgInt32(values[0]));
        sendResult(deleted ? 0 : 1);
        return true;
    }
    return false;
}

bool MainApplicationOSCController::handleZoneCommand(const std::string& rest, const char* types,
                                                     int numValues, lo_arg** values) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == rest.size() - 1)
        return false;
    // The zone's index; text that does not start with a number reads as 0.
    const std::string indexText = rest.substr(0, slash);
    const long parsed = std::strtol(indexText.c_str(), nullptr, 10);
    if (parsed < 0)
        return false;
    // An index beyond any zone list addresses no zone.
    const int index = parsed > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                               : static_cast<int>(parsed);
    const std::string command = rest.substr(slash);

    if (command == "/set-midi-out") {
        if (!firstIs(types, numValues, 'i'))
            return false;
        const int device = oscArgInt32(values[0]);
        int zoneNumber = -1;
        {
            // Zones are deleted only with the key-data lock held, so the
            // zone stays valid while its number is read.
            const PianoKeyboard::KeyDataScope sl(controller_.keyboard());
            if (MidiKeyboardSegment* zone = controller_.zone(index))
                zoneNumber = zone->outputPort();
        }
        if (zoneNumber < 0) {
            sendResult(1);
            return true;
        }
        if (device < 0)
            controller_.clearZoneMidiOutput(zoneNumber);
        else
            controller_.selectZoneMidiOutput(zoneNumber, device);
        sendResult(0);
        return true;
    }

    std::unique_ptr<OscMessage> reply(controller_.midiInputController().segmentControlMessage(
        index, command.c_str(), types, numValues, values, nullptr));
    if (reply == nullptr)
        return true;
    if (reply->path() == "/result")
        reply->setPath(kResultPath);
    else
        reply->setPath(kSegmentReplyPrefix + std::to_string(index) + reply->path());
    controller_.oscSender().send(*reply);
    return true;
}

void MainApplicationOSCController::sendResult(int code) {
    controller_.oscSender().send(kResultPath, "i", code);
}

void MainApplicationOSCController::sendMessage(const char* path, lo_message message) {
    const OscMessage reply(path, message);
    controller_.oscSender().send(reply);
}
