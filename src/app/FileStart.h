#pragma once

#include <juce_core/juce_core.h>

#include <string>

// The first bytes of a file, to tell what kind of file it is without reading
// it whole. Only a regular file is read.
//
// Stateless; any thread.
class FileStart {
public:
    enum class Links { Follow, DoNotFollow };

    enum class Kind {
        Missing,    // nothing there (or, followed, a link to nothing)
        Link,       // a symbolic link, not followed
        NotRegular, // a folder, a device, a pipe and so on
        Unreadable, // cannot be looked at, opened or read
        Read        // a regular file; `bytes` holds its start ("" when empty)
    };

    struct Result {
        Kind kind = Kind::Missing;
        std::string bytes;
    };

    // At most maxBytes from the start of the file.
    static Result read(const juce::File& file, std::size_t maxBytes, Links links);
};
