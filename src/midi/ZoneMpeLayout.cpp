/*
 * Works out which channels an MPE zone occupies and sends the registered parameter messages that
 * set the zone up on a receiver. announce sends the configuration first and then the pitch bend
 * ranges, and both end in sendRegisteredParameter, which emits the control changes through the
 * router. The order of messages matters throughout, since a data entry applies to the parameter
 * selected last on its channel.
 */
#include "midi/ZoneMpeLayout.h"

#include "midi/MidiOutputRouter.h"

#include <algorithm>
#include <cmath>

// A count of 0 becomes 1 here; ending a zone is done through the separate count given to
// sendConfiguration.
ZoneMpeLayout::ZoneMpeLayout(bool upper, int members)
    : upper_(upper), members_(std::clamp(members, 1, kMaxMembers)) {}

bool ZoneMpeLayout::overlaps(const ZoneMpeLayout& other) const {
    const auto span = [](const ZoneMpeLayout& layout, int& low, int& high) {
        low = layout.upper_ ? layout.lowestMember() : 0;
        high = layout.upper_ ? 15 : layout.members_;
    };
    int low = 0;
    int high = 0;
    int otherLow = 0;
    int otherHigh = 0;
    span(*this, low, high);
    span(other, otherLow, otherHigh);
    // Both ends are inclusive. A lower zone with 10 members spans 0-10 and an upper one with 5
    // spans 10-15, so they overlap on channel 10.
    return low <= otherHigh && otherLow <= high;
}

void ZoneMpeLayout::sendRegisteredParameter(MidiOutputRouter& router, int port, int channel,
                                            int parameter, int msb, int lsb) {
    router.sendControlChange(port, channel, 101, (parameter >> 7) & 0x7F);
    router.sendControlChange(port, channel, 100, parameter & 0x7F);
    router.sendControlChange(port, channel, 6, msb);
    if (lsb >= 0)
        router.sendControlChange(port, channel, 38, lsb);
    // Selecting 127/127, the null parameter, keeps a later data entry on this channel from
    // changing the parameter just set.
    router.sendControlChange(port, channel, 101, 127);
    router.sendControlChange(port, channel, 100, 127);
}

void ZoneMpeLayout::sendPitchBendSensitivity(MidiOutputRouter& router, int port, int channel,
                                             float semitones) {
    const int whole = static_cast<int>(std::floor(semitones));
    // A small allowance keeps ranges such as 2.3, which a float holds as
    // 2.2999999, from losing a hundredth.
    const int cents = std::clamp(static_cast<int>((semitones - whole) * 100.0f + 0.001f), 0, 99);
    sendRegisteredParameter(router, port, channel, kPitchBendSensitivityRpn, whole, cents);
}

void ZoneMpeLayout::sendConfiguration(MidiOutputRouter& router, int port, int members) const {
    // The lower bound is 0, unlike the constructor's 1, so that the message which ends the zone
    // can be sent.
    sendRegisteredParameter(router, port, managerChannel(), kConfigurationRpn,
                            std::clamp(members, 0, kMaxMembers), -1);
}

void ZoneMpeLayout::sendPitchBendRanges(MidiOutputRouter& router, int port,
                                        float memberRange) const {
    sendPitchBendSensitivity(router, port, managerChannel(), kManagerPitchBendRange);
    for (int channel = lowestMember(); channel < lowestMember() + members_; ++channel)
        sendPitchBendSensitivity(router, port, channel, memberRange);
}

void ZoneMpeLayout::announce(MidiOutputRouter& router, int port, float memberRange) const {
    // A receiver resets the zone's ranges to its defaults on the
    // configuration message, so the ranges follow it.
    sendConfiguration(router, port, members_);
    sendPitchBendRanges(router, port, memberRange);
}
