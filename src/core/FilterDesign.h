#pragma once

#include <vector>

// Second-order band-pass design (bilinear transform) in the coefficient form
// that IIRFilterNode::setCoefficients takes: b has three entries, a has two
// (the leading feedback coefficient 1 is implied). Computed in double
// precision; any previous contents of b and a are discarded.
void designBandpass(double centreFrequency, double q, double sampleRate, std::vector<double>& b,
                    std::vector<double>& a);
