/*
 * Checks the path's type with stat or lstat before opening it, then reads at most maxBytes.
 */
#include "app/FileStart.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

FileStart::Result FileStart::read(const juce::File& file, std::size_t maxBytes, Links links) {
    Result result;
    struct stat info {};
    const juce::String path = file.getFullPathName();
    const int looked =
        links == Links::Follow ? ::stat(path.toRawUTF8(), &info) : ::lstat(path.toRawUTF8(), &info);
    if (looked != 0) {
        result.kind = errno == ENOENT ? Kind::Missing : Kind::Unreadable;
        return result;
    }
    // Reached only through lstat, as stat reports the link's target.
    if (S_ISLNK(info.st_mode)) {
        result.kind = Kind::Link;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.kind = Kind::NotRegular;
        return result;
    }
    result.kind = Kind::Read;
    // An empty file stays Read; without this return its read of 0 bytes would become Unreadable
    // below.
    if (info.st_size == 0 || maxBytes == 0)
        return result;
    juce::FileInputStream in(file);
    std::string bytes(maxBytes, '\0');
    const int read = in.openedOk() ? in.read(bytes.data(), static_cast<int>(bytes.size())) : -1;
    if (read <= 0) {
        result.kind = Kind::Unreadable;
        return result;
    }
    // Cuts the zero padding: a 5-byte file read with maxBytes 16 leaves 5 bytes.
    bytes.resize(static_cast<std::size_t>(read));
    result.bytes = std::move(bytes);
    return result;
}
