#pragma once

#include <lo/lo.h>

#include <cstdarg>
#include <string>

// A message prepared for later sending, typically a reply to a control
// command: a path, the type tags of the arguments (without the leading comma)
// and the liblo message that holds them. Owns the message. The path may be
// changed before sending (a reply gets a prefix put in front of it).
//
// Not shared between threads: the thread that builds a message sends and
// deletes it.
class OscMessage {
public:
    // Takes ownership of `message` (freed by the destructor; may be null).
    // The type tags are read from the message.
    OscMessage(std::string path, lo_message message);
    ~OscMessage();
    OscMessage(const OscMessage&) = delete;
    OscMessage& operator=(const OscMessage&) = delete;

    // Builds a new message from OSC type tags and the matching variadic
    // arguments ("i" int, "f" double-promoted float, "d" double, "s" string,
    // "b" lo_blob; building stops at the first tag of any other kind).
    // Returns null if the library cannot allocate the message; otherwise the
    // caller owns the result. Any thread.
    static OscMessage* create(const char* path, const char* types, ...);
    static OscMessage* createV(const char* path, const char* types, va_list args);

    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }
    // The type tags of the arguments the message really holds.
    const std::string& types() const { return types_; }
    lo_message message() const { return message_; }

private:
    std::string path_;
    std::string types_;
    lo_message message_;
};
