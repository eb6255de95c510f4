/*
 * Answers the OSC commands sent to a zone. handle rejects non-finite numbers first, then tries
 * adding and listing mappings, commands for a single mapping, the table of settings and last the
 * commands with logic of their own. Replies follow one scheme: "/result" with 0 means accepted and
 * with 1 refused, while null means that the path is unknown or its arguments have the wrong types.
 * A command for one mapping is passed to its factory, whose reply comes back under that mapping's
 * path.
 */
#include "midi/ZoneOscCommands.h"

#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscMessage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

OscMessage* resultReply(int code) {
    return OscMessage::create("/result", "i", code);
}

// A text shorter than the prefix does not match, since compare stops at the end of the text and
// finds the lengths unequal.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The mode a "/set-midi-mode" name selects ("off", or a name starting with
// "pass", "mono", "poly" or "mpe"), -1 for any other.
int modeNamed(const std::string& name) {
    // "off" must match in full, the others only at the start: "polyphonic" selects the polyphonic
    // mode, but "offline" gives -1. Case matters.
    if (name == "off")
        return MidiKeyboardSegment::ModeOff;
    static constexpr std::pair<const char*, int> kPrefixes[] = {
        {"pass", MidiKeyboardSegment::ModePassThrough},
        {"mono", MidiKeyboardSegment::ModeMonophonic},
        {"poly", MidiKeyboardSegment::ModePolyphonic},
        {"mpe", MidiKeyboardSegment::ModeMpe},
    };
    for (const auto& [prefix, mode] : kPrefixes)
        if (startsWith(name, prefix))
            return mode;
    return -1;
}

} // namespace

// Tests only the leading arguments, so extra ones are allowed: types "is" pass for "i", but "i"
// fails for "is". Where one form extends another, the longer has to be tested separately.
bool ZoneOscCommands::hasTypes(const char* types, int numValues, const char* expected) {
    const int count = static_cast<int>(std::strlen(expected));
    return types != nullptr && numValues >= count && std::strncmp(types, expected, count) == 0;
}

// Finds the setting by its OSC path and writes the first argument to it. Needs a non-null types
// string, which handle sees to.
OscMessage* ZoneOscCommands::handleSettingCommand(const char* path, const char* types,
                                                  int numValues, lo_arg** values) const {
    for (const ZoneSetting& setting : ZoneSettings::table()) {
        if (setting.oscCommand == nullptr || std::strcmp(path, setting.oscCommand) != 0)
            continue;
        if (numValues < 1 || values == nullptr || values[0] == nullptr)
            return nullptr;
        double value = 0.0;
        // An integer suits any setting, a float only a floating one. A float for an integer
        // setting is not rounded but gets null.
        if (types[0] == 'i')
            value = static_cast<double>(oscArgInt32(values[0]));
        else if (types[0] == 'f' && setting.isFloating())
            value = static_cast<double>(oscArgFloat32(values[0]));
        else
            return nullptr;
        // Every outcome but Refused counts as success.
        const SettingRule::Outcome outcome = setting.write(zone_, value);
        return resultReply(outcome == SettingRule::Outcome::Refused ? 1 : 0);
    }
    return nullptr;
}

OscMessage* ZoneOscCommands::handleMappingCommand(const std::string& rest, const char* types,
                                                  int numValues, lo_arg** values,
                                                  lo_message message) const {
    // For "control2/delete" the slash is at 8, which gives the name "control2" and the command
    // "/delete", slash included. Without a slash, or with nothing after it, there is no command to
    // run.
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == rest.size() - 1)
        return nullptr;
    const std::string shortName = rest.substr(0, slash);
    const std::string command = rest.substr(slash);

    // Call with factoriesLock_ held; the pointer is good only as long as the factory stays listed.
    // The first factory with the name wins.
    const auto findTarget = [this, &shortName]() -> MappingFactory* {
        for (MappingFactory* factory : zone_.factories_)
            if (factory->getShortName() == shortName)
                return factory;
        return nullptr;
    };

    if (command == "/delete") {
        MappingFactory* target;
        {
            // Held for the search only. Removing a factory takes this lock itself and, after
            // giving it up, waits for deliveries in progress; holding it here as well would keep
            // it locked during that wait.
            const juce::ScopedLock sl(zone_.factoriesLock_);
            target = findTarget();
        }
        if (target == nullptr)
            return nullptr;
        zone_.removeMappingFactory(target);
        return resultReply(0);
    }

    // The lock stays held while the factory handles the command, so it
    // cannot be deleted meanwhile.
    const juce::ScopedLock sl(zone_.factoriesLock_);
    MappingFactory* const target = findTarget();
    if (target == nullptr)
        return nullptr;
    OscMessage* reply =
        target->handleControlMessage(command.c_str(), types, numValues, values, message);
    // A reply "/x" from the factory "control2" goes out as "/mapping/control2/x", so the receiver
    // can tell whose it is. A plain "/result" keeps its path.
    if (reply != nullptr && reply->path() != "/result")
        reply->setPath("/mapping/" + shortName + reply->path());
    return reply;
}

