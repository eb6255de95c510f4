#pragma once

#include <cstdarg>
#include <lo/lo.h>

// Builds a new liblo message from OSC type tags and the matching variadic
// arguments ("i" int, "f" double-promoted float, "d" double, "s" string, "b"
// lo_blob). Building stops at the first tag of any other kind, so the
// remaining arguments are never misread. Returns null if the library cannot
// allocate the message; the caller frees it with lo_message_free().
lo_message newOscMessage(const char* types, va_list args);

// The type tags of a built message, without the leading comma.
const char* oscMessageTypes(lo_message message);
