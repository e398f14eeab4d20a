/*
 * Finds faces and their five landmarks in an 8-bit 3-channel image, using either the embedded
 * network or one given by the caller. detectFaces resizes the image so the reference face height
 * becomes 16 input pixels and runs one extraction. For each of three strides (32, 16, 8) it builds
 * two square anchors and decodes every cell scoring at least the filter's threshold into a box and
 * landmarks in image pixels. The candidates of all strides are sorted by descending score, thinned
 * by greedy overlap suppression, clamped to the image and written out. init sets every tuning
 * field before the network is loaded, and detectFaces only reads them.
 */
#include "face_detector_cpu.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include <spdlog/logger.h>

#include "embedded/mnet_25_opt_bin.h"
#include "embedded/mnet_25_opt_param.h"
#include "model_loader.h"

namespace Zomerlin {

namespace {

// Configured heights below this are raised to it, and so is the dynamic estimate.
constexpr int kMinFaceHeight = 16;      // side of the smallest anchor
constexpr int kMinImageSide = 20;
constexpr unsigned kMaxThreads = 4;
// Overlap (intersection over union) above which a lower-scored box is suppressed.
constexpr float kNmsThreshold = 0.4f;

// Candidates scoring below the chosen filter's threshold are dropped before suppression.
float thresholdFor(FaceDetectionFilter filter) {
    switch (filter) {
        case FaceDetectionFilter::HIGH_RECALL: return 0.15f;
        case FaceDetectionFilter::HIGH_PRECISION: return 0.89f;
        case FaceDetectionFilter::BALANCED: return 0.722f;
        default: return 0.01f;  // UNFILTERED and any out-of-range value
    }
}

// Output blob names of one stride and the two anchor scales used at it.
struct StrideOutputs {
    int stride;
    const char* score;
    const char* bbox;
    const char* landmark;
    float scales[2];
};

// With base size 16 the scales give anchors 512 and 256 pixels wide at stride 32, 128 and 64 at
// stride 16, and 32 and 16 at stride 8.
constexpr StrideOutputs kStrides[] = {
    {32, "face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
     {32.f, 16.f}},
    {16, "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
     {8.f, 4.f}},
    {8, "face_rpn_cls_prob_reshape_stride8", "face_rpn_bbox_pred_stride8", "face_rpn_landmark_pred_stride8",
     {2.f, 1.f}},
};

// One ratio times two scales per feature-map cell.
constexpr int kAnchorsPerPosition = 2;

// The three blobs of a stride must be float feature maps of one size with the
// channels generate_proposals reads for two anchors.
bool usableStrideBlobs(const ncnn::Mat& score, const ncnn::Mat& bbox, const ncnn::Mat& landmark) {
    for (const ncnn::Mat* m : {&score, &bbox, &landmark})
        if (m->empty() || m->elemsize != sizeof(float) || m->w <= 0 || m->h <= 0) return false;
    if (bbox.w != score.w || bbox.h != score.h || landmark.w != score.w || landmark.h != score.h) return false;
    return score.c >= 2 * kAnchorsPerPosition && bbox.c >= 4 * kAnchorsPerPosition &&
           landmark.c >= 10 * kAnchorsPerPosition;
}

// Multiplies in double, then rounds back to float, turning network-input pixels into image pixels.
float scaled(float v, double scale) { return static_cast<float>(v * scale); }

}  // namespace

// Loads the network compiled into the binary.
FaceDetectorCPU::FaceDetectorCPU(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                                 unsigned numThreads)
    : logger(std::move(logger)) {
    init(options, numThreads);
    loadNetwork(net, reinterpret_cast<const char*>(mnet_25_opt_param), mnet_25_opt_bin, mnet_25_opt_bin_len);
}

// Same setup, with a parameter text and weights given by the caller.
FaceDetectorCPU::FaceDetectorCPU(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                                 unsigned numThreads, const char* paramText, const unsigned char* weights,
                                 std::size_t weightsLength)
    : logger(std::move(logger)) {
    init(options, numThreads);
    loadNetwork(net, paramText, weights, weightsLength);
}

FaceDetectorCPU::~FaceDetectorCPU() { net.clear(); }

// A smallest_face_height of -1 selects the dynamic reference height (rows / 32 in detectFaces).
// The -1 is then kept in smallestFaceHeight and passed on as the proposal height filter. The
// thread count is min(threadCount, 4), and a threadCount of 0 stays 0.
void FaceDetectorCPU::init(const ConfigurationOptions& options, unsigned threadCount) {
    smallestFaceHeight = options.smallest_face_height;
    dynamicFaceHeight = options.smallest_face_height == -1;
    numThreads = kMaxThreads;
    nmsThreshold = kNmsThreshold;
    if (!dynamicFaceHeight && smallestFaceHeight < kMinFaceHeight) {
        if (logger)
            logger->warn("smallestFaceHeight must be at least 16 pixels. Using smallestFaceHeight of 16 instead");
        smallestFaceHeight = kMinFaceHeight;
    }
    probThreshold = thresholdFor(options.fd_filter);
    if (threadCount < kMaxThreads) numThreads = threadCount;
}

ErrorCode FaceDetectorCPU::detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces) const {
    // The pixel data is read as RGB.
    if (image.empty() || image.type() != CV_8UC3 || image.dims != 2) return ErrorCode::FAILED;
    const int rows = image.rows;
    const int cols = image.cols;
    // The row stride is passed to the resize as an int.
    if (image.step[0] > static_cast<size_t>(INT_MAX)) return ErrorCode::FAILED;

    int referenceHeight = dynamicFaceHeight ? rows / 32 : smallestFaceHeight;
    if (referenceHeight < kMinFaceHeight) referenceHeight = kMinFaceHeight;
    const int shorterSide = std::min(rows, cols);
    // Images with a side under 20 pixels fail before any inference.
    if (shorterSide < kMinImageSide) return ErrorCode::FAILED;

    // The reference face becomes 16 pixels tall in the network input. The
    // size is computed in double, then truncated; the scale-back factor stays
    // Z / 16 although the truncated size is not exactly the image size x 16/Z.
    const double z = static_cast<double>(std::min(referenceHeight, shorterSide));
    // A fixed height above the shorter side is capped by it in z. Example, dynamic, 1080 x 1920:
    // reference 33, input 930 x 523 (930.9 and 523.6 truncated), scale 33 / 16 = 2.0625.
    const int inputWidth = static_cast<int>((cols * 16.0) / z);
    const int inputHeight = static_cast<int>((rows * 16.0) / z);
    const double scale = z * 0.0625;

    ncnn::Mat input = ncnn::Mat::from_pixels_resize(image.data, ncnn::Mat::PIXEL_RGB, cols, rows,
                                                    static_cast<int>(image.step[0]), inputWidth, inputHeight);
    // An input the resize could not produce fails the call.
    if (input.empty()) return ErrorCode::FAILED;

    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(numThreads));
    if (ex.input("data", input) != 0) return ErrorCode::FAILED;

    std::vector<FaceObject> candidates;
    // A stride with missing or malformed blobs fails the whole call and discards earlier strides'
    // candidates; faces is then left untouched.
    for (const StrideOutputs& s : kStrides) {
        ncnn::Mat score, bbox, landmark;
        if (ex.extract(s.score, score) != 0 || ex.extract(s.bbox, bbox) != 0 ||
            ex.extract(s.landmark, landmark) != 0)
            return ErrorCode::FAILED;
        if (!usableStrideBlobs(score, bbox, landmark)) return ErrorCode::FAILED;

        // Ratio 1 gives rw = rh = 16, so at stride 32 the anchors are (-248, -248, 264, 264) and
        // (-120, -120, 136, 136), both centred on (8, 8).
        ncnn::Mat ratios(1);
        ratios[0] = 1.f;
        ncnn::Mat scales(2);
        scales[0] = s.scales[0];
        scales[1] = s.scales[1];
        const ncnn::Mat anchors = generate_anchors(16, ratios, scales);
        // Appends this stride's candidates, already in image pixels, to the one shared list.
        generate_proposals(anchors, s.stride, score, bbox, landmark, probThreshold, candidates, scale,
                           smallestFaceHeight);
    }

    // Descending by score, so suppression keeps the higher-scored box of any overlapping pair.
    if (!candidates.empty()) qsort_descent_inplace(candidates, 0, static_cast<int>(candidates.size()) - 1);
    std::vector<int> picked;
    nms_sorted_bboxes(candidates, picked, nmsThreshold);

    // Box corners are clamped into [0, cols - 1] x [0, rows - 1]. Landmarks are copied unclamped
    // and may lie outside the image.
    const float maxX = static_cast<float>(cols - 1);
    const float maxY = static_cast<float>(rows - 1);
    const auto clamp = [](float v, float hi) { return std::max(std::min(v, hi), 0.f); };
    faces.clear();
    faces.reserve(picked.size());
    // Picked indices ascend in the sorted list, so faces come out in descending score order.
    for (int index : picked) {
        const FaceObject& obj = candidates[static_cast<size_t>(index)];
        FaceBoxAndLandmarks face{};
        face.top_left = {clamp(obj.rect.x, maxX), clamp(obj.rect.y, maxY)};
        face.bottom_right = {clamp(obj.rect.x + obj.rect.width, maxX), clamp(obj.rect.y + obj.rect.height, maxY)};
        face.landmarks.reserve(5);
        for (const cv::Point2f& p : obj.landmark) face.landmarks.push_back({p.x, p.y});
        face.score = obj.prob;
        faces.push_back(std::move(face));
    }
    return ErrorCode::NO_ERROR;
}

