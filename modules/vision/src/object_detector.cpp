/*
 * Finds objects in an 8-bit, 3-channel image with one loaded ncnn network and turns the network's
 * output rows into BoundingBox values. detectMobilenetv2 resizes the image with ResizeShortWithin,
 * normalises it, runs input "data" to output "detection_out" and hands the float rows to
 * decodeDetections, which reads each row's class through labelOf. The constructor keeps the
 * network's buffers as members for the object's whole life, and getLabelAsString maps a label back
 * to its name in kObjectLabelNames.
 */
#include "object_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "model_loader.h"

namespace Zomerlin {

namespace {

// Class value -> label: truncation toward zero where an int can hold it.
ObjectLabel labelOf(float value) {
    // Compared in double, where both bounds are exact: any value strictly between them truncates
    // into int32 range. For example, 3.7 gives 3, -0.9 gives 0, and 3e9 or NaN gives -1.
    const double v = value;
    if (!(v > -2147483649.0 && v < 2147483648.0)) return static_cast<ObjectLabel>(-1);  // NaN fails both
    return static_cast<ObjectLabel>(static_cast<std::int32_t>(v));
}

}  // namespace

// For 640x480 with shortSide 352, longestLongSide 512 and alignment 32: scale is 352/480, the long
// side 469.3 rounds to 480, which is within 512, so the size is 480x352. Throws on an empty size
// or an alignment below 1.
cv::Size resizeShortWithinSize(int cols, int rows, int shortSide, int longestLongSide, int alignment) {
    if (cols <= 0 || rows <= 0) throw std::runtime_error("ResizeShortWithin: the image is empty");
    if (alignment < 1) throw std::runtime_error("ResizeShortWithin: alignment must be positive");
    const double align = alignment;
    double scale = static_cast<double>(shortSide) / std::min(rows, cols);
    const double longSide = std::max(rows, cols);
    // When the aligned long side would exceed longestLongSide, the scale is cut so that the long
    // side is the largest multiple of alignment within it. For 1920x480 at 352/512/32 the long
    // side would be 1408, so scale becomes 512/1920 and the size is 512x128.
    if (std::round(scale * longSide / align) * align > longestLongSide)
        scale = std::floor(longestLongSide / align) * align / longSide;
    const int width = static_cast<int>(std::round(cols * scale * (1.0 / align)) * align);
    const int height = static_cast<int>(std::round(rows * scale * (1.0 / align)) * align);
    // A side of a very elongated image rounds to 0 pixels, which no resize
    // can produce: it keeps one.
    return {std::max(width, 1), std::max(height, 1)};
}

cv::Mat ResizeShortWithin(cv::Mat image, int shortSide, int longestLongSide, int alignment) {
    const cv::Size size = resizeShortWithinSize(image.cols, image.rows, shortSide, longestLongSide, alignment);
    cv::Mat resized;
    cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
    return resized;
}

// Appends one box per row: class, probability, then left, top, right and bottom multiplied by the
// given image size, with width as right minus left and height as bottom minus top. Adds nothing on
// a null pointer, another row width or a count that is not positive, and leaves boxes already in
// the vector.
void decodeDetections(const float* values, int width, int count, int imageCols, int imageRows,
                      std::vector<BoundingBox>& boxes) {
    if (values == nullptr || width != kDetectionRowWidth || count <= 0) return;
    const float cols = static_cast<float>(imageCols);
    const float rows = static_cast<float>(imageRows);
    for (int i = 0; i < count; ++i) {
        const float* r = values + static_cast<size_t>(i) * kDetectionRowWidth;
        BoundingBox box{};
        box.label = labelOf(r[0]);
        box.probability = r[1];
        box.top_left = Point<float>{r[2] * cols, r[3] * rows};
        box.width = r[4] * cols - box.top_left.x;
        box.height = r[5] * rows - box.top_left.y;
        boxes.push_back(box);
    }
}

ObjectDetector::ObjectDetector(const ConfigurationOptions& options, unsigned int threadCount)
    : modelName(OBJECT_DETECTOR_V1_MODEL_NAME), downloadName(OBJECT_DETECTOR_V1_DOWNLOAD_NAME) {
    ModelBuffers buffers;
    loadModelFile(net, buffers, options.models_path, modelName, downloadName);
    // Moving keeps the vectors' storage, which the network may use in place.
    modelBuffer = std::move(buffers.modelBuffer);
    paramBuffer = std::move(buffers.paramBuffer);
    objModel = options.obj_model;
    // numThreads keeps its starting value unless threadCount is lower, and 0 becomes 1.
    if (threadCount < numThreads) numThreads = threadCount;
    if (numThreads == 0) numThreads = 1;
}

ObjectDetector::~ObjectDetector() { net.clear(); }

void ObjectDetector::detectMobilenetv2(const cv::Mat& image, std::vector<BoundingBox>& boxes) const {
    static const float mean_vals[3] = {127.5f, 127.5f, 127.5f};
    static const float norm_vals[3] = {1.0f / 127.5f, 1.0f / 127.5f, 1.0f / 127.5f};
    // Cleared first, so every early return below leaves no boxes from an earlier call.
    boxes.clear();
    if (image.empty()) throw std::runtime_error("ResizeShortWithin: the image is empty");
    if (image.type() != CV_8UC3) throw std::runtime_error("The object detector needs an 8-bit, 3-channel image");

    const bool fast = objModel == ObjectDetectionModel::FAST;
    const cv::Mat resized = ResizeShortWithin(image, fast ? 224 : 352, fast ? 288 : 512, 32);
    // The image's own channel order.
    ncnn::Mat in = ncnn::Mat::from_pixels(resized.data, ncnn::Mat::PIXEL_RGB, resized.cols, resized.rows,
                                          static_cast<int>(resized.step));
    in.substract_mean_normalize(mean_vals, norm_vals);

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    ncnn::Mat out;
    if (ex.input("data", in) != 0 || ex.extract("detection_out", out) != 0 || out.empty() ||
        out.elemsize != sizeof(float) || out.dims > 2)
        return;
    // A 2-D output holds h rows of w floats and a 1-D output one row. Boxes are scaled by the
    // original image, not the resized one.
    decodeDetections(static_cast<const float*>(out.data), out.w, out.dims == 2 ? out.h : 1, image.cols, image.rows,
                     boxes);
}

std::string ObjectDetector::getLabelAsString(ObjectLabel label) {
    const auto value = static_cast<std::int32_t>(label);
    if (value < 0 || static_cast<size_t>(value) >= kObjectLabelNames.size())
        throw std::runtime_error("Unexpected object class encountered!");
    return std::string(kObjectLabelNames[static_cast<size_t>(value)]);
}

}  // namespace Zomerlin
