#pragma once

// A real small disk for tests of failing writes: a tmpfs of a few kilobytes
// mounted on a folder, which a test can fill up or make read-only. Mounting
// needs root (CAP_SYS_ADMIN); where that is missing, mounted() is false and
// the test skips itself.

#include <juce_core/juce_core.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

class ScopedSmallDisk {
public:
    ScopedSmallDisk(const juce::File& folder, int kilobytes) : folder_(folder) {
        folder_.createDirectory();
        const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
        mounted_ = ::mount("tmpfs", path(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~ScopedSmallDisk() {
        if (mounted_)
            ::umount2(path(), MNT_DETACH);
    }
    ScopedSmallDisk(const ScopedSmallDisk&) = delete;
    ScopedSmallDisk& operator=(const ScopedSmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const juce::File& folder() const { return folder_; }

    // Nothing can be written there any more, not even by root.
    bool makeReadOnly() {
        return ::mount("tmpfs", path(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       nullptr) == 0;
    }
    // Writes a file until the disk is full; true when it is.
    bool fill() {
        const std::string filler = folder_.getChildFile("filler").getFullPathName().toStdString();
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const std::vector<char> block(4096, 'x');
        bool full = false;
        for (int i = 0; i < 1 << 16 && !full; ++i)
            full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Makes room again.
    void empty() { folder_.getChildFile("filler").deleteFile(); }

private:
    const char* path() const { return folder_.getFullPathName().toRawUTF8(); }

    juce::File folder_;
    bool mounted_ = false;
};
