#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Replaces a file with new content so that the file is always either the old
// one, whole, or the new one, whole, whatever happens meanwhile (a crash, a
// kill, a full disk, a power cut after the save returned).
//
// The content goes to one temporary file of a fixed name beside the target,
// temporaryFileFor(target) (".<name>.tmp", hidden), emptied first, written,
// flushed to the disk, and then renamed over the target, after which the
// folder is flushed too. A save cut short leaves at most that one temporary
// file, which the next save of the same target reuses and startup removes
// (UnfinishedSaves). A save holds the lock (flock) of the target's folder
// from opening the temporary file until the rename, so that two processes
// (or threads) saving into one folder take turns instead of writing into
// each other's file, and so that the cleanup at start leaves alone a file
// that another running process is writing. The lock is the folder's rather
// than the temporary file's: that file is renamed away by every save, and a
// lock on it would let a save that just finished start the next one on a
// new file ahead of one that waits. A file system that has no such locks,
// or a folder that may be written but not read, gets its saves unlocked.
//
// The target gets the permissions the old file had, or 0644 less the umask
// when it is new; a symbolic link at the target is replaced by the file, not
// followed. Bytes are the framework's XML writer's, unchanged.
//
// Stateless; any thread. A save waits for the other saves into the same
// folder (each a write and a flush of one file) to finish.
class AtomicFileWriter {
public:
    static constexpr const char* kTemporaryPrefix = ".";
    static constexpr const char* kTemporarySuffix = ".tmp";

    // ".<name>.tmp" beside the target.
    static juce::File temporaryFileFor(const juce::File& target);

    // Writes the bytes in place of the target; false (and the target as it
    // was, and no temporary file left) when any step failed.
    static bool write(const juce::File& target, const void* data, std::size_t size);
    // The document as the framework writes it with this format.
    static bool write(const juce::File& target, const juce::XmlElement& document,
                      const juce::XmlElement::TextFormat& format);

    // Deletes a temporary file left by a save that did not finish, unless a
    // save (of this process or another) is writing it right now; true when
    // it is gone. A symbolic link is removed itself, never followed.
    static bool removeUnlessBeingWritten(const juce::File& temporary);
};
