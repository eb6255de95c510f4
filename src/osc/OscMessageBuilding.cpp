/*
 * Converts a type-tag string and its variadic arguments into a liblo message, and reads the tags
 * back from one.
 */
#include "osc/OscMessageBuilding.h"

lo_message newOscMessage(const char* types, va_list args) {
    lo_message message = lo_message_new();
    if (message == nullptr || types == nullptr)
        return message;
    for (const char* tag = types; *tag != '\0'; ++tag) {
        switch (*tag) {
        case 'i':
            lo_message_add_int32(message, va_arg(args, int));
            break;
        case 'f':
            lo_message_add_float(message, static_cast<float>(va_arg(args, double)));
            break;
        case 'd':
            lo_message_add_double(message, va_arg(args, double));
            break;
        case 's':
            lo_message_add_string(message, va_arg(args, const char*));
            break;
        case 'b':
            lo_message_add_blob(message, va_arg(args, lo_blob));
            break;
        // Arguments already added stay in the message: "iTf" yields one int, and oscMessageTypes
        // then gives "i".
        default:
            return message;
        }
    }
    return message;
}

// Except for the "" literal, the result points into the message's own storage, so it must not be
// used after the message is freed.
const char* oscMessageTypes(lo_message message) {
    const char* types = lo_message_get_types(message);
    if (types == nullptr)
        return "";
    return *types == ',' ? types + 1 : types;
}
