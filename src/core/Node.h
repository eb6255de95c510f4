#pragma once

#include "core/NodeNonInterpolating.h"

// The class instantiated for plain stored streams.
template <typename T> class Node : public NodeNonInterpolating<T> {
public:
    using NodeNonInterpolating<T>::NodeNonInterpolating;
};
