// Affine warps of small outputs (face chips, landmark views) from images of
// any size.
//
// OpenCV's warp addresses source and output pixels with 16-bit coordinates
// and asserts on an image with a side of 32,767 pixels or more. A face chip
// only ever reads the neighbourhood of the face, so the warp runs on the
// region of the source that the output maps from: the same result (up to the
// last bit of the fixed-point sampling grid) for any image size.
#pragma once

#include <opencv2/core.hpp>

namespace Zomerlin {

// Largest side (exclusive) of an image OpenCV's warp accepts.
inline constexpr int kWarpSideLimit = 32767;

// Writes every pixel of `out` (already allocated: its size and type are the
// output's; same channel count and depth as `image`) by warping `image`
// through `transform` (2 x 3, mapping image points to output points),
// bilinear, constant border 0: output pixels that map outside the image are 0.
// Reads only the region of `image` that `out`'s pixels sample.
// Returns false, leaving `out` untouched, when `transform` is not 2 x 3,
// not finite or not invertible, when `out` or the region read has a side of
// kWarpSideLimit or more (a face spanning tens of thousands of pixels mapped
// onto a small chip), or when `out` is empty.
bool warpAffineFromRegion(const cv::Mat& image, const cv::Mat& transform, cv::Mat& out);

}  // namespace Zomerlin
