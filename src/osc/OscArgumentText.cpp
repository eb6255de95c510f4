/*
 * Turns one OSC argument into text at the end of the caller's string. The type tag picks a format,
 * numbers are copied out of the message bytes, and a printf-style helper appends the result.
 * Strings and blob bytes are read in place, so the message must stay alive during the call.
 * Nothing is kept between calls.
 */
#include "osc/OscArgumentText.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Appends the printf-style text; an argument's text is short, and a longer
// one (a string argument) is formatted again at its full length.
void appendFormatted(std::string& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void appendFormatted(std::string& text, const char* format, ...) {
    char buffer[64];
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list copy;
    // The first vsnprintf uses up its argument list, so the second pass needs a copy taken
    // beforehand. Every way out must end both lists.
    va_copy(copy, arguments);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(copy);
        return;
    }
    // The length leaves out the terminating zero: 63 characters fit in the buffer, 64 do not. For
    // 64 the string grows by 65, so that vsnprintf has room for its zero, and is then cut back by
    // one.
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        text.append(buffer, static_cast<std::size_t>(length));
    } else {
        const std::size_t start = text.size();
        text.resize(start + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&text[start], static_cast<std::size_t>(length) + 1, format, copy);
        text.resize(start + static_cast<std::size_t>(length));
    }
    va_end(copy);
}

// A field of an argument, read byte by byte: liblo's arguments lie at 4-byte
// boundaries of the message, not at the 8-byte alignment of lo_arg itself.
template <typename T> T field(const lo_arg* value, std::size_t offset = 0) {
    T result;
    std::memcpy(&result, reinterpret_cast<const unsigned char*>(value) + offset, sizeof result);
    return result;
}

const char* characters(const lo_arg* value, std::size_t offset = 0) {
    return reinterpret_cast<const char*>(value) + offset;
}

// A blob of up to this many bytes is written byte by byte.
constexpr std::int32_t kLargestListedBlob = 12;

} // namespace

bool OscArgumentText::append(std::string& text, lo_type type, const lo_arg* value) {
    switch (type) {
    case LO_INT32:
        appendFormatted(text, "%d", field<std::int32_t>(value));
        return true;
    case LO_FLOAT:
        appendFormatted(text, "%f", static_cast<double>(field<float>(value)));
        return true;
    case LO_STRING:
        appendFormatted(text, "\"%s\"", characters(value));
        return true;
    case LO_BLOB: {
        const auto size = field<std::int32_t>(value);
        if (size > kLargestListedBlob) {
            appendFormatted(text, "[%d byte blob]", size);
            return true;
        }
        appendFormatted(text, "[%db ", size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(characters(value, sizeof size));
        for (std::int32_t i = 0; i < size; ++i) {
            // The # flag adds 0x to non-zero values only, and the width of 2 includes it: 0 gives
            // 00, 10 gives 0xa and 255 gives 0xff. A blob of the bytes 1 and 255 reads [2b 0x1
            // 0xff].
            appendFormatted(text, "%#02x", static_cast<unsigned int>(bytes[i]));
            if (i + 1 < size)
                text += ' ';
        }
        text += ']';
        return true;
    }
    case LO_INT64:
        appendFormatted(text, "%lld", static_cast<long long>(field<std::int64_t>(value)));
        return true;
    case LO_TIMETAG:
        // Two 32-bit halves, seconds then fraction, the second 4 bytes in. Halves of 0 and 1 give
        // 00000000.00000001.
        appendFormatted(text, "%08x.%08x", static_cast<unsigned int>(field<std::uint32_t>(value)),
                        static_cast<unsigned int>(field<std::uint32_t>(value, 4)));
        return true;
    case LO_DOUBLE:
        appendFormatted(text, "%f", field<double>(value));
        return true;
    case LO_SYMBOL:
        appendFormatted(text, "'%s", characters(value));
        return true;
    case LO_CHAR:
        appendFormatted(text, "'%c'", static_cast<char>(field<unsigned char>(value)));
        return true;
    case LO_MIDI:
        text += "MIDI [";
        for (int i = 0; i < 4; ++i) {
            appendFormatted(
                text, "0x%02x",
                static_cast<unsigned int>(field<std::uint8_t>(value, static_cast<std::size_t>(i))));
            if (i + 1 < 4)
                text += ' ';
        }
        text += ']';
        return true;
    // For this and the next three tags the type is the whole argument, so value is not read.
    case LO_TRUE:
        text += "#T";
        return true;
    case LO_FALSE:
        text += "#F";
        return true;
    case LO_NIL:
        text += "Nil";
        return true;
    case LO_INFINITUM:
        text += "Infinitum";
        return true;
    }
    // Reached only by tags without a case above, with text still untouched.
    return false;
}
