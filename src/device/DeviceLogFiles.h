#pragma once

#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
// A file that cannot be opened, and failed writes, are not reported: those
// records are lost. One lock guards every record write and every open and
// close, so no record is being written while its file is closed.
//
// create() and close() run on the message thread; the writers on the device's
// I/O thread. isOpen() may be called from any thread.
class DeviceLogFiles {
public:
    static constexpr int kTouchRecordSize = 68;
    static constexpr int kAngleRecordSize = 55;
    static constexpr int kAnalogBlockSize = 54;

    DeviceLogFiles() = default;
    ~DeviceLogFiles();
    DeviceLogFiles(const DeviceLogFiles&) = delete;
    DeviceLogFiles& operator=(const DeviceLogFiles&) = delete;

    // Opens (creates or truncates) both files for binary output: directory,
    // then "/" when directory is not empty, then the name. Closes files that
    // were open before. Marks the logs open even when a file failed to open.
    void create(const std::string& touchName, const std::string& angleName,
                const std::string& directory);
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
    static std::string joinPath(const std::string& directory, const std::string& name);
    void closeLocked();

    juce::CriticalSection lock_;
    std::FILE* touchLog_ = nullptr; // guarded by lock_
    std::FILE* angleLog_ = nullptr; // guarded by lock_
    std::atomic<bool> open_{false};
};
