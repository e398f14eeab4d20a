#include "face_landmark.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "model_loader.h"
#include "region_warp.h"

namespace Zomerlin {

namespace {

bool allFinite(const cv::Matx23f& m) {
    return std::all_of(m.val, m.val + 6, [](float v) { return std::isfinite(v); });
}

// The inverse of the view map, as decoding applies it. The image library
// forms the determinant in single precision: for a scale below about 1e-19
// (a box side above about 1e21) it is subnormal or 0, and the inverse comes
// back all zeros, which would put every landmark at (0, 0). A determinant
// that is not a normal float (0, subnormal, infinite, NaN) is no map to
// invert.
bool invertViewTransform(const cv::Matx23f& m, cv::Matx23f& inverse) {
    if (!allFinite(m)) return false;
    const float determinant = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    if (!std::isnormal(determinant)) return false;
    cv::invertAffineTransform(m, inverse);
    return allFinite(inverse);
}

}  // namespace

bool landmarkViewTransform(const FaceBoxAndLandmarks& face, int inputSize, cv::Matx23f& transform) {
    const float x0 = face.top_left.x;
    const float y0 = face.top_left.y;
    const float x1 = face.bottom_right.x;
    const float y1 = face.bottom_right.y;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return false;
    const float w = x1 - x0;
    const float h = y1 - y0;
    // A zero side is refused even when the other is not: such a box is no face.
    if (w == 0.0f || h == 0.0f) return false;

    // The longer side becomes 2/3 of the view (128 of 192 pixels).
    const float s = static_cast<float>(inputSize) * 0.6666667f / std::max(h, w);
    const float half = static_cast<float>(inputSize) * 0.5f;
    const cv::Matx23f m(s, 0.0f, half + (x0 + x1) * (s * -0.5f),  //
                        0.0f, s, half + (y0 + y1) * (s * -0.5f));
    // Side lengths beyond single precision give s = 0 or infinity, and
    // sides above about 1e21 a determinant single precision cannot hold;
    // decoding applies the inverse.
    cv::Matx23f inverse;
    if (!invertViewTransform(m, inverse)) return false;
    transform = m;
    return true;
}

ErrorCode decodeFaceLandmarks(const float* values, size_t count, const cv::Matx23f& transform, int inputSize,
                              FaceLandmarks106& landmarks) {
    if (values == nullptr || count < kFaceLandmarkValues) return ErrorCode::FAILED;
    cv::Matx23f a;
    if (!invertViewTransform(transform, a)) return ErrorCode::FAILED;
    // The network gives -1..1 across the view; integer halving as the view
    // side is even.
    const float half = static_cast<float>(inputSize / 2);
    for (size_t i = 0; i < landmarks.size(); ++i) {
        const float x = (values[2 * i] + 1.0f) * half;
        const float y = (values[2 * i + 1] + 1.0f) * half;
        landmarks[i] = Point<float>{a(0, 0) * x + a(0, 1) * y + a(0, 2), a(1, 0) * x + a(1, 1) * y + a(1, 2)};
    }
    return ErrorCode::NO_ERROR;
}

FaceLandmark::FaceLandmark(const ConfigurationOptions& options, unsigned int threadCount) {
    ModelBuffers buffers;
    loadModelFile(net, buffers, options.models_path, FACE_LANDMARKS_V2_MODEL_NAME, FACE_LANDMARKS_V2_DOWNLOAD_NAME);
    // Moving keeps the vectors' storage, which the network may use in place.
    modelBuffer = std::move(buffers.modelBuffer);
    paramBuffer = std::move(buffers.paramBuffer);
    if (threadCount < numThreads) numThreads = threadCount;
    if (numThreads == 0) numThreads = 1;
}

FaceLandmark::~FaceLandmark() { net.clear(); }

ErrorCode FaceLandmark::getFaceLandmarks(const cv::Mat& image, const FaceBoxAndLandmarks& face,
                                         FaceLandmarks106& landmarks) const {
    if (image.empty() || image.type() != CV_8UC3) return ErrorCode::FAILED;
    cv::Matx23f transform;
    if (!landmarkViewTransform(face, inputSize, transform)) return ErrorCode::FAILED;

    // Outside the image the view is black. Only the region of the image that
    // the view maps from is read, so images of any size work.
    cv::Mat view(inputSize, inputSize, image.type());
    if (!warpAffineFromRegion(image, cv::Mat(transform), view)) return ErrorCode::FAILED;
    // The image's own channel order, values 0..255 unscaled.
    const ncnn::Mat in = ncnn::Mat::from_pixels(view.data, ncnn::Mat::PIXEL_RGB, view.cols, view.rows,
                                                static_cast<int>(view.step));

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    ncnn::Mat out;
    if (ex.input("data", in) != 0 || ex.extract("fc1", out) != 0 || out.empty() || out.elemsize != sizeof(float))
        return ErrorCode::FAILED;
    return decodeFaceLandmarks(out.row(0), static_cast<size_t>(out.w), transform, inputSize, landmarks);
}

}  // namespace Zomerlin
