// PoseEstimator: the 17 body joints of one person in an RGB image (in
// practice a crop around a "person" box), and the skeleton drawn from them.
//
// The image is resized to 192 wide by 256 high by the inference library's
// bilinear pixel resize, normalised per channel as (v - mean) / 255 with the
// means (122.4, 116.535, 103.53), and given to the network under "data"; the
// network gives one heatmap per joint under "conv7_fwd", in `joints` order.
// Each joint is the top-left corner of its heatmap's maximum cell, scaled to
// the image.
//
//   PoseEstimator::estimate  resize, one forward of the network
//   decodePoseHeatmaps  heatmaps -> landmarks (pure)
//   drawPose  landmarks -> lines and circles on the caller's pixels
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "model_names.h"  // BODY_POSE_MODEL, BODY_POSE_DOWNLOAD_NAME
#include "ncnn/net.h"
#include "zm_types.h"

namespace Zomerlin {

// Joint names by heatmap index: "nose", "left eye", ... "right ankle".
extern const std::array<std::string, 17> joints;

// Landmark score below which draw leaves a joint and its lines out.
inline constexpr float kPoseDrawThreshold = 0.2f;

// Replaces `landmarks` with one entry per heatmap, for the first
// min(`channels`, 17) heatmaps (a network giving more has no names for the
// rest). Heatmap c holds `w` x `h` values, row by row, starting at
// values + c * cstep. Its maximum is found scanning rows from the top and
// each row from the left, starting from the value 0 at (0, 0); only a
// strictly greater value replaces it (ties keep the first; no positive value
// gives (0, 0) with score 0). The point is (float(column * imageCols) /
// float(w), float(row * imageRows) / float(h)): the cell's top-left corner in
// pixels of the image. Label: joints[c]. Nothing is read when w, h or
// channels is not positive (`landmarks` is then emptied).
void decodePoseHeatmaps(const float* values, int w, int h, int channels, size_t cstep, int imageCols, int imageRows,
                        std::vector<Landmark>& landmarks);

// Draws one person's skeleton onto the pixels of `image` (shared with the
// caller; any 3- or 4-channel 8-bit image): for each joint pair of the
// skeleton, in order, whose two landmarks exist in the list and both score at
// least 0.2, a line in (255, 0, 0) of the image's channel order, thickness
// 2; then for each landmark scoring at least 0.2, a filled circle of radius
// 3 in (0, 255, 0). Points are rounded to the nearest integer, halves to
// even. A list shorter than 17 draws the pairs whose indices it holds.
void drawPose(const cv::Mat& image, const std::vector<Landmark>& landmarks);

class PoseEstimator {
public:
    // Loads the network from BODY_POSE_MODEL in `options.models_path` (the
    // only option read) through the shared model-file loading sequence
    // (model_loader.h). Throws std::runtime_error "Unable to open model file
    // (body_pose_estimator_v1.zomerlin.enc). Be sure to run
    // download_body_pose_estimator.sh and set the modelsPath correctly" when
    // the file is missing, the archive and cipher errors of the model-file
    // reader, and "There was an error loading the model file into memory".
    // Inference asks for min(`threadCount`, 4) threads, at least 1.
    PoseEstimator(const ConfigurationOptions& options, unsigned int threadCount);
    ~PoseEstimator();
    PoseEstimator(const PoseEstimator&) = delete;
    PoseEstimator& operator=(const PoseEstimator&) = delete;

    // Replaces `landmarks` with the joints of the person in `image` (8-bit,
    // 3-channel RGB), in its pixels (decodePoseHeatmaps). Throws
    // std::runtime_error "The pose estimator needs a non-empty 8-bit,
    // 3-channel image" otherwise (before anything runs); leaves `landmarks`
    // empty when the network cannot run. Thread-safe: each call runs its own
    // inference context.
    void estimate(const cv::Mat& image, std::vector<Landmark>& landmarks) const;

    // drawPose.
    void draw(const cv::Mat& image, const std::vector<Landmark>& landmarks) const;

private:
    // Fixed after construction.
    ncnn::Net net;
    std::uint32_t numThreads = 4;
    // Decrypted parameter text and weights, kept for the object's life as the
    // inference library may use them in place.
    std::vector<unsigned char> paramBuffer;
    std::vector<unsigned char> modelBuffer;
};

}  // namespace Zomerlin
