/*
 * Turns OSC messages under "/control" into calls on the application controller and sends the
 * outcome back as OSC replies. handleMessage matches a path against a command table, or splits it
 * into a zone index and a zone command, then copies the arguments and queues both as a Command.
 * handleAsyncUpdate later takes the commands off the queue on the message thread, in order of
 * arrival, and runs a limited number per turn. The queue and its flood flag are shared by the two
 * sides, so both are used under queueLock_.
 */
#include "app/MainApplicationOSCController.h"

#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"
#include "osc/OscUdpReceiver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr const char* kControl = "/control";
// Has to equal the length of kControl, since the prefix test compares exactly this many
// characters.
constexpr std::size_t kControlLength = 8;
constexpr const char* kSegment = "/control/segment";
// Has to equal the length of kSegment: it is also the offset at which the zone index starts in the
// path.
constexpr std::size_t kSegmentLength = 16;
// Begins with a slash because handleMessage leaves the slash on the zone command it cuts out.
constexpr const char* kSetMidiOut = "/set-midi-out";

// The first argument has the given type tag.
bool firstIs(const char* types, int numValues, char tag) {
    // The count and the null check come first, so types[0] is read only when there is an argument.
    return numValues >= 1 && types != nullptr && types[0] == tag;
}

// A copy of the arguments in a message of its own, null when one of them
// cannot be copied (the library delivers no other kinds).
lo_message copyArguments(const char* types, int numValues, lo_arg** values) {
    lo_message copy = lo_message_new();
    if (copy == nullptr)
        return nullptr;
    for (int i = 0; i < numValues; ++i) {
        const lo_arg* value = values[i];
        int status = 0;
        // Each value is read by its type tag and added again under the same tag, so a command
        // later sees the types the sender used.
        switch (types[i]) {
        case 'i':
            status = lo_message_add_int32(copy, oscArgInt32(value));
            break;
        case 'f':
            status = lo_message_add_float(copy, oscArgFloat32(value));
            break;
        case 'h':
            status = lo_message_add_int64(copy, oscArgInt64(value));
            break;
        case 'd':
            status = lo_message_add_double(copy, oscArgFloat64(value));
            break;
        case 's':
            status = lo_message_add_string(copy, oscArgString(value));
            break;
        case 'S':
            status = lo_message_add_symbol(copy, oscArgString(value));
            break;
        case 'c':
            // OSC carries a char in 32 bits, hence the read as an int32 and the narrowing
            // afterwards.
            status = lo_message_add_char(copy, static_cast<char>(oscArgInt32(value)));
            break;
        case 'm': {
            std::uint8_t midi[4];
            std::memcpy(midi, value, sizeof midi);
            status = lo_message_add_midi(copy, midi);
            break;
        }
        case 't': {
            lo_timetag tag;
            std::memcpy(&tag, value, sizeof tag);
            status = lo_message_add_timetag(copy, tag);
            break;
        }
        case 'b': {
            // lo_message_add_blob copies the data into the message, so the temporary blob is freed
            // here whether or not adding it worked.
            lo_blob blob = lo_blob_new(oscArgBlobSize(value), oscArgBlobData(value));
            status = blob != nullptr ? lo_message_add_blob(copy, blob) : -1;
            if (blob != nullptr)
                lo_blob_free(blob);
            break;
        }
        case 'T':
            status = lo_message_add_true(copy);
            break;
        case 'F':
            status = lo_message_add_false(copy);
            break;
        case 'N':
            status = lo_message_add_nil(copy);
            break;
        case 'I':
            status = lo_message_add_infinitum(copy);
            break;
        default:
            status = -1;
        }
        // One failed argument discards the whole copy. A command is therefore never queued with
        // fewer arguments than were sent.
        if (status != 0) {
            lo_message_free(copy);
            return nullptr;
        }
    }
    return copy;
}

} // namespace

// A command waiting for the message thread: its table entry, or for a zone
// command the zone's index and the command below it; and its own copy of the
// arguments.
struct MainApplicationOSCController::Command {
    Command(const Entry* e, int index, std::string sub, lo_message copy)
        : entry(e), zoneIndex(index), zoneCommand(std::move(sub)), message(copy) {}
    // The command owns its message. Copying is deleted below because two owners would free the
    // same message twice.
    ~Command() { lo_message_free(message); }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // The returned pointers lead into the message, so they are valid only as long as this command
    // exists.
    Arguments arguments() const {
        const int count = lo_message_get_argc(message);
        const char* types = lo_message_get_types(message);
        return {types != nullptr ? types : "", count,
                count > 0 ? lo_message_get_argv(message) : nullptr};
    }