// Gives one row (x0, y0, x1, y1) per ratio and scale pair, ratio-major, centred on (base/2,
// base/2). Width round(base / sqrt(ratio)) and height round(width x ratio) keep the area near base
// squared before scaling. The result is empty when the allocation fails.
ncnn::Mat generate_anchors(int base_size, const ncnn::Mat& ratios, const ncnn::Mat& scales) {
    const int numRatio = ratios.w;
    const int numScale = scales.w;
    ncnn::Mat anchors;
    anchors.create(4, numRatio * numScale);
    if (anchors.empty()) return anchors;

    const float cx = base_size * 0.5f;
    const float cy = base_size * 0.5f;
    for (int i = 0; i < numRatio; i++) {
        const float ar = ratios[i];
        const float rw = std::round(base_size / std::sqrt(ar));
        const float rh = std::round(rw * ar);
        for (int j = 0; j < numScale; j++) {
            const float k = scales[j];
            const float halfW = rw * k * 0.5f;
            const float halfH = rh * k * 0.5f;
            float* anchor = anchors.row(i * numScale + j);
            anchor[0] = cx - halfW;
            anchor[1] = cy - halfH;
            anchor[2] = cx + halfW;
            anchor[3] = cy + halfH;
        }
    }
    return anchors;
}

void generate_proposals(const ncnn::Mat& anchors, int feat_stride, const ncnn::Mat& score_blob,
                        const ncnn::Mat& bbox_blob, const ncnn::Mat& landmark_blob, float prob_threshold,
                        std::vector<FaceObject>& faceobjects, double scale, int smallestFaceHeight) {
    const int w = score_blob.w;
    const int h = score_blob.h;
    const int numAnchors = anchors.h;
    const float minHeight = static_cast<float>(smallestFaceHeight);

    for (int q = 0; q < numAnchors; q++) {
        const float* anchor = anchors.row(q);
        const float aw = anchor[2] - anchor[0];
        const float ah = anchor[3] - anchor[1];
        // Anchor q reads score channel q + numAnchors, bbox channels 4q to 4q+3 and landmark
        // channels 10q to 10q+9; usableStrideBlobs checks that these exist.
        const ncnn::Mat score = score_blob.channel(q + numAnchors);
        const ncnn::Mat dxs = bbox_blob.channel(q * 4 + 0);
        const ncnn::Mat dys = bbox_blob.channel(q * 4 + 1);
        const ncnn::Mat dws = bbox_blob.channel(q * 4 + 2);
        const ncnn::Mat dhs = bbox_blob.channel(q * 4 + 3);
        ncnn::Mat marks[10];
        for (int k = 0; k < 10; k++) marks[k] = landmark_blob.channel(q * 10 + k);

        for (int i = 0; i < h; i++) {
            // Cell (i, j) shifts the anchor by i and j times the stride.
            const float anchorY = anchor[1] + static_cast<float>(i * feat_stride);
            for (int j = 0; j < w; j++) {
                const float anchorX = anchor[0] + static_cast<float>(j * feat_stride);
                const size_t index = static_cast<size_t>(i) * w + j;
                const float prob = score[index];
                if (prob < prob_threshold) continue;

                // Centre offsets scale with the anchor side, and width and height are log-space
                // deltas passed through exp. Example at stride 32, anchor 512 wide, cell (0, 1),
                // zero deltas: centre x = -216 + 256 = 40, box x = 40 - 256 = -216, width 513,
                // each then multiplied by scale.
                const float cx = anchorX + aw * 0.5f;
                const float cy = anchorY + ah * 0.5f;
                const float pcx = cx + aw * dxs[index];
                const float pcy = cy + ah * dys[index];
                const float pw = aw * std::exp(dws[index]);
                const float ph = ah * std::exp(dhs[index]);

                FaceObject obj;
                obj.rect.x = scaled(pcx - pw * 0.5f, scale);
                obj.rect.y = scaled(pcy - ph * 0.5f, scale);
                obj.rect.width = scaled(pw + 1.f, scale);
                obj.rect.height = scaled(ph + 1.f, scale);
                for (int k = 0; k < 5; k++) {
                    // Landmarks are offsets from the anchor centre in units of the anchor side
                    // plus one.
                    obj.landmark[k].x = scaled(cx + (aw + 1.f) * marks[2 * k][index], scale);
                    obj.landmark[k].y = scaled(cy + (ah + 1.f) * marks[2 * k + 1][index], scale);
                }
                obj.prob = prob;
                // The box must be strictly taller than smallestFaceHeight in image pixels. In
                // dynamic mode that value is -1, so no box of non-negative height is dropped here.
                if (obj.rect.height > minHeight) faceobjects.push_back(obj);
            }
        }
    }
}

