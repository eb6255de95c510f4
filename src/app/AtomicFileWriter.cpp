#include "app/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// A descriptor closed when it goes, which drops its lock with it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Takes the exclusive lock, waiting up to `waitMs` (0: not at all) for
// another holder to let go.
bool lockExclusively(int fd, int waitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Whether the path still names the open file: a save that held the lock
// before us may have renamed it over its target, or the cleanup removed it.
bool pathNamesDescriptor(const char* path, int fd) {
    struct stat byPath {};
    struct stat byDescriptor {};
    return ::lstat(path, &byPath) == 0 && ::fstat(fd, &byDescriptor) == 0 &&
           S_ISREG(byPath.st_mode) && byPath.st_dev == byDescriptor.st_dev &&
           byPath.st_ino == byDescriptor.st_ino;
}

// Opens the temporary file locked, creating it when needed; -1 on failure.
int openLocked(const char* path, int waitMs) {
    // Each turn loses to a save or a cleanup that replaced or removed the
    // file meanwhile; a handful is far more than two processes can cause.
    for (int attempt = 0; attempt < 16; ++attempt) {
        Descriptor fd(::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            // A symbolic link in its place is no file of ours to write
            // through; it goes.
            if (errno == ELOOP && ::unlink(path) == 0)
                continue;
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (!lockExclusively(fd.get(), waitMs))
            return -1;
        if (!pathNamesDescriptor(path, fd.get()))
            continue;
        return fd.release();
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

// The rename is on the disk only once the folder is; some file systems
// cannot flush a folder, which changes nothing for the file itself.
void flushFolder(const juce::File& folder) {
    const Descriptor fd(
        ::open(folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        fsyncRetrying(fd.get());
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

    Descriptor fd(openLocked(temporary, kLockWaitMs));
    if (fd.get() < 0)
        return false;
    struct stat old {};
    const bool kept = ::stat(targetName.toRawUTF8(), &old) == 0 && S_ISREG(old.st_mode);
    const bool written =
        ::ftruncate(fd.get(), 0) == 0 && writeAll(fd.get(), static_cast<const char*>(data), size) &&
        (!kept || ::fchmod(fd.get(), old.st_mode & 07777) == 0) && fsyncRetrying(fd.get()) &&
        ::rename(temporary, targetName.toRawUTF8()) == 0;
    if (!written) {
        // Still ours under the lock: nothing is left behind.
        ::unlink(temporary);
        return false;
    }
    fd.reset();
    flushFolder(target.getParentDirectory());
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
    if (S_ISLNK(info.st_mode))
        return ::unlink(path) == 0;
    if (!S_ISREG(info.st_mode))
        return false;
    const Descriptor fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Removed under the lock, so that a save waiting for it opens a new file.
    if (fd.get() < 0 || !lockExclusively(fd.get(), 0) || !pathNamesDescriptor(path, fd.get()))
        return false;
    return ::unlink(path) == 0;
}
