#pragma once

#include <lo/lo.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Readers for message arguments (the `values` of OscHandler::handleMessage).
//
// liblo lays arguments out at 4-byte offsets inside the message, but lo_arg is
// a union with 8-byte members, so `values[n]->i` may be a misaligned access
// (undefined behaviour; UBSan stops the program on it). Read argument values
// through these functions instead. Any thread.

// "i"
inline std::int32_t oscArgInt32(const lo_arg* arg) {
    std::int32_t v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

// "f"
inline float oscArgFloat32(const lo_arg* arg) {
    float v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

// "h"
inline std::int64_t oscArgInt64(const lo_arg* arg) {
    std::int64_t v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

// "d"
inline double oscArgFloat64(const lo_arg* arg) {
    double v;
    std::memcpy(&v, arg, sizeof v);
    return v;
}

// "s" and "S": the zero-terminated string stored in the message.
inline const char* oscArgString(const lo_arg* arg) {
    return reinterpret_cast<const char*>(arg);
}

// "b": the blob's byte count, followed in the message by its bytes.
inline std::int32_t oscArgBlobSize(const lo_arg* arg) {
    return oscArgInt32(arg);
}
inline const void* oscArgBlobData(const lo_arg* arg) {
    return reinterpret_cast<const char*>(arg) + sizeof(std::int32_t);
}

// False when a float ("f") or double ("d") argument is not a finite number:
// settings refuse NaN and infinities, which would otherwise be stored and
// saved.
inline bool oscArgsAreFinite(const char* types, int numValues, lo_arg** values) {
    if (types == nullptr || values == nullptr)
        return true;
    for (int i = 0; i < numValues && types[i] != '\0'; ++i) {
        if (values[i] == nullptr)
            continue;
        if ((types[i] == 'f' && !std::isfinite(oscArgFloat32(values[i]))) ||
            (types[i] == 'd' && !std::isfinite(oscArgFloat64(values[i]))))
            return false;
    }
    return true;
}