void qsort_descent_inplace(std::vector<FaceObject>& faceobjects, int left, int right) {
    // Each pass partitions [left, right] exactly as the recursive form would;
    // the two parts are disjoint, so sorting the smaller one by recursion and
    // the larger one by looping gives the same order with bounded depth.
    while (left < right) {
        int i = left;
        int j = right;
        // The pivot is the middle element's score. The inner scans stop on elements equal to it,
        // which keeps them inside the range.
        const float p = faceobjects[static_cast<size_t>((left + right) / 2)].prob;
        while (i <= j) {
            while (faceobjects[static_cast<size_t>(i)].prob > p) i++;
            while (faceobjects[static_cast<size_t>(j)].prob < p) j--;
            if (i <= j) {
                std::swap(faceobjects[static_cast<size_t>(i)], faceobjects[static_cast<size_t>(j)]);
                i++;
                j--;
            }
        }
        // Only a part with two or more elements needs sorting; when neither part has that many,
        // the range is done.
        const bool lowerPart = left < j;
        const bool upperPart = i < right;
        if (lowerPart && upperPart) {
            if (j - left < right - i) {
                qsort_descent_inplace(faceobjects, left, j);
                left = i;
            } else {
                qsort_descent_inplace(faceobjects, i, right);
                right = j;
            }
        } else if (lowerPart) {
            right = j;
        } else if (upperPart) {
            left = i;
        } else {
            return;
        }
    }
}

