/*
 * Turns each message on a registered path into a share of one MIDI value per channel.
 * handleMessage scales the argument to its control's input range, subtracts the control's centre
 * and swaps the result for that control's previous share in the sum of the key's channel.
 * computeValue maps the sum onto the output range, and sendValue passes the result to sendOutput
 * when it differs from the last one. Without a router, messages are refused and nothing is sent.
 * Set the output range before values arrive, because setting it clears every share.
 */
#include "mappings/OscMidiConverter.h"

#include "keyboard/MidiSender.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingZone.h"
#include "osc/OscArgumentReaders.h"

#include <algorithm>
#include <cmath>
#include <vector>

OscMidiConverter::OscMidiConverter(PianoKeyboard& keyboard, MappingZone& zone, int controller)
    : keyboard_(keyboard), zone_(zone), controller_(controller) {
    // computeValue never returns -1, so the first value of each channel is always sent.
    lastSent_.fill(-1);
    setDispatcher(&keyboard_);
}

OscMidiConverter::~OscMidiConverter() {
    unsubscribeAll();
    // Deliveries hold the hub's listener lock for their whole walk, and the
    // removals above are applied at the start of the next delivery. An empty
    // delivery therefore waits for any walk in progress on another thread and
    // then takes this handler out of the table before its memory goes.
    keyboard_.dispatchMessage("", "", 0, nullptr);
    setDispatcher(nullptr);
}

void OscMidiConverter::setOutputRange(int defaultValue, int minimum, int maximum, int centre,
                                      bool use14Bit) {
    const juce::ScopedLock sl(lock_);
    // The entries are zeroed in place, not erased, so each control keeps its sixteen. Nothing is
    // sent here.
    for (auto& entry : contributions_)
        entry.second = Contribution{};
    channelSums_.fill(0.0f);

    const int neutral = controller_ == kPitchWheel ? 8192 : 0;
    outputDefault_ = defaultValue < 0 ? neutral : defaultValue;
    outputCentre_ = centre < 0 ? neutral : centre;

    // The low half of a 14-bit control change goes out on controller + 32, so 95 is the last index
    // with a partner (127).
    if (controller_ >= 96)
        use14Bit_ = controller_ == kPitchWheel;
    else
        use14Bit_ = use14Bit;

    // Casting to unsigned makes a negative limit huge, so it fails the test: a minimum and maximum
    // of -1 give 0-127 in 7-bit mode.
    const unsigned int limit = use14Bit_ ? 16383u : 127u;
    outputMaximum_ =
        static_cast<unsigned int>(maximum) <= limit ? maximum : static_cast<int>(limit);
    outputMinimum_ = static_cast<unsigned int>(minimum) <= limit ? minimum : 0;
}

void OscMidiConverter::setIncomingController(int index) {
    const juce::ScopedLock sl(lock_);
    if (index >= 0 && index <= kPolyAftertouch) {
        incomingController_ = index;
        // Subtracted from the stored value later, so that a pitch wheel at rest (8192) adds
        // nothing.
        incomingCentre_ = index == kPitchWheel ? 8192 : 0;
    } else {
        incomingController_ = -1;
        incomingCentre_ = 0;
    }
}

int OscMidiConverter::incomingController() const {
    const juce::ScopedLock sl(lock_);
    return incomingController_;
}

void OscMidiConverter::addControl(const std::string& path, float inputMinimum, float inputMaximum,
                                  float inputCentre, int outOfRangeBehaviour) {
    // Drops any earlier registration with its shares first; the new one gets a fresh id.
    removeControl(path);
    {
        const juce::ScopedLock sl(lock_);
        Control control;
        control.id = nextControlId_++;
        control.argumentIndex = 1;
        control.inputMinimum = inputMinimum;
        control.inputMaximum = inputMaximum;
        // Equal limits would divide by zero. For the pitch wheel, 0 and 0 mark input in semitones,
        // where 0.5 means no bend.
        if (inputMinimum == inputMaximum)
            control.normalisedCentre = 0.5f;
        else
            control.normalisedCentre = std::clamp(
                (inputCentre - inputMinimum) / (inputMaximum - inputMinimum), 0.0f, 1.0f);
        control.outOfRangeBehaviour = outOfRangeBehaviour;
        controls_[path] = control;
        // The key packs id and channel: id 2, channel 5 gives 37, and 37 % 16 gives the channel
        // back.
        for (int channel = 0; channel < 16; ++channel)
            contributions_.emplace(control.id * 16 + channel, Contribution{});
    }
    // Subscribing comes last, so the first message delivered already finds its control.
    subscribe(path);
}

