#pragma once

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// A real, tiny file system (tmpfs) mounted on a fresh folder, for tests of a
// full disk. Mounting needs the right to mount (root, or CAP_SYS_ADMIN):
// where it is missing, mounted() is false and why() says so, for a skip.
// The folder is unmounted (lazily, so that open files do not keep it) and
// removed when the object goes.
class SmallDisk {
public:
    explicit SmallDisk(int kilobytes)
        : folder_(juce::File::getSpecialLocation(juce::File::tempDirectory)
                      .getChildFile("sonatiles-small-disk-" + juce::Uuid().toString())) {
        if (!folder_.createDirectory().wasOk()) {
            why_ = "cannot create " + path();
            return;
        }
        const std::string options = "size=" + std::to_string(kilobytes) + "k";
        if (::mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = "cannot mount a tmpfs here (" + std::string(std::strerror(errno)) + ")";
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(path().c_str(), MNT_DETACH);
        folder_.deleteRecursively();
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string path() const { return folder_.getFullPathName().toStdString(); }
    const juce::File& folder() const { return folder_; }

    // Nothing can be written there any more, not even by root.
    bool makeReadOnly() {
        return ::mount("tmpfs", path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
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
    juce::File folder_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace test_support
