// OpenCV dnn layers of our own, for the layers whose OpenCV counterpart means
// something else (broadcasting, pooling padding, interpolation sampling,
// detection output form) or does not exist.
//
// Each layer is created by OpenCV's layer factory from LayerParams, so its
// whole configuration travels as named values; the graph builder computes
// every size for the exact input shapes, and the layers check at run time
// that OpenCV hands them those shapes. Blobs use the canonical layout of the
// graph builder: a w x h x c blob is [1, c, h, w], w x h is [1, h, w], w is [1, w].
#pragma once

#include <opencv2/dnn.hpp>
#include <vector>

namespace ncnn::detail {

// Registers every layer below with OpenCV's layer factory; thread-safe, the
// work is done once per process.
void registerCustomLayers();

// Elementwise a op b with broadcasting.
//   op: BinaryOp code (0 add, 1 sub, 2 mul, 3 div, 4 max, 5 min, 6 pow, 7 rsub,
//       8 rdiv, 9 rpow, 10 atan2, 11 ratan2)
//   scalar: b when the layer has one input
//   a_view, b_view, out_view: [c, h, w] of each operand's dense data; a size-1
//       axis of an operand repeats along the output
//   out_shape: the output blob shape
inline constexpr const char* kBinaryOpLayer = "ZmNcnnBinaryOp";

// Copies a box out of the input: begin[i] is the first index on axis i+1,
// out_shape the output blob shape (axis 0 is the batch of 1).
inline constexpr const char* kRegionLayer = "ZmNcnnRegion";

// Resizes [1, c, h, w] to [1, c, out_h, out_w].
//   mode: 1 nearest (source index = min((int)(dst * hs), h - 1) with the float
//         factors hs, ws), 2 bilinear (half-pixel centres, or align_corner)
inline constexpr const char* kInterpLayer = "ZmNcnnInterp";

// Pooling of [1, c, h, w].
//   type: 0 max, 1 average; global: over the whole map, output [1, c]
//   adaptive: out_w x out_h windows [floor(i*in/out), ceil((i+1)*in/out))
//   otherwise kernel_w/h, stride_w/h, pad_left/top (padding before the first
//   element), out_w/h; padding never enters a maximum; an average divides by
//   the window size (count_include_pad) or by the number of input elements in
//   the window.
inline constexpr const char* kPoolingLayer = "ZmNcnnPooling";

// Elementwise activations. kind: 0 HardSigmoid, 1 HardSwish (alpha, beta),
// 2 Mish.
inline constexpr const char* kActivationLayer = "ZmNcnnActivation";

// Detection outputs. Their row count depends on the data, so the output blob
// is [1, 1 + max_rows, 6]: element 0 holds the row count n, rows 1..n hold
// label, score, x1, y1, x2, y2.
inline constexpr const char* kDetectionOutputLayer = "ZmNcnnDetectionOutput";
inline constexpr const char* kYolov3DetectionOutputLayer = "ZmNcnnYolov3DetectionOutput";

// Convolution on the project's own kernels (layers/conv_kernels.h).
//   depthwise: 1 for a depthwise 3x3 (blob 0: weights [c][3][3]), 0 for a
//       dense convolution (blob 0: weights packed for `isa`)
//   has_bias: blob 1 holds out_c biases
//   isa: kernels::Isa; in_shape: c, h, w; kernel_w/h, stride (both axes),
//   pad_left, pad_top, pad_value; act_type 0 none, 1 leaky ReLU (act_a
//   slope), 2 clip to [act_a, act_b]
inline constexpr const char* kOwnConvolutionLayer = "ZmOwnConvolution";

// LayerParams helpers.
cv::dnn::DictValue intArray(const std::vector<int>& v);
cv::dnn::DictValue floatArray(const std::vector<float>& v);
std::vector<int> paramInts(const cv::dnn::LayerParams& p, const char* key);
std::vector<float> paramFloats(const cv::dnn::LayerParams& p, const char* key);

}  // namespace ncnn::detail