    // Null marks a zone command, and handleAsyncUpdate chooses by this. Otherwise it points into
    // the static command table, which outlives any queued command.
    const Entry* entry;
    // Stays -1 for a table command, and is 0 or more for a zone command.
    int zoneIndex;
    // Keeps its leading slash, as in "/set-midi-out", and is empty for a table command.
    std::string zoneCommand;
    lo_message message;
};

MainApplicationOSCController::MainApplicationOSCController(MainApplicationController& controller,
                                                           OscUdpReceiver& receiver)
    : controller_(controller), receiver_(receiver) {
    setDispatcher(&receiver_);
    subscribe(kSubscription);
}

MainApplicationOSCController::~MainApplicationOSCController() {
    // Destruction belongs on the message thread, where the commands run, so it cannot overlap with
    // a command in progress. Commands still queued are not run; their messages are freed along
    // with them.
    SONATILES_ASSERT_MESSAGE_THREAD();
    cancelPendingUpdate();
    unsubscribeAll();
}

// ---------------------------------------------------------------------------
// The command table. Every entry runs on the message thread with its first
// argument already checked.

const std::vector<MainApplicationOSCController::Entry>&
MainApplicationOSCController::commandTable() {
    using Self = MainApplicationOSCController;
    // Built on the first call and shared by all instances, which is why the functions receive the
    // controller as a parameter instead of capturing it. A path may occur more than once if the
    // argument type or the text prefix tells the entries apart.
    static const std::vector<Entry> table = {
        {"/control/preset-load", 's', nullptr,
         [](Self& self, const Arguments& a) {
             // Result codes follow one pattern throughout the table: 0 for done, 1 for failed or
             // refused.
             self.sendResult(self.controller_.loadPresetPath(oscArgString(a.values[0])) ? 0 : 1);
         }},
        {"/control/preset-save", 's', nullptr,
         [](Self& self, const Arguments& a) {
             self.sendResult(self.controller_.savePresetPath(oscArgString(a.values[0])) ? 0 : 1);
         }},
        {"/control/preset-clear", '\0', nullptr,
         [](Self& self, const Arguments&) {
             self.controller_.clearZones();
             self.sendResult(0);
         }},
        {"/control/sn-list-devices", '\0', nullptr,
         [](Self& self, const Arguments&) {
             const std::vector<std::string> devices = self.controller_.listSensorDevices();
             lo_message reply = lo_message_new();
             if (reply == nullptr)
                 return;
             // The count goes first so that a receiver knows how many names follow: two devices
             // give the types "iss".
             lo_message_add_int32(reply, static_cast<std::int32_t>(devices.size()));
             for (const std::string& device : devices)
                 lo_message_add_string(reply, device.c_str());
             self.sendMessage(kSensorListPath, reply);
         }},
        {"/control/sn-start", 's', nullptr,
         [](Self& self, const Arguments& a) {
             self.sendResult(self.controller_.startSensorDevice(oscArgString(a.values[0])) ? 0 : 1);
         }},
        {"/control/sn-stop", '\0', nullptr,
         [](Self& self, const Arguments&) {
             // Stopping while no device is open is answered with 1, and the controller is not
             // called.
             if (!self.controller_.sensorDevice().isOpen()) {
                 self.sendResult(1);
                 return;
             }
             self.controller_.closeSensorDevice();
             self.sendResult(0);
         }},
        {"/control/sn-set-lowest-midi-note", 'i', nullptr,
         [](Self& self, const Arguments& a) {
             const int note = oscArgInt32(a.values[0]);
             // Accepts only multiples of 12 from 12 to 120: 48 passes, 50 leaves a remainder of 2
             // and is refused, and 132 is above the limit. The lower bound is needed as well,
             // because 0 and -12 also divide evenly.
             if (note % 12 != 0 || note < 12 || note > 126) {
                 self.sendResult(1);
                 return;
             }
             self.controller_.setSensorLowestMidiNote(note);
             self.sendResult(0);
         }},
        {"/control/sn-autodetect", '\0', nullptr,
         [](Self& self, const Arguments&) {
             self.controller_.startOctaveAutodetect();
             self.sendResult(0);
         }},
        {"/control/sn-autodetect-stop", '\0', nullptr,
         [](Self& self, const Arguments&) {
             self.controller_.stopOctaveAutodetect();
             self.sendResult(0);
         }},
        {"/control/list-midi-in", '\0', nullptr,
         [](Self& self, const Arguments&) {
             self.sendDeviceList(kMidiInListPath, self.controller_.listMidiInputDevices());
         }},
        {"/control/list-midi-out", '\0', nullptr,
         [](Self& self, const Arguments&) {
             self.sendDeviceList(kMidiOutListPath, self.controller_.listMidiOutputDevices());
         }},
        {"/control/set-midi-in-keyboard", 'i', nullptr,
         [](Self& self, const Arguments& a) {
             const int id = oscArgInt32(a.values[0]);
             // Choosing a device by number ends standalone mode first; the text entry below is the
             // way into it.
             if (self.controller_.standaloneMode())
                 self.controller_.leaveStandaloneMode();
             // A negative id such as -1 means no keyboard input. The 0 sent afterwards says that
             // the command ran; nothing is read back from the selection.
             if (id < 0)
                 self.controller_.clearPrimaryMidiInput();
             else
                 self.controller_.selectMidiInput(id, true);
             self.sendResult(0);
         }},
        {"/control/set-midi-in-keyboard", 's', "stand",
         [](Self& self, const Arguments&) {
             self.controller_.clearPrimaryMidiInput();
             self.controller_.enterStandaloneMode();
             self.sendResult(0);
         }},
        {"/control/set-midi-in-aux", 'i', nullptr,
         [](Self& self, const Arguments& a) {
             const int id = oscArgInt32(a.values[0]);
             // Clearing first makes the given id replace the earlier auxiliary inputs instead of
             // joining them. A negative id therefore just leaves them cleared.
             self.controller_.clearAuxiliaryMidiInputs();
             if (id >= 0)
                 self.controller_.selectMidiInput(id, false);
             self.sendResult(0);
         }},
        {"/control/add-segment", '\0', nullptr,
         [](Self& self, const Arguments&) {
             // Refused at the zone limit.
             const bool added = self.controller_.zones().add() == ZoneService::Result::Done;
             self.sendResult(added ? 0 : 1);
         }},
        {"/control/delete-segment", 'i', nullptr,
         [](Self& self, const Arguments& a) {
             // The index is passed on as received. The range check is left to removeAt, and any
             // outcome other than Done is answered with 1.
             const int index = oscArgInt32(a.values[0]);
             const bool removed =
                 self.controller_.zones().removeAt(index) == ZoneService::Result::Done;
             self.sendResult(removed ? 0 : 1);
         }},
        {"/control/status", '\0', nullptr,
         [](Self& self, const Arguments&) {
             lo_message reply = lo_message_new();
             if (reply == nullptr)
                 return;
             // Names and 64-bit values alternate with no count in front, so a receiver reads pairs
             // until the arguments end.
             for (const auto& [name, value] : self.controller_.statusReport()) {
                 lo_message_add_string(reply, name.c_str());
                 lo_message_add_int64(reply, value);
             }
             self.sendMessage(kStatusPath, reply);
         }},
        {"/control/app-status", '\0', nullptr,
         [](Self& self, const Arguments&) {
             lo_message reply = lo_message_new();
             if (reply == nullptr)
                 return;
             const MainApplicationController& c = self.controller_;
             const std::pair<const char*, int> values[] = {
                 {"deviceListGeneration", c.deviceListGeneration()},
                 {"experimentalMappings", c.experimentalMappingsEnabled() ? 1 : 0},
                 {"logging", c.loggingActive() ? 1 : 0}};
             for (const auto& [name, value] : values) {
                 lo_message_add_string(reply, name);
                 // Widened to 64 bits so that the reply has the same form as the one for
                 // "/control/status": three pairs give "shshsh".
                 lo_message_add_int64(reply, value);
             }
             self.sendMessage(kAppStatusPath, reply);
         }},
        {"/control/log-start", '\0', nullptr,
         [](Self& self, const Arguments&) {
             self.sendResult(self.controller_.startLogging() ? 0 : 1);
         }},
        {"/control/log-stop", '\0', nullptr,
         [](Self& self, const Arguments&) {
             if (!self.controller_.loggingActive()) {
                 self.sendResult(1);
                 return;
             }
             self.controller_.stopLogging();
             self.sendResult(0);
         }},
        {"/control/log-status", '\0', nullptr,
         [](Self& self, const Arguments&) {
             lo_message reply = lo_message_new();
             if (reply == nullptr)
                 return;
             lo_message_add_int32(reply, self.controller_.loggingActive() ? 1 : 0);
             lo_message_add_string(reply, self.controller_.loggingErrorMessage().c_str());
             self.sendMessage(kLogStatusPath, reply);
         }},
    };
    return table;
}

