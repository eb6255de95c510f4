#pragma once

#include "core/NodeBase.h"

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

// Fixed-capacity ring of (value, timestamp) samples. Storage is allocated once
// at construction; inserting overwrites the oldest sample when full and never
// allocates. Timestamps are expected in non-decreasing order.
template <typename T> class NodeNonInterpolating : public NodeBase {
public:
    explicit NodeNonInterpolating(unsigned int capacity)
        : values_(capacity), timestamps_(capacity) {}

    // Appends a sample and then triggers the followers on the calling thread,
    // after the buffer lock is released. Called by the stream's producer.
    void insert(const T& value, Timestamp timestamp) {
        {
            const juce::ScopedLock sl(bufferLock_);
            if (values_.full())
                ++firstIndex_;
            timestamps_.push_back(timestamp);
            values_.push_back(value);
        }
        fireTrigger(timestamp);
    }

    void clear() override {
        const juce::ScopedLock sl(bufferLock_);
        values_.clear();
        timestamps_.clear();
        firstIndex_ = 0;
    }

    // No range check: the caller keeps beginIndex() <= index < endIndex().
    T& valueAt(unsigned int index) { return values_[index - firstIndex_]; }
    const T& valueAt(unsigned int index) const { return values_[index - firstIndex_]; }
    // Callers check empty() first.
    const T& latestValue() const { return values_.back(); }

    unsigned int size() const override { return static_cast<unsigned int>(values_.size()); }
    bool empty() const override { return values_.empty(); }
    bool full() const override { return values_.full(); }
    unsigned int freeSlots() const override { return capacity() - size(); }
    unsigned int capacity() const override { return static_cast<unsigned int>(values_.capacity()); }
    unsigned int beginIndex() const override { return firstIndex_; }
    unsigned int endIndex() const override { return firstIndex_ + size(); }

    Timestamp timestampAt(unsigned int index) const override {
        const std::uint32_t position = index - firstIndex_;
        if (index < firstIndex_ || position >= timestamps_.size())
            throw std::out_of_range("timestamp index " + std::to_string(index) +
                                    " outside the stored range");
        return timestamps_[position];
    }
    Timestamp latestTimestamp() const override { return timestamps_.back(); }
    Timestamp earliestTimestamp() const override { return timestamps_.front(); }

    unsigned int indexNearestTo(Timestamp t) const override {
        const unsigned int p = firstNotBefore(t);
        if (p == size())
            return endIndex() - 1;
        if (p == 0)
            return beginIndex();
        const Timestamp before = t - timestamps_[p - 1];
        const Timestamp after = timestamps_[p] - t;
        return before > after ? beginIndex() + p : beginIndex() + p - 1;
    }

    unsigned int indexNearestBefore(Timestamp t) const override {
        const unsigned int p = firstNotBefore(t);
        if (p == size())
            return endIndex() - 1;
        if (p == 0)
            return beginIndex();
        return beginIndex() + p - 1;
    }

    unsigned int indexNearestAfter(Timestamp t) const override {
        const unsigned int p = firstNotBefore(t);
        return beginIndex() + std::min(p, size() - 1);
    }

private:
    // Ring position of the first sample whose timestamp is not less than t,
    // or size() when there is none.
    unsigned int firstNotBefore(Timestamp t) const {
        return static_cast<unsigned int>(
            std::lower_bound(timestamps_.begin(), timestamps_.end(), t) - timestamps_.begin());
    }

    boost::circular_buffer<T> values_;
    boost::circular_buffer<Timestamp> timestamps_;
    std::uint32_t firstIndex_ = 0;
};
