#pragma once

#include <lo/lo.h>

#include <string>

// An OSC argument as text, exactly as liblo's own argument printer writes it
// (integers in decimal, floats and doubles with six decimals, strings in
// double quotes, symbols after a single quote, small blobs byte by byte and
// larger ones by their size), but into a string, so that a printed message
// can be written as one line. Any thread.
class OscArgumentText {
public:
    // Appends the text of `value`, an argument of type `type` in host byte
    // order (as lo_message_get_argv gives them). Returns false, appending
    // nothing, for a type tag that has no text.
    static bool append(std::string& text, lo_type type, const lo_arg* value);
};
