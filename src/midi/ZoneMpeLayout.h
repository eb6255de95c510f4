#pragma once

class MidiOutputRouter;

// The channels of an MPE zone and the messages that announce them to a
// synthesizer. A lower zone has manager channel 0 and members 1 .. members;
// an upper zone has manager channel 15 and members 14 down to 15 - members
// (channels 0-15 here, MIDI channels 1-16 on the wire).
//
// Plain value; the send functions run on whichever thread announces the
// zone (message or OSC thread) and allocate nothing.
class ZoneMpeLayout {
public:
    static constexpr int kMaxMembers = 15;
    // Registered parameter numbers: pitch bend sensitivity and the MPE
    // configuration message.
    static constexpr int kPitchBendSensitivityRpn = 0;
    static constexpr int kConfigurationRpn = 6;
    // The manager channel's pitch bend range.
    static constexpr float kManagerPitchBendRange = 2.0f;
    // What a member channel's pitch bend range is set to when a zone becomes
    // an MPE zone with the ordinary default range.
    static constexpr float kDefaultMemberPitchBendRange = 48.0f;

    ZoneMpeLayout(bool upper, int members);

    bool upper() const { return upper_; }
    // 1-15.
    int members() const { return members_; }
    int managerChannel() const { return upper_ ? 15 : 0; }
    // The member channels are lowestMember() .. lowestMember() + members - 1.
    int lowestMember() const { return upper_ ? 15 - members_ : 1; }
    // Whether two zones on one output would share a channel.
    bool overlaps(const ZoneMpeLayout& other) const;

    // The configuration message with `members` member channels (0 ends the
    // zone) on the manager channel.
    void sendConfiguration(MidiOutputRouter& router, int port, int members) const;
    // The configuration message, then the manager's pitch bend range and the
    // members' `memberRange`.
    void announce(MidiOutputRouter& router, int port, float memberRange) const;
    // The members' pitch bend range and the manager's.
    void sendPitchBendRanges(MidiOutputRouter& router, int port, float memberRange) const;

    // Selects a registered parameter on the channel, sets its data entry
    // (MSB, and LSB when given: -1 leaves it out) and deselects it again.
    static void sendRegisteredParameter(MidiOutputRouter& router, int port, int channel,
                                        int parameter, int msb, int lsb);
    // Pitch bend sensitivity: whole semitones in the MSB, hundredths in the
    // LSB (2.5 sends 2 and 50).
    static void sendPitchBendSensitivity(MidiOutputRouter& router, int port, int channel,
                                         float semitones);

private:
    bool upper_;
    int members_;
};
