/*
 * Wraps a liblo message in an owning object, built from variadic arguments or from a message
 * already made, and frees it on destruction.
 */
#include "osc/OscMessage.h"

#include "osc/OscMessageBuilding.h"

#include <utility>

// types_ is initialised before message_, so it must read the parameter; it holds its own copy of
// the tags.
OscMessage::OscMessage(std::string path, lo_message message)
    : path_(std::move(path)), types_(message != nullptr ? oscMessageTypes(message) : ""),
      message_(message) {}

OscMessage::~OscMessage() {
    if (message_ != nullptr)
        lo_message_free(message_);
}

OscMessage* OscMessage::create(const char* path, const char* types, ...) {
    va_list args;
    va_start(args, types);
    OscMessage* message = createV(path, types, args);
    va_end(args);
    return message;
}

OscMessage* OscMessage::createV(const char* path, const char* types, va_list args) {
    lo_message message = newOscMessage(types, args);
    if (message == nullptr)
        return nullptr;
    return new OscMessage(path != nullptr ? path : "", message);
}