// Returns the first entry whose path, argument type and text prefix all fit, or null. For
// "/control/set-midi-in-keyboard", an int finds the entry that selects a device, the text
// "standalone" finds the "stand" entry, and the text "off" finds none.
const MainApplicationOSCController::Entry*
MainApplicationOSCController::findEntry(const std::string& path, const char* types, int numValues,
                                        lo_arg** values) {
    for (const Entry& entry : commandTable()) {
        if (path != entry.path)
            continue;
        // An entry without an argument type matches whatever was sent along; extra arguments are
        // ignored.
        if (entry.argument == '\0')
            return &entry;
        if (!firstIs(types, numValues, entry.argument))
            continue;
        // Must follow the type check, because only an 's' argument may be read as a string.
        if (entry.textPrefix != nullptr && std::strncmp(oscArgString(values[0]), entry.textPrefix,
                                                        std::strlen(entry.textPrefix)) != 0)
            continue;
        return &entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Receiving and queueing

bool MainApplicationOSCController::handleMessage(const char* path, const char* types, int numValues,
                                                 lo_arg** values, void*) {
    // Returns true once the command is queued, which says nothing about its outcome. False means
    // it was not taken: unknown path, wrong argument type, failed copy or full queue.
    if (path == nullptr || std::strncmp(path, kControl, kControlLength) != 0)
        return false;
    // From here on types can be read without a null check, and numValues is above 0 only if values
    // exists.
    if (types == nullptr)
        types = "";
    if (numValues < 0 || values == nullptr)
        numValues = 0;
    const std::string command(path);

    const Entry* entry = nullptr;
    int zoneIndex = -1;
    std::string zoneCommand;
    // The bare path "/control/segment" is not longer than the prefix, so it goes to the table
    // search, which has no such entry.
    if (command.size() > kSegmentLength && command.compare(0, kSegmentLength, kSegment) == 0) {
        // "/control/segment" N "/" command: N is the zone's index; text that
        // does not start with a number reads as 0.
        const std::string rest = command.substr(kSegmentLength);
        // For "/control/segment3/set-midi-out" rest is "3/set-midi-out" and the slash is at 1,
        // giving index 3 and the command "/set-midi-out". A path ending in the slash, such as
        // "/control/segment3/", names no command and is refused.
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos || slash == rest.size() - 1)
            return false;
        const long parsed = std::strtol(rest.substr(0, slash).c_str(), nullptr, 10);
        if (parsed < 0)
            return false;
        // An index beyond any zone list addresses no zone.
        zoneIndex = parsed > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                             : static_cast<int>(parsed);
        zoneCommand = rest.substr(slash);
        // Checked here because runZoneCommand reads the first argument of this command without
        // looking at its type. Other zone commands are passed on together with their type tags.
        if (zoneCommand == kSetMidiOut && !firstIs(types, numValues, 'i'))
            return false;
    } else {
        entry = findEntry(command, types, numValues, values);
        if (entry == nullptr)
            return false;
    }

    // The received values are valid only during this call, while the command runs later, so it
    // needs its own copy.
    lo_message copy = copyArguments(types, numValues, values);
    if (copy == nullptr)
        return false;
    return post(std::make_unique<Command>(entry, zoneIndex, std::move(zoneCommand), copy));
}

bool MainApplicationOSCController::post(std::unique_ptr<Command> command) {
    {
        const std::lock_guard<std::mutex> lock(queueLock_);
        // When the limit is reached, the newest command is the one dropped. It is destroyed on
        // return, which also frees its message.
        if (queue_.size() >= kMaxPendingCommands) {
            if (!floodReported_) {
                // Keeps a flood to one log line. The flag is cleared only when handleAsyncUpdate
                // finds the queue empty, so a queue hovering around the limit does not log again
                // and again.
                floodReported_ = true;
                LogSink::errorf("OSC control: %zu commands are waiting; further commands are "
                                "dropped until they have run",
                                queue_.size());
            }
            return false;
        }
        queue_.push_back(std::move(command));
    }
    // Comes after the push, so that the update it asks for finds the command in the queue.
    triggerAsyncUpdate();
    return true;
}

// Takes queueLock_ itself, so it must not be called with the lock held: std::mutex is not
// recursive.
std::size_t MainApplicationOSCController::pendingCommands() const {
    const std::lock_guard<std::mutex> lock(queueLock_);
    return queue_.size();
}

void MainApplicationOSCController::handleAsyncUpdate() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // A few at a time: the windows, timers and other posted work get their
    // turn between the batches of a long queue.
    for (int run = 0; run < kCommandsPerTurn; ++run) {
        std::unique_ptr<Command> command;
        {
            // The lock covers only the removal. The command runs without it, so new messages can
            // be queued in the meantime, however long the command takes.
            const std::lock_guard<std::mutex> lock(queueLock_);
            if (queue_.empty()) {
                floodReported_ = false;
                return;
            }
            command = std::move(queue_.front());
            queue_.pop_front();
        }
        // These pointers lead into the command's message, so command has to stay alive until the
        // run below is over.
        const Arguments arguments = command->arguments();
        if (command->entry != nullptr)
            command->entry->run(*this, arguments);
        else
            runZoneCommand(command->zoneIndex, command->zoneCommand, arguments);
    }
    // Without this, the rest of a long queue would wait until another message arrived.
    if (pendingCommands() > 0)
        triggerAsyncUpdate();
}

