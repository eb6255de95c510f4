/*
 * Converts between note numbers and text without keeping any state. One direction splits the
 * number by 12 into a pitch class and an octave; the other peels a letter prefix off the text,
 * reads the octave behind it and recombines the two. Whatever name() writes for 0-127, fromName()
 * reads back as the same number.
 */
#include "app/MidiNoteNames.h"

#include <cctype>

std::string MidiNoteNames::name(int note) {
    static const char* const kNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                           "F#", "G",  "G#", "A",  "A#", "B"};
    // Checked before the table lookup, since a negative note would give a negative remainder and
    // index outside kNames.
    if (note < 0 || note > 127)
        return {};
    // For 61, 61 % 12 = 1 picks "C#" and 61 / 12 - 1 = 4 gives the octave.
    return std::string(kNames[note % 12]) + std::to_string(note / 12 - 1);
}

int MidiNoteNames::fromName(const std::string& name) {
    if (name.size() < 2)
        return -1;

    struct Prefix {
        const char* text;
        int pitchClass;
    };
    static const Prefix kTwoCharacter[] = {
        {"C#", 1}, {"c#", 1}, {"Db", 1},  {"db", 1},  {"D#", 3},  {"d#", 3}, {"Eb", 3},
        {"eb", 3}, {"F#", 6}, {"f#", 6},  {"Gb", 6},  {"gb", 6},  {"G#", 8}, {"g#", 8},
        {"Ab", 8}, {"ab", 8}, {"A#", 10}, {"a#", 10}, {"Bb", 10}, {"bb", 10}};
    static const Prefix kOneCharacter[] = {{"C", 0}, {"c", 0}, {"D", 2},  {"d", 2}, {"E", 4},
                                           {"e", 4}, {"F", 5}, {"f", 5},  {"G", 7}, {"g", 7},
                                           {"A", 9}, {"a", 9}, {"B", 11}, {"b", 11}};

    int pitchClass = -1;
    std::size_t position = 0;
    // The longer prefixes must be tried first: otherwise "C#4" would match "C", find no digit at
    // '#' and come out as 12 instead of 61.
    for (const Prefix& p : kTwoCharacter)
        if (name.compare(0, 2, p.text) == 0) {
            pitchClass = p.pitchClass;
            position = 2;
            break;
        }
    if (pitchClass < 0)
        for (const Prefix& p : kOneCharacter)
            if (name[0] == p.text[0]) {
                pitchClass = p.pitchClass;
                position = 1;
                break;
            }
    if (pitchClass < 0)
        return -1;

    // Optional white space and sign, then digits up to the first non-digit.
    while (position < name.size() && std::isspace(static_cast<unsigned char>(name[position])))
        ++position;
    bool negative = false;
    if (position < name.size() && (name[position] == '-' || name[position] == '+')) {
        negative = name[position] == '-';
        ++position;
    }
    long long octave = 0;
    while (position < name.size() && std::isdigit(static_cast<unsigned char>(name[position]))) {
        octave = octave * 10 + (name[position] - '0');
        // Tested after each digit, so a long run of digits returns before octave can overflow.
        if (octave > 1000) // far outside the note range already
            return -1;
        ++position;
    }
    if (negative)
        octave = -octave;

    // Adding 12 makes octave -1 start at 0: "G9" gives 108 + 7 + 12 = 127, while "G#9" gives 128
    // and is refused.
    const long long note = 12 * octave + pitchClass + 12;
    return note >= 0 && note <= 127 ? static_cast<int>(note) : -1;
}
