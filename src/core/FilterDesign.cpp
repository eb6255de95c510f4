/*
 * Computes second-order bandpass coefficients with the bilinear transform, scaled for unit gain at
 * the centre; the leading feedback coefficient, 1, is left out of a.
 */
#include "core/FilterDesign.h"

#include <cmath>

void designBandpass(double centreFrequency, double q, double sampleRate, std::vector<double>& b,
                    std::vector<double>& a) {
    const double k = std::tan(M_PI * centreFrequency / sampleRate);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    b = {norm * k / q, 0.0, -norm * k / q};
    a = {2.0 * norm * (k * k - 1.0), norm * (1.0 - k / q + k * k)};
}
