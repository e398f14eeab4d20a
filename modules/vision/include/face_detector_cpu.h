// FaceDetectorCPU: the processor backend of FaceDetector, a single-shot
// anchor detector (three output strides, two square anchors per position).
//
// Network contract (the compiled-in one, or any network handed to the second
// constructor):
//   input  "data": the resized image, 3 channels R, G, B, raw values 0..255.
//   output, per stride S in {32, 16, 8}, three blobs of the same w x h:
//     "face_rpn_cls_prob_reshape_strideS"  >= 4 channels: 0, 1 background and
//                                          2, 3 face probability of anchors 0, 1
//     "face_rpn_bbox_pred_strideS"         >= 8 channels: dx, dy, dw, dh of
//                                          anchor 0, then of anchor 1
//     "face_rpn_landmark_pred_strideS"     >= 20 channels: x, y offsets of the
//                                          five landmarks of anchor 0, then 1
//
// The image is scaled so that the reference face height (smallest_face_height,
// or rows / 32 in dynamic mode, at least 16) becomes 16 pixels, the side of the
// smallest anchor; candidates are filtered by score and height, sorted and
// thinned by non-maximum suppression (overlap ratio above 0.4).
//
// Threads: not modified after construction; detectFaces may run on any number
// of threads at once (each call has its own inference context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "ncnn/mat.h"
#include "ncnn/net.h"
#include "zm_types.h"

namespace spdlog {
class logger;
}

namespace Zomerlin {

// One candidate face while detection runs, in pixels of the caller's image.
struct FaceObject {
    cv::Rect_<float> rect;
    // Left eye, right eye, nose, left mouth corner, right mouth corner.
    cv::Point2f landmark[5];
    float prob;
};

class FaceDetectorCPU {
public:
    // Loads the compiled-in network. smallest_face_height below 16 (other than
    // -1, the dynamic mode) is raised to 16 with a warning on `logger`;
    // fd_filter chooses the score threshold; at most 4 threads are used.
    // Throws std::runtime_error "There was an error loading the model file
    // into memory" when the network does not load.
    FaceDetectorCPU(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger, unsigned numThreads);

    // The same with another network that keeps the contract above.
    // `paramText` must be NUL-terminated; `weights` (read within
    // `weightsLength` bytes) must outlive the detector, which may use them in
    // place.
    FaceDetectorCPU(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger, unsigned numThreads,
                    const char* paramText, const unsigned char* weights, std::size_t weightsLength);

    ~FaceDetectorCPU();
    FaceDetectorCPU(const FaceDetectorCPU&) = delete;
    FaceDetectorCPU& operator=(const FaceDetectorCPU&) = delete;

    // `image`: 8-bit, 3-channel RGB; rows need not be packed.
    // On NO_ERROR `faces` is replaced by the faces found (possibly none), in
    // descending score; boxes are clamped to the image, landmarks are not.
    // Returns FAILED, leaving `faces` untouched, when the image is not 8-bit
    // 3-channel, its shorter side is under 20 pixels, or the network fails or
    // gives an output blob that breaks the contract above.
    ErrorCode detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces) const;

private:
    void init(const ConfigurationOptions& options, unsigned threadCount);

    // Fixed after construction.
    float probThreshold;
    float nmsThreshold;
    std::int32_t smallestFaceHeight;  // >= 16, or -1 in dynamic mode
    bool dynamicFaceHeight;
    ncnn::Net net;
    unsigned numThreads;
    std::shared_ptr<spdlog::logger> logger;
};

// Decode steps of FaceDetectorCPU::detectFaces: pure functions of arrays.

// Anchor table: one row (x0, y0, x1, y1) per ratio and, within a ratio, per
// scale, all centred on (base_size / 2, base_size / 2). `ratios` and `scales`
// are 1-D float Mats.
ncnn::Mat generate_anchors(int base_size, const ncnn::Mat& ratios, const ncnn::Mat& scales);

// Appends the candidates of one stride to `faceobjects`. With A = anchors.h,
// anchor q reads score channel q + A, box channels 4q..4q+3 and landmark
// channels 10q..10q+9 of blobs of the score blob's w x h.
// REQUIRES: the three blobs share w and h and have at least 2A, 4A and 10A
// float channels.
// Keeps a position whose score is >= prob_threshold and whose scaled box
// height is > smallestFaceHeight (pass -1 to keep every height). Coordinates
// are computed in float, then multiplied by `scale` in double.
void generate_proposals(const ncnn::Mat& anchors, int feat_stride, const ncnn::Mat& score_blob,
                        const ncnn::Mat& bbox_blob, const ncnn::Mat& landmark_blob, float prob_threshold,
                        std::vector<FaceObject>& faceobjects, double scale, int smallestFaceHeight);

// Sorts faceobjects[left..right] by prob, highest first, in place. The order
// among equal scores is part of the result (a fixed quicksort); the recursion
// depth stays within log2 of the range.
void qsort_descent_inplace(std::vector<FaceObject>& faceobjects, int left, int right);

// Indices (in list order) of the candidates kept from a list sorted by prob:
// a candidate is dropped when its intersection over union with an already
// kept one is greater than nms_threshold. `picked` is cleared first.
void nms_sorted_bboxes(const std::vector<FaceObject>& faceobjects, std::vector<int>& picked, float nms_threshold);

}  // namespace Zomerlin
