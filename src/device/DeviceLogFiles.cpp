/*
 * Writes touch and angle records to two binary log files. Each record is encoded into a local
 * array first and then written under lock_, which also covers opening and closing. A failed write
 * or flush closes that file and reports it; its later records are dropped while the other log
 * carries on.
 */
#include "device/DeviceLogFiles.h"

#include <cerrno>
#include <cstring>

namespace {

void putInt32(std::uint8_t* out, std::int32_t value) {
    // Shifting the unsigned value puts the low byte first on any host: 0x01020304 is stored as 04
    // 03 02 01.
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putFloat32(std::uint8_t* out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putInt32(out, static_cast<std::int32_t>(bits));
}

void putFloat64(std::uint8_t* out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

} // namespace

DeviceLogFiles::~DeviceLogFiles() {
    close();
}

std::string DeviceLogFiles::joinPath(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

void DeviceLogFiles::create(const std::string& touchName, const std::string& angleName,
                            const std::string& directory, WriteFailureHandler onWriteFailure) {
    const juce::ScopedLock sl(lock_);
    // Files still open are closed first, so a failure while flushing them goes to the old handler
    // before it is replaced.
    closeLocked();
    onWriteFailure_ = std::move(onWriteFailure);
    open(touchLog_, joinPath(directory, touchName));
    open(angleLog_, joinPath(directory, angleName));
    open_.store(true, std::memory_order_release);
}

void DeviceLogFiles::open(LogFile& log, const std::string& path) {
    log.path = path;
    // A path that cannot be opened leaves the pointer null, which write() and closeFile() skip.
    log.file = std::fopen(path.c_str(), "wb");
}

// Needs lock_ held and log.file open. The error code comes in as an argument, so fclose() cannot
// overwrite it before it is reported.
void DeviceLogFiles::failed(LogFile& log, int error) {
    // The file takes nothing more: a full disk would fail every record.
    std::fclose(log.file);
    log.file = nullptr;
    if (onWriteFailure_)
        onWriteFailure_(log.path, std::strerror(error != 0 ? error : EIO));
}

void DeviceLogFiles::write(LogFile& log, const void* record, std::size_t size) {
    if (log.file == nullptr)
        return;
    // Cleared so that an old error is not reported; a failure that sets no errno shows up as EIO.
    errno = 0;
    if (std::fwrite(record, 1, size, log.file) != size)
        failed(log, errno);
}

void DeviceLogFiles::closeFile(LogFile& log) {
    if (log.file == nullptr)
        return;
    // Records still buffered reach the disk here, or fail to.
    errno = 0;
    if (std::fflush(log.file) != 0 || std::ferror(log.file) != 0) {
        failed(log, errno);
        return;
    }
    std::fclose(log.file);
    log.file = nullptr;
}

void DeviceLogFiles::close() {
    const juce::ScopedLock sl(lock_);
    closeLocked();
}

void DeviceLogFiles::closeLocked() {
    closeFile(touchLog_);
    closeFile(angleLog_);
    // Released only after both files are closed, since either close may still call it.
    onWriteFailure_ = nullptr;
    open_.store(false, std::memory_order_release);
}

void DeviceLogFiles::encodeTouchRecord(Timestamp timestamp, std::int32_t frameCounter,
                                       std::int32_t note, const KeyTouchFrame& frame,
                                       std::uint8_t (&record)[kTouchRecordSize]) {
    putFloat64(record, timestamp);
    putInt32(record + 8, frameCounter);
    putInt32(record + 12, note);
    std::uint8_t* f = record + 16;
    putInt32(f, frame.count);
    for (int i = 0; i < 3; ++i) {
        // With i = 2 the id lands at byte 28 of the record, the location at 40 and the size at 52.
        putInt32(f + 4 + 4 * i, frame.ids[i]);
        putFloat32(f + 16 + 4 * i, frame.locs[i]);
        putFloat32(f + 28 + 4 * i, frame.sizes[i]);
    }
    putFloat32(f + 40, frame.locH);
    putInt32(f + 44, frame.nextId);
    f[48] = frame.white != 0 ? 1 : 0;
    // The array may arrive uninitialised, so the padding is zeroed to keep stray bytes out of the
    // file.
    f[49] = f[50] = f[51] = 0;
}

void DeviceLogFiles::writeTouchRecord(Timestamp timestamp, std::int32_t frameCounter,
                                      std::int32_t note, const KeyTouchFrame& frame) {
    std::uint8_t record[kTouchRecordSize];
    encodeTouchRecord(timestamp, frameCounter, note, frame, record);
    const juce::ScopedLock sl(lock_);
    write(touchLog_, record, sizeof record);
}

void DeviceLogFiles::writeAngleRecord(std::uint8_t octave, const std::uint8_t* block) {
    std::uint8_t record[kAngleRecordSize];
    record[0] = octave;
    std::memcpy(record + 1, block, kAnalogBlockSize);
    const juce::ScopedLock sl(lock_);
    write(angleLog_, record, sizeof record);
}
