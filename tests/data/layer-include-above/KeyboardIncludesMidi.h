// Compiled, as the keyboard layer is, against the keyboard layer's view of
// src/: its own header is found, the MIDI layer's above it is not.
#include "keyboard/KeyZone.h"
#include "midi/MidiBytes.h"
