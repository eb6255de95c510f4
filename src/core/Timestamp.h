#pragma once

#include <cmath>
#include <limits>

// Seconds on the keyboard hub's clock, counted from the moment its scheduler
// thread started. 0 while that clock does not run.
using Timestamp = double;

// The missing value of a float, double or timestamp quantity is a quiet NaN.
inline constexpr Timestamp missingTimestamp() {
    return std::numeric_limits<Timestamp>::quiet_NaN();
}
inline constexpr float missingFloat() {
    return std::numeric_limits<float>::quiet_NaN();
}
inline bool isMissing(double value) {
    return std::isnan(value);
}