void OscMidiConverter::removeControlLocked(const Control& control) {
    for (int channel = 0; channel < 16; ++channel) {
        const auto found = contributions_.find(control.id * 16 + channel);
        if (found == contributions_.end())
            continue;
        // Copied because the erase destroys the entry, while its value is still needed for the
        // sum.
        const Contribution contribution = found->second;
        contributions_.erase(found);
        if (!contribution.present)
            continue;
        // Other controls' shares stay in the sum, so the channel moves to what they alone produce.
        channelSums_[static_cast<std::size_t>(channel)] -= contribution.value;
        sendValue(channel, -1, true);
    }
}

void OscMidiConverter::removeControl(const std::string& path) {
    bool wasRegistered = false;
    {
        const juce::ScopedLock sl(lock_);
        const auto found = controls_.find(path);
        if (found != controls_.end()) {
            removeControlLocked(found->second);
            controls_.erase(found);
            wasRegistered = true;
        }
    }
    if (wasRegistered)
        unsubscribe(path);
}

bool OscMidiConverter::hasControl(const std::string& path) const {
    const juce::ScopedLock sl(lock_);
    return controls_.count(path) > 0;
}

void OscMidiConverter::resetChannel(int channel) {
    if (channel < 0 || channel > 15)
        return;
    const juce::ScopedLock sl(lock_);
    const auto index = static_cast<std::size_t>(channel);
    for (auto& entry : contributions_)
        if (entry.first % 16 == channel)
            entry.second = Contribution{};
    channelSums_[index] = 0.0f;
    // The default sent below is not recorded here, so the next sendValue goes out even if it
    // equals that default.
    lastSent_[index] = -1;

    if (router_.load() == nullptr)
        return;
    int value = outputDefault_;
    if (incomingController_ >= 0 && zone_.addsKeyboardValuesToNotes())
        value += zone_.controllerValue(incomingController_) - incomingCentre_;
    // The default is given in the same units as the output range, which a
    // 14-bit control change scales by 128 on the way out.
    if (use14Bit_ && controller_ != kPitchWheel)
        value *= 128;
    // With no note given, polyphonic aftertouch sends nothing on a reset.
    sendOutput(channel, -1, value);
}

// Scales the channel's sum by the output span and adds the centre and minimum. For a pitch wheel
// with range 0-16383 and centre 8192, a sum of 0.25 gives 12287.75, rounded to 12288.
int OscMidiConverter::computeValue(int channel) const {
    double x = static_cast<double>(outputMaximum_ - outputMinimum_) *
                   static_cast<double>(channelSums_[static_cast<std::size_t>(channel)]) +
               outputCentre_ + outputMinimum_;
    if (incomingController_ >= 0 && zone_.addsKeyboardValuesToNotes())
        x += zone_.controllerValue(incomingController_) - incomingCentre_;
    if (use14Bit_ && controller_ != kPitchWheel)
        x *= 128.0;
    const double limit = use14Bit_ ? 16383.0 : 127.0;
    const double rounded = std::floor(x + 0.5);
    // Written as a negation so that NaN, which fails every comparison, gives 0 just as negative
    // values do.
    if (!(rounded >= 0.0))
        return 0;
    return static_cast<int>(std::min(rounded, limit));
}

int OscMidiConverter::currentValue(int channel) const {
    if (channel < 0 || channel > 15)
        return -1;
    const juce::ScopedLock sl(lock_);
    return computeValue(channel);
}

void OscMidiConverter::sendValue(int channel, int note, bool force) {
    if (router_.load() == nullptr || channel < 0 || channel > 15)
        return;
    // Some callers already hold this lock; a JUCE CriticalSection can be entered again by the same
    // thread.
    const juce::ScopedLock sl(lock_);
    const int value = computeValue(channel);
    int& last = lastSent_[static_cast<std::size_t>(channel)];
    if (value == last && !force)
        return;
    last = value;
    sendOutput(channel, note, value);
}