// ---------------------------------------------------------------------------
// Zone commands

void MainApplicationOSCController::runZoneCommand(int index, const std::string& command,
                                                  const Arguments& a) {
    if (command == kSetMidiOut) {
        const int device = oscArgInt32(a.values[0]);
        // The index is resolved when the command runs, not when it arrives. If a
        // "/control/delete-segment" was queued just before, the index refers to the zone list
        // after that deletion. A negative number means that there is no zone at the index.
        const int zoneNumber = controller_.zoneNumberAt(index);
        if (zoneNumber < 0) {
            sendResult(1);
            return;
        }
        // As with the inputs, a negative device number removes the assignment instead of making
        // one.
        if (device < 0)
            controller_.clearZoneMidiOutput(zoneNumber);
        else
            controller_.selectZoneMidiOutput(zoneNumber, device);
        sendResult(0);
        return;
    }

    // The unique_ptr takes over the returned message and deletes it after sending. Null means that
    // there is nothing to answer.
    std::unique_ptr<OscMessage> reply(
        controller_.zoneControlMessage(index, command.c_str(), a.types, a.numValues, a.values));
    if (reply == nullptr)
        return;
    // The zone's reply path is relative. A plain "/result" becomes the common result path; for
    // index 3 another path such as "/x" becomes kSegmentReplyPrefix followed by "3/x", so the
    // receiver can tell which zone answered.
    if (reply->path() == "/result")
        reply->setPath(kResultPath);
    else
        reply->setPath(kSegmentReplyPrefix + std::to_string(index) + reply->path());
    controller_.oscSender().send(*reply);
}

// ---------------------------------------------------------------------------
// Replies

void MainApplicationOSCController::sendResult(int code) {
    // The reply carries only the code and does not name the command it answers.
    controller_.oscSender().send(kResultPath, "i", code);
}

// Callers build the message, hand it over here and do not use it afterwards.
void MainApplicationOSCController::sendMessage(const char* path, lo_message message) {
    const OscMessage reply(path, message);
    controller_.oscSender().send(reply);
}

void MainApplicationOSCController::sendDeviceList(
    const char* path, const std::vector<std::pair<int, std::string>>& devices) {
    lo_message reply = lo_message_new();
    if (reply == nullptr)
        return;
    // The count is followed by one id and name pair per device: two devices give the types
    // "iisis". An empty list is still answered, with a single 0.
    lo_message_add_int32(reply, static_cast<std::int32_t>(devices.size()));
    for (const auto& [id, name] : devices) {
        lo_message_add_int32(reply, id);
        lo_message_add_string(reply, name.c_str());
    }
    sendMessage(path, reply);
}
