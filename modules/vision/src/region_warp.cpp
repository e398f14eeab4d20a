#include "region_warp.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace Zomerlin {

namespace {

bool finite(const cv::Matx23d& m) {
    return std::all_of(m.val, m.val + 6, [](double v) { return std::isfinite(v); });
}

}  // namespace

bool warpAffineFromRegion(const cv::Mat& image, const cv::Mat& transform, cv::Mat& out) {
    if (transform.rows != 2 || transform.cols != 3 || transform.channels() != 1) return false;
    if (out.empty() || out.cols >= kWarpSideLimit || out.rows >= kWarpSideLimit) return false;
    cv::Matx23d forward;
    transform.convertTo(cv::Mat(forward, false), CV_64F);
    if (!finite(forward)) return false;
    const double determinant = forward(0, 0) * forward(1, 1) - forward(0, 1) * forward(1, 0);
    if (determinant == 0.0 || !std::isfinite(determinant)) return false;
    cv::Matx23d inverse;
    cv::invertAffineTransform(forward, inverse);
    if (!finite(inverse)) return false;

    // The source points that the output's pixel grid maps from (an affine
    // map takes the grid's corners to the extremes), widened by a margin
    // that covers the bilinear neighbours and the warp's fixed-point
    // rounding, then clipped to the image.
    double minX = HUGE_VAL, minY = HUGE_VAL, maxX = -HUGE_VAL, maxY = -HUGE_VAL;
    for (const double x : {-1.0, static_cast<double>(out.cols)}) {
        for (const double y : {-1.0, static_cast<double>(out.rows)}) {
            const double sx = inverse(0, 0) * x + inverse(0, 1) * y + inverse(0, 2);
            const double sy = inverse(1, 0) * x + inverse(1, 1) * y + inverse(1, 2);
            minX = std::min(minX, sx);
            maxX = std::max(maxX, sx);
            minY = std::min(minY, sy);
            maxY = std::max(maxY, sy);
        }
    }
    const auto clip = [](double v, int size) {
        return static_cast<int>(std::min<double>(std::max<double>(v, 0.0), size));
    };
    const int x0 = clip(std::floor(minX) - 2.0, image.cols);
    const int y0 = clip(std::floor(minY) - 2.0, image.rows);
    const int x1 = clip(std::ceil(maxX) + 3.0, image.cols);
    const int y1 = clip(std::ceil(maxY) + 3.0, image.rows);
    if (x1 - x0 >= kWarpSideLimit || y1 - y0 >= kWarpSideLimit) return false;

    if (x1 <= x0 || y1 <= y0) {
        // Every output pixel samples outside the image: all border.
        out.setTo(cv::Scalar::all(0));
        return true;
    }
    // Region point p is image point p + (x0, y0): shift the translation.
    cv::Matx23d shifted = forward;
    shifted(0, 2) += forward(0, 0) * x0 + forward(0, 1) * y0;
    shifted(1, 2) += forward(1, 0) * x0 + forward(1, 1) * y0;
    const cv::Mat region = image(cv::Rect(x0, y0, x1 - x0, y1 - y0));
    cv::warpAffine(region, out, shifted, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return true;
}

}  // namespace Zomerlin
