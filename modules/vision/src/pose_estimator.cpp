/*
 * Estimates 17 body joints in an 8-bit, 3-channel image with one loaded ncnn network, and draws
 * them. estimate resizes the image to 192x256 inside ncnn, normalises it, runs input "data" to
 * output "conv7_fwd" and passes the float maps to decodePoseHeatmaps. That function takes each
 * channel's highest point as a joint named from joints and scales it to the image. drawPose,
 * reached through PoseEstimator::draw, connects joint pairs and marks the joints that score at
 * least kPoseDrawThreshold. The constructor keeps the network's buffers as members for the
 * object's life.
 */
#include "pose_estimator.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "model_loader.h"

namespace Zomerlin {

// Channel c of the network output is named joints[c], and drawPose's pairs index landmarks in this
// same order.
const std::array<std::string, 17> joints = {
    "nose",         "left eye",      "right eye",  "left ear",    "right ear",  "left shoulder",
    "right shoulder", "left elbow",  "right elbow", "left wrist", "right wrist", "left hip",
    "right hip",    "left knee",     "right knee", "left ankle",  "right ankle"};

namespace {

// Network input size (width x height).
constexpr int kInputWidth = 192;
constexpr int kInputHeight = 256;

}  // namespace

// Each landmark is its channel's largest value and its place, scaled from the w x h map to the
// image: bestX 24 on a map 48 wide, for an image 640 wide, gives 24*640/48 = 320. Clears landmarks
// first, returns none on a null pointer or an empty size, and reads at most 17 channels, each
// cstep floats apart.
void decodePoseHeatmaps(const float* values, int w, int h, int channels, size_t cstep, int imageCols, int imageRows,
                        std::vector<Landmark>& landmarks) {
    landmarks.clear();
    if (values == nullptr || w <= 0 || h <= 0 || channels <= 0) return;
    const int count = std::min(channels, static_cast<int>(joints.size()));
    for (int c = 0; c < count; ++c) {
        const float* map = values + static_cast<size_t>(c) * cstep;
        // Starting at 0 with a strict comparison means a map with no positive value yields (0, 0)
        // with score 0, and a tie keeps the first point in row order.
        float best = 0.0f;
        int bestX = 0, bestY = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float v = map[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
                if (v > best) {
                    best = v;
                    bestX = x;
                    bestY = y;
                }
            }
        }
        // Products in integers, the division in single precision.
        const long long px = static_cast<long long>(bestX) * imageCols;
        const long long py = static_cast<long long>(bestY) * imageRows;
        landmarks.push_back(Landmark{Point<float>{static_cast<float>(px) / static_cast<float>(w),
                                                  static_cast<float>(py) / static_cast<float>(h)},
                                     best, joints[static_cast<size_t>(c)]});
    }
}

// Draws into the caller's image. A pair is drawn only when both of its landmarks exist and score
// at least kPoseDrawThreshold, so a list shorter than 17 just loses the pairs it cannot reach.
void drawPose(const cv::Mat& image, const std::vector<Landmark>& landmarks) {
    static const int joint_pairs[16][2] = {{0, 1},  {1, 3},   {0, 2},   {2, 4},   {5, 6},   {5, 7},
                                           {7, 9},  {6, 8},   {8, 10},  {5, 11},  {6, 12},  {11, 12},
                                           {11, 13}, {12, 14}, {13, 15}, {14, 16}};
    // A header over the caller's pixels: drawing changes them in place.
    cv::Mat canvas = image;
    const auto at = [](const Landmark& l) { return cv::Point(cvRound(l.point.x), cvRound(l.point.y)); };
    const size_t n = landmarks.size();
    for (const auto& pair : joint_pairs) {
        const size_t a = static_cast<size_t>(pair[0]), b = static_cast<size_t>(pair[1]);
        if (a >= n || b >= n) continue;
        if (landmarks[a].score < kPoseDrawThreshold || landmarks[b].score < kPoseDrawThreshold) continue;
        cv::line(canvas, at(landmarks[a]), at(landmarks[b]), cv::Scalar(255, 0, 0), 2, cv::LINE_8);
    }
    // Joints are drawn after the lines, so each dot sits on top of the lines through it.
    for (const Landmark& l : landmarks) {
        if (l.score < kPoseDrawThreshold) continue;
        cv::circle(canvas, at(l), 3, cv::Scalar(0, 255, 0), cv::FILLED, cv::LINE_8);
    }
}

PoseEstimator::PoseEstimator(const ConfigurationOptions& options, unsigned int threadCount) {
    ModelBuffers buffers;
    loadModelFile(net, buffers, options.models_path, BODY_POSE_MODEL, BODY_POSE_DOWNLOAD_NAME);
    // Moving keeps the vectors' storage, which the network may use in place.
    paramBuffer = std::move(buffers.paramBuffer);
    modelBuffer = std::move(buffers.modelBuffer);
    // At most 4 threads, and at least 1.
    numThreads = std::min(threadCount, 4u);
    if (numThreads == 0) numThreads = 1;
}

PoseEstimator::~PoseEstimator() { net.clear(); }

void PoseEstimator::estimate(const cv::Mat& image, std::vector<Landmark>& landmarks) const {
    static const float mean_vals[3] = {122.4f, 116.535f, 103.53f};
    static const float norm_vals[3] = {1.0f / 255.0f, 1.0f / 255.0f, 1.0f / 255.0f};
    if (image.empty() || image.type() != CV_8UC3)
        throw std::runtime_error("The pose estimator needs a non-empty 8-bit, 3-channel image");

    // The image's own channel order, resized inside the inference library.
    ncnn::Mat in = ncnn::Mat::from_pixels_resize(image.data, ncnn::Mat::PIXEL_RGB, image.cols, image.rows,
                                                 static_cast<int>(image.step), kInputWidth, kInputHeight);
    in.substract_mean_normalize(mean_vals, norm_vals);

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    ncnn::Mat out;
    const bool ran = ex.input("data", in) == 0 && ex.extract("conv7_fwd", out) == 0 && !out.empty() &&
                     out.elemsize == sizeof(float);
    // Cleared before the check, so a failed run returns an empty list rather than an earlier
    // result.
    landmarks.clear();
    if (!ran) return;
    // A 3-D output gives its c maps, a 2-D output one map of h rows, and a 1-D output a single
    // row.
    const int channels = out.dims == 3 ? out.c : 1;
    const int h = out.dims >= 2 ? out.h : 1;
    decodePoseHeatmaps(static_cast<const float*>(out.data), out.w, h, channels, out.cstep, image.cols, image.rows,
                       landmarks);
}

void PoseEstimator::draw(const cv::Mat& image, const std::vector<Landmark>& landmarks) const {
    drawPose(image, landmarks);
}

}  // namespace Zomerlin
