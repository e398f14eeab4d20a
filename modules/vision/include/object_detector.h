// ObjectDetector: objects of the 21 ObjectLabel classes in an RGB image, as
// BoundingBox records in pixels of the image given.
//
// The image is resized so that its short side reaches a target and its long
// side stays within a limit, both sides multiples of 32 (ResizeShortWithin);
// the network takes it under "data" normalised as (v - 127.5) / 127.5 and
// gives one row of six values per detection under "detection_out": class,
// probability, left, top, right, bottom, the corners as fractions 0..1 of the
// image. Any confidence threshold and overlap suppression are the network's.
//
//   resizeShortWithinSize  image size -> network input size (pure)
//   ObjectDetector::detectMobilenetv2  resize, one forward of the network
//   decodeDetections  detection rows -> boxes (pure)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "model_names.h"  // OBJECT_DETECTOR_V1_MODEL_NAME, OBJECT_DETECTOR_V1_DOWNLOAD_NAME
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// Values per detection row of "detection_out".
inline constexpr int kDetectionRowWidth = 6;

// The size ResizeShortWithin gives an image of `cols` x `rows` (double
// precision, rounding halves away from zero):
//   scale = shortSide / min(rows, cols);
//   when round(scale * max(rows, cols) / alignment) * alignment > longestLongSide:
//     scale = floor(longestLongSide / alignment) * alignment / max(rows, cols);
//   width = round(cols * scale / alignment) * alignment, height likewise;
//   a side that comes out 0 (a very elongated image) is 1.
// Throws std::runtime_error
// "ResizeShortWithin: the image is empty" when `cols` or `rows` is not
// positive, and "ResizeShortWithin: alignment must be positive" for an
// alignment below 1.
cv::Size resizeShortWithinSize(int cols, int rows, int shortSide, int longestLongSide, int alignment);

// `image` resized (cv::resize, bilinear) to resizeShortWithinSize. Throws as
// resizeShortWithinSize (an empty image never reaches the division).
cv::Mat ResizeShortWithin(cv::Mat image, int shortSide, int longestLongSide, int alignment);

// Appends one box per detection row: `count` rows of `width` values each,
// contiguous in `values`. A width other than kDetectionRowWidth gives no
// boxes (the output is not detection rows). Per row: label = the class value
// truncated toward zero (-1 when it is NaN or outside the int range);
// probability = the second value; top_left = (left * imageCols,
// top * imageRows); width = right * imageCols - top_left.x, height likewise
// (single precision). No threshold, suppression or clamping: corners outside
// 0..1 are kept.
void decodeDetections(const float* values, int width, int count, int imageCols, int imageRows,
                      std::vector<BoundingBox>& boxes);

class ObjectDetector {
public:
    // Loads the network from OBJECT_DETECTOR_V1_MODEL_NAME in
    // `options.models_path` through the shared model-file loading sequence
    // (model_loader.h); reads `options.obj_model` for the input size.
    // Throws std::runtime_error "Unable to open model file
    // (object_detector_v1.zomerlin.enc). Be sure to run
    // download_object_detector_v1.sh and set the modelsPath correctly" when
    // the file is missing, the archive and cipher errors of the model-file
    // reader, and "There was an error loading the model file into memory".
    // Inference asks for min(`threadCount`, 4) threads, at least 1.
    ObjectDetector(const ConfigurationOptions& options, unsigned int threadCount);
    ~ObjectDetector();
    ObjectDetector(const ObjectDetector&) = delete;
    ObjectDetector& operator=(const ObjectDetector&) = delete;

    // Clears `boxes`, then fills them with the network's detections in
    // `image` (8-bit, 3-channel RGB), in its pixels. The input is `image`
    // resized by ResizeShortWithin: short side 224 within 288 for FAST, 352
    // within 512 otherwise, multiples of 32. Throws std::runtime_error
    // "ResizeShortWithin: the image is empty" for an empty image and
    // "The object detector needs an 8-bit, 3-channel image" for any other
    // type (before anything runs); leaves `boxes` empty when the network
    // cannot run. Thread-safe: each call runs its own inference context.
    void detectMobilenetv2(const cv::Mat& image, std::vector<BoundingBox>& boxes) const;

    // The class name of `label` ("background", "aeroplane", ... "tvmonitor");
    // throws std::runtime_error "Unexpected object class encountered!" for a
    // value outside 0 to 20.
    static std::string getLabelAsString(ObjectLabel label);

private:
    // Fixed after construction.
    std::string modelName;
    std::string downloadName;
    ncnn::Net net;
    ObjectDetectionModel objModel = ObjectDetectionModel::ACCURATE;
    std::uint32_t numThreads = 4;
    // Decrypted weights and parameter text, kept for the object's life as the
    // inference library may use them in place.
    std::vector<unsigned char> modelBuffer;
    std::vector<unsigned char> paramBuffer;
};

}  // namespace Zomerlin