// Greedy: each box, in list order, is kept unless its overlap ratio with an already kept box
// exceeds the threshold. Empty input gives an empty picked list.
void nms_sorted_bboxes(const std::vector<FaceObject>& faceobjects, std::vector<int>& picked, float nms_threshold) {
    picked.clear();
    const size_t n = faceobjects.size();
    std::vector<float> areas(n);
    for (size_t i = 0; i < n; i++) areas[i] = faceobjects[i].rect.width * faceobjects[i].rect.height;

    for (size_t i = 0; i < n; i++) {
        const cv::Rect_<float>& a = faceobjects[i].rect;
        bool keep = true;
        for (int k : picked) {
            const cv::Rect_<float>& b = faceobjects[static_cast<size_t>(k)].rect;
            const float iw = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
            const float ih = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
            // Boxes that do not overlap have an intersection of 0.
            const float inter = (iw > 0.f && ih > 0.f) ? iw * ih : 0.f;
            const float unionArea = areas[i] + areas[static_cast<size_t>(k)] - inter;
            // A zero union makes the ratio NaN, which fails the comparison, so the box is kept.
            if (inter / unionArea > nms_threshold) {
                keep = false;
                break;
            }
        }
        if (keep) picked.push_back(static_cast<int>(i));
    }
}

}  // namespace Zomerlin
