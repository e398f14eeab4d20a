// Reading a network's output blob as plain values, shared by the model
// classes whose decode step takes an array.
#pragma once

#include <cstddef>
#include <vector>

#include "ncnn/mat.h"

namespace Zomerlin {

// The values of `out` channel by channel, row by row, without the padding
// between channels; empty when `out` is empty or not made of floats.
inline std::vector<float> outputValues(const ncnn::Mat& out) {
    std::vector<float> values;
    if (out.empty() || out.elemsize != sizeof(float)) return values;
    const size_t plane = static_cast<size_t>(out.w) * static_cast<size_t>(out.h);
    values.reserve(plane * static_cast<size_t>(out.c));
    for (int q = 0; q < out.c; ++q) {
        const float* p = static_cast<const float*>(out.data) + out.cstep * static_cast<size_t>(q);
        values.insert(values.end(), p, p + plane);
    }
    return values;
}

}  // namespace Zomerlin
