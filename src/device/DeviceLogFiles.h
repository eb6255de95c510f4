#pragma once

#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// The sensor device's two binary logs: the key touch log (one 68-byte record
// per key update) and the key angle log (one 55-byte record per analog block).
// All numbers are little-endian; records follow each other with no header.
//
// Touch record: float64 frame timestamp, int32 device frame counter, int32 MIDI
// note, then the 52-byte KeyTouchFrame (count, ids[3], locs[3], sizes[3], locH,
// nextId, white, three zero bytes). Angle record: the octave byte of the analog
// packet, then the 54-byte block as received.
//
// A file that cannot be opened is not reported here: its records are lost.
// A file that stops being written (a full disk, an I/O error) is reported to
// the failure handler given to create(), once per file and opening, on the
// thread that found it: the writer's (device I/O thread) or the closer's; the
// file takes no records after that. One lock guards every record write and
// every open and close, so no record is being written while its file is
// closed; the handler is called with it held.
//
// create() and close() run on the message thread; the writers on the device's
// I/O thread. isOpen() may be called from any thread.
class DeviceLogFiles {
public:
    static constexpr int kTouchRecordSize = 68;
    static constexpr int kAngleRecordSize = 55;
    static constexpr int kAnalogBlockSize = 54;
    // The full path of the file and the system's reason.
    using WriteFailureHandler =
        std::function<void(const std::string& path, const std::string& reason)>;

    DeviceLogFiles() = default;
    ~DeviceLogFiles();
    DeviceLogFiles(const DeviceLogFiles&) = delete;
    DeviceLogFiles& operator=(const DeviceLogFiles&) = delete;

    // Opens (creates or truncates) both files for binary output: directory,
    // then "/" when directory is not empty, then the name. Closes files that
    // were open before. Marks the logs open even when a file failed to open.
    void create(const std::string& touchName, const std::string& angleName,
                const std::string& directory, WriteFailureHandler onWriteFailure = {});
    // Closes both files if open and marks the logs closed.
    void close();
    bool isOpen() const { return open_.load(std::memory_order_acquire); }

    void writeTouchRecord(Timestamp timestamp, std::int32_t frameCounter, std::int32_t note,
                          const KeyTouchFrame& frame);
    void writeAngleRecord(std::uint8_t octave, const std::uint8_t* block);

    // The record layouts, exposed for tests and readers.
    static void encodeTouchRecord(Timestamp timestamp, std::int32_t frameCounter, std::int32_t note,
                                  const KeyTouchFrame& frame,
                                  std::uint8_t (&record)[kTouchRecordSize]);

private:
    // One open log file with its path. lock_ held for all of these.
    struct LogFile {
        std::FILE* file = nullptr;
        std::string path;
    };
    static std::string joinPath(const std::string& directory, const std::string& name);
    void open(LogFile& log, const std::string& path);
    void write(LogFile& log, const void* record, std::size_t size);
    void closeFile(LogFile& log);
    void failed(LogFile& log, int error);
    void closeLocked();

    juce::CriticalSection lock_;
    LogFile touchLog_;                   // guarded by lock_
    LogFile angleLog_;                   // guarded by lock_
    WriteFailureHandler onWriteFailure_; // guarded by lock_
    std::atomic<bool> open_{false};
};