OscMessage* ZoneOscCommands::handle(const char* path, const char* types, int numValues,
                                    lo_arg** values, lo_message message) const {
    if (path == nullptr)
        return nullptr;
    // Lets the code below read types[0] and compare types without a null check; an empty string
    // matches no argument.
    if (types == nullptr)
        types = "";
    const std::string command(path);
    // A setting of the zone or of one of its factories given a number that is
    // not finite fails and changes nothing.
    if (!oscArgsAreFinite(types, numValues, values))
        return resultReply(1);

    if (command == "/add-mapping") {
        if (!hasTypes(types, numValues, "i"))
            return nullptr;
        MappingFactory* factory = zone_.createMappingFactory(oscArgInt32(values[0]));
        if (factory == nullptr)
            return resultReply(1);
        // With a name given, the factory keeps it as it is. Without one, the true flag asks for a
        // name made from its type and unique in the zone.
        if (hasTypes(types, numValues, "is")) {
            factory->setName(oscArgString(values[1]));
            zone_.addMappingFactory(factory, false);
        } else {
            zone_.addMappingFactory(factory, true);
        }
        return resultReply(0);
    }

    if (command == "/list-mappings") {
        lo_message reply = lo_message_new();
        if (reply == nullptr)
            return nullptr;
        // The count and the names come from one local copy of the list, so they agree even if the
        // list changes meanwhile.
        const std::vector<MappingFactory*> factories = zone_.mappingFactories();
        lo_message_add_int32(reply, static_cast<std::int32_t>(factories.size()));
        for (MappingFactory* factory : factories)
            lo_message_add_string(reply, factory->getShortName().c_str());
        return new OscMessage("/list-mappings/result", reply);
    }

    if (startsWith(command, "/mapping/"))
        return handleMappingCommand(command.substr(std::strlen("/mapping/")), types, numValues,
                                    values, message);

    // Null here also covers a known setting with unsuitable arguments; the command then runs on
    // through the comparisons below.
    if (OscMessage* reply = handleSettingCommand(path, types, numValues, values))
        return reply;

    if (command == "/set-range") {
        if (!hasTypes(types, numValues, "ii"))
            return nullptr;
        const int a = oscArgInt32(values[0]);
        const int b = oscArgInt32(values[1]);
        if (a < 0 || a > 127 || b < 0 || b > 127)
            return resultReply(1);
        // The two ends may come in either order: 72 and 48 set the range 48 to 72.
        zone_.setNoteRange(std::min(a, b), std::max(a, b));
        return resultReply(0);
    }

    if (command == "/set-transpose-octave-up") {
        // The result stops at four octaves: from 40 a step up gives 48, not 52. The step down has
        // the same limit at -48.
        zone_.setOutputTransposition(std::min(zone_.outputTransposition() + 12, 48));
        return resultReply(0);
    }

    if (command == "/set-transpose-octave-down") {
        zone_.setOutputTransposition(std::max(zone_.outputTransposition() - 12, -48));
        return resultReply(0);
    }

    if (command == "/set-controller-pass") {
        if (!hasTypes(types, numValues, "iiii"))
            return nullptr;
        // The four switches are channel pressure, pitch wheel, mod wheel and the remaining
        // controllers. Any non-zero number turns one on.
        zone_.setUsesKeyboardChannelPressure(oscArgInt32(values[0]) != 0);
        zone_.setUsesKeyboardPitchWheel(oscArgInt32(values[1]) != 0);
        zone_.setUsesKeyboardModWheel(oscArgInt32(values[2]) != 0);
        zone_.setUsesKeyboardMidiControllers(oscArgInt32(values[3]) != 0);
        return resultReply(0);
    }

    if (command == "/send-pitchwheel-range") {
        zone_.sendPitchWheelRange();
        return resultReply(0);
    }

    if (command == "/set-midi-mode") {
        if (!hasTypes(types, numValues, "s"))
            return nullptr;
        const int mode = modeNamed(oscArgString(values[0]));
        if (mode < 0)
            return resultReply(1);
        // A known mode name can still be refused by the zone, which answers 1 just as an unknown
        // name does.
        return resultReply(zone_.selectMode(mode) ? 0 : 1);
    }

    if (command == "/set-midi-channels") {
        if (!hasTypes(types, numValues, "ii"))
            return nullptr;
        const int a = oscArgInt32(values[0]);
        const int b = oscArgInt32(values[1]);
        if (a < 1 || a > 16 || b < 1 || b > 16)
            return resultReply(1);
        // Turns two channels of 1-16, in either order, into a lowest channel counted from 0 and a
        // count: 5 and 2 give lowest 1 and count 5 - 1 = 4, which is channels 2 to 5.
        const int lowest = std::min(a, b) - 1;
        return resultReply(zone_.setOutputChannels(lowest, std::max(a, b) - lowest) ? 0 : 1);
    }

    return nullptr;
}
