#include "app/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A descriptor closed when it goes, which drops its lock with it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The folder, opened for its lock, which every save into it holds from
// opening the temporary file until the rename: a folder stays where it is,
// unlike the temporary files, which come and go. -1 when it cannot be
// opened.
int openFolder(const juce::File& folder) {
    return ::open(folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

enum class Lock { Held, Busy, Unsupported };

// Waits for the folder's lock (`wait`) or only takes it when it is free. A
// file system without such locks (some network file systems) gets its saves
// unlocked, as before.
Lock lockFolder(int folder, bool wait) {
    for (;;) {
        if (::flock(folder, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            return Lock::Held;
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? Lock::Busy : Lock::Unsupported;
    }
}

// Opens the temporary file emptied, creating it when needed; -1 on failure.
int openTemporary(const char* path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        // A symbolic link in its place is no file of ours to write through;
        // it goes.
        if (errno == ELOOP)
            ::unlink(path);
        else if (errno != EINTR)
            return -1;
    }
    return -1;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool fsyncRetrying(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

} // namespace

juce::File AtomicFileWriter::temporaryFileFor(const juce::File& target) {
    return target.getSiblingFile(kTemporaryPrefix + target.getFileName() + kTemporarySuffix);
}

bool AtomicFileWriter::write(const juce::File& target, const void* data, std::size_t size) {
    if (target == juce::File() || target.getFileName().isEmpty())
        return false;
    const juce::String temporaryName = temporaryFileFor(target).getFullPathName();
    const char* const temporary = temporaryName.toRawUTF8();
    const juce::String targetName = target.getFullPathName();

    // Closing the folder lets the next save in. A folder that may be written
    // but not read cannot be opened: its saves go unlocked.
    const Descriptor folder(openFolder(target.getParentDirectory()));
    if (folder.get() >= 0)
        lockFolder(folder.get(), true);
    Descriptor fd(openTemporary(temporary));
    if (fd.get() < 0)
        return false;
    struct stat old {};
    const bool kept = ::stat(targetName.toRawUTF8(), &old) == 0 && S_ISREG(old.st_mode);
    const bool written = writeAll(fd.get(), static_cast<const char*>(data), size) &&
                         (!kept || ::fchmod(fd.get(), old.st_mode & 07777) == 0) &&
                         fsyncRetrying(fd.get()) &&
                         ::rename(temporary, targetName.toRawUTF8()) == 0;
    if (!written) {
        // Still ours under the lock: nothing is left behind.
        ::unlink(temporary);
        return false;
    }
    fd.reset();
    // The rename is on the disk only once the folder is; some file systems
    // cannot flush a folder, which changes nothing for the file itself.
    if (folder.get() >= 0)
        fsyncRetrying(folder.get());
    return true;
}

bool AtomicFileWriter::write(const juce::File& target, const juce::XmlElement& document,
                             const juce::XmlElement::TextFormat& format) {
    juce::MemoryOutputStream bytes;
    document.writeTo(bytes, format);
    return write(target, bytes.getData(), bytes.getDataSize());
}

bool AtomicFileWriter::removeUnlessBeingWritten(const juce::File& temporary) {
    const juce::String name = temporary.getFullPathName();
    const char* const path = name.toRawUTF8();
    struct stat info {};
    if (::lstat(path, &info) != 0)
        return errno == ENOENT;
    if (!S_ISLNK(info.st_mode) && !S_ISREG(info.st_mode))
        return false;
    // Removed under the lock, so that no save is writing it meanwhile.
    const Descriptor folder(openFolder(temporary.getParentDirectory()));
    if (folder.get() >= 0 && lockFolder(folder.get(), false) == Lock::Busy)
        return false;
    return ::unlink(path) == 0;
}
