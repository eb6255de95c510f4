#include "device/DeviceLogFiles.h"

#include <cstring>

namespace {

void putInt32(std::uint8_t* out, std::int32_t value) {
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
                            const std::string& directory) {
    const juce::ScopedLock sl(lock_);
    closeLocked();
    touchLog_ = std::fopen(joinPath(directory, touchName).c_str(), "wb");
    angleLog_ = std::fopen(joinPath(directory, angleName).c_str(), "wb");
    open_.store(true, std::memory_order_release);
}

void DeviceLogFiles::close() {
    const juce::ScopedLock sl(lock_);
    closeLocked();
}

void DeviceLogFiles::closeLocked() {
    if (touchLog_ != nullptr)
        std::fclose(touchLog_);
    if (angleLog_ != nullptr)
        std::fclose(angleLog_);
    touchLog_ = nullptr;
    angleLog_ = nullptr;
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
        putInt32(f + 4 + 4 * i, frame.ids[i]);
        putFloat32(f + 16 + 4 * i, frame.locs[i]);
        putFloat32(f + 28 + 4 * i, frame.sizes[i]);
    }
    putFloat32(f + 40, frame.locH);
    putInt32(f + 44, frame.nextId);
    f[48] = frame.white != 0 ? 1 : 0;
    f[49] = f[50] = f[51] = 0;
}

void DeviceLogFiles::writeTouchRecord(Timestamp timestamp, std::int32_t frameCounter,
                                      std::int32_t note, const KeyTouchFrame& frame) {
    std::uint8_t record[kTouchRecordSize];
    encodeTouchRecord(timestamp, frameCounter, note, frame, record);
    const juce::ScopedLock sl(lock_);
    if (touchLog_ != nullptr)
        std::fwrite(record, 1, sizeof record, touchLog_);
}

void DeviceLogFiles::writeAngleRecord(std::uint8_t octave, const std::uint8_t* block) {
    std::uint8_t record[kAngleRecordSize];
    record[0] = octave;
    std::memcpy(record + 1, block, kAnalogBlockSize);
    const juce::ScopedLock sl(lock_);
    if (angleLog_ != nullptr)
        std::fwrite(record, 1, sizeof record, angleLog_);
}
