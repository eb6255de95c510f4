/*
 * Encodes frame bodies with their escapes and holds the bytes in one vector with a read offset.
 * Queueing appends at the back and flushes at once; a later flush goes on from the offset, so byte
 * order holds even when the terminal takes part of a frame.
 */
#include "devicesim/FrameOutput.h"

#include <cerrno>
#include <unistd.h>

FrameOutput::FrameOutput() {
    frame_.reserve(2048);
    queued_.reserve(65536);
}

void FrameOutput::setDescriptor(int fd) {
    fd_ = fd;
    queued_.clear();
    offset_ = 0;
}

void FrameOutput::encode(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body,
                         bool frameErrorMark) {
    out.push_back(kEscape);
    out.push_back(kStart);
    for (std::size_t i = 0; i < body.size(); ++i) {
        out.push_back(body[i]);
        if (body[i] == kEscape)
            out.push_back(kEscape);
        // The mark follows byte 0, the type, and is not doubled: body 10 05 becomes FE 00 10 FE FD
        // 05 FE FF.
        if (i == 0 && frameErrorMark) {
            out.push_back(kEscape);
            out.push_back(kFrameError);
        }
    }
    out.push_back(kEscape);
    out.push_back(kEnd);
}

bool FrameOutput::queueFrame(const std::vector<std::uint8_t>& body, bool frameErrorMark) {
    frame_.clear();
    encode(frame_, body, frameErrorMark);
    return queue(frame_.data(), frame_.size());
}

bool FrameOutput::queue(const std::uint8_t* bytes, std::size_t length) {
    // Only unsent bytes count towards the limit; the sent ones before offset_ do not.
    if (fd_ < 0 || queued_.size() - offset_ + length > kMaxPending)
        return false;
    queued_.insert(queued_.end(), bytes, bytes + length);
    flush();
    return true;
}

void FrameOutput::flush() {
    if (fd_ < 0) {
        queued_.clear();
        offset_ = 0;
        return;
    }
    while (offset_ < queued_.size()) {
        const ssize_t count = ::write(fd_, queued_.data() + offset_, queued_.size() - offset_);
        if (count > 0) {
            offset_ += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            queued_.clear(); // the terminal is gone: nothing will take these bytes
            offset_ = 0;
        }
        // With a full terminal the rest stays queued from offset_ on.
        break;
    }
    if (offset_ == queued_.size()) {
        queued_.clear();
        offset_ = 0;
    } else if (offset_ > 65536) {
        // Erasing moves every unsent byte, so it waits until more than 65536 sent bytes have piled
        // up.
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
}