void OscMidiConverter::sendOutput(int channel, int note, int value) {
    // Loaded once, so the null check and the calls below use the same pointer even if another
    // thread stores a new one meanwhile.
    MidiSender* const router = router_.load();
    if (router == nullptr)
        return;
    const int zone = zone_.outputPort();
    if (controller_ == kPitchWheel) {
        router->sendPitchWheel(zone, channel, value);
    } else if (controller_ == kChannelPressure) {
        router->sendChannelPressure(zone, channel, value);
    } else if (controller_ == kPolyAftertouch) {
        if (note >= 0)
            router->sendAftertouch(zone, channel, note + zone_.outputTransposition(), value);
    } else if (controller_ >= 0 && controller_ < 128) {
        // The upper seven bits go first, then the lower seven: 8256 is sent as 64 and 64.
        if (use14Bit_) {
            router->sendControlChange(zone, channel, controller_, value >> 7);
            router->sendControlChange(zone, channel, controller_ + 32, value & 0x7F);
        } else {
            router->sendControlChange(zone, channel, controller_, value);
        }
    }
}

// Returns true only when the value was stored as a share. Every refusal leaves the sums and the
// previous share untouched.
bool OscMidiConverter::handleMessage(const char* path, const char* types, int numValues,
                                     lo_arg** values, void* userData) {
    juce::ignoreUnused(userData);
    if (router_.load() == nullptr || controller_ < 0 || numValues < 1 || types == nullptr ||
        types[0] != 'i')
        return false;

    const int note = oscArgInt32(values[0]);
    PianoKey* const key = keyboard_.key(note);
    if (key == nullptr)
        return false;
    const int channel = key->midiChannel();
    if (channel < 0 || channel > 15)
        return false;

    // Held until the value is sent, so the share, the sum and the output change as one step.
    const juce::ScopedLock sl(lock_);
    const auto found = controls_.find(path);
    if (found == controls_.end())
        return false;
    const Control& control = found->second;

    const int argument = control.argumentIndex;
    if (argument >= numValues || types[argument] == '\0')
        return false;
    float value;
    if (types[argument] == 'f')
        value = oscArgFloat32(values[argument]);
    else if (types[argument] == 'i')
        value = static_cast<float>(oscArgInt32(values[argument]));
    else
        return false;

    float d;
    if (controller_ == kPitchWheel && control.inputMinimum == 0.0f &&
        control.inputMaximum == 0.0f) {
        // The value is in semitones: -range ... +range maps onto 0 ... 1.
        const float range = zone_.pitchWheelRange();
        // With a range of 2, a value of 1 semitone gives (2 + 1) / 4 = 0.75, which is 0.25 above
        // the usual centre.
        d = range > 0.0f ? (range + value) / (2.0f * range) : 0.5f;
    } else {
        if (control.inputMaximum == control.inputMinimum)
            return false;
        d = (value - control.inputMinimum) / (control.inputMaximum - control.inputMinimum);
    }
    // A missing value (NaN) or an infinite one would poison the channel sum
    // for good.
    if (!std::isfinite(d))
        return false;

    // Clip pins the value to the nearer end and extrapolate lets it through unchanged; with any
    // other setting the message is dropped.
    if (d < 0.0f || d > 1.0f) {
        if (control.outOfRangeBehaviour == kOutOfRangeClip)
            d = std::clamp(d, 0.0f, 1.0f);
        else if (control.outOfRangeBehaviour != kOutOfRangeExtrapolate)
            return false;
    }

    const float contribution = d - control.normalisedCentre;
    const auto sumIndex = static_cast<std::size_t>(channel);
    Contribution& stored = contributions_[control.id * 16 + channel];
    // The old share comes out before the new one goes in, so repeated messages replace each other:
    // going from 0.1 to 0.25 raises the sum by 0.15.
    channelSums_[sumIndex] -= stored.value;
    stored.value = contribution;
    stored.present = true;
    channelSums_[sumIndex] += contribution;

    sendValue(channel, note, false);
    return true;
}
