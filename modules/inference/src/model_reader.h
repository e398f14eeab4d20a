// Reader of the binary weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "graph.h"

namespace ncnn::detail {

// Reads the weights of every layer of `graph`, in layer order, from the
// `size` bytes at `data` (never reading beyond them). On success returns true
// and sets `consumed`; returns false (reason in `error` when given) when the
// data is malformed, uses int8 weights, or ends too early.
bool readWeights(const Graph& graph, const unsigned char* data, size_t size, std::vector<LayerWeights>& weights,
                 size_t& consumed, std::string* error = nullptr);

// The blob a MemoryData layer outputs: dims 3 when key 2 (c) is set, else 2
// when key 1 (h) is set, else 1; the unused sizes are 1. False for a size
// that is not positive or too large.
bool memoryDataShape(const ParamDict& pd, int& dims, int& w, int& h, int& c);

// IEEE 754 binary16 to float, exact for every code (subnormals, infinities);
// a NaN keeps its payload and becomes quiet, as OpenCV's conversion gives.
float halfToFloat(uint16_t h);

}  // namespace ncnn::detail
