// Face detector: the decode steps checked number by number on hand-made blobs,
// detectFaces on synthetic networks whose nine outputs are constants chosen
// here, and the compiled-in network on the test photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/logger.h>

#include "face_detector.h"
#include "face_detector_cpu.h"
#include "graph_builder.h"  // the own-kernel switch
#include "log_capture.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace Zomerlin {
namespace {

// Builds a one-dimensional Mat from a list, the form in which generate_anchors takes its ratios
// and scales.
ncnn::Mat floats(std::initializer_list<float> values) {
    ncnn::Mat m(static_cast<int>(values.size()));
    int i = 0;
    for (float v : values) m[static_cast<size_t>(i++)] = v;
    return m;
}

// A zero-filled feature map of w x h x c.
ncnn::Mat featureMap(int w, int h, int c) {
    ncnn::Mat m(w, h, c);
    m.fill(0.f);
    return m;
}

// index is row * w + column within the chosen channel of the map.
void set(ncnn::Mat& m, int channel, int index, float v) { m.channel(channel)[static_cast<size_t>(index)] = v; }

// Only rect and prob are set; the landmarks and every other field stay value-initialised.
FaceObject object(float prob, float x, float y, float w, float h) {
    FaceObject o{};
    o.rect = cv::Rect_<float>(x, y, w, h);
    o.prob = prob;
    return o;
}

// ------------------------------------------------------------ generate_anchors

TEST(GenerateAnchors, EveryStrideCentresItsAnchorsOnEightEight) {
    struct Row {
        float scales[2];
        float anchors[2][4];
    };
    // With base 16 and ratio 1, each anchor is centred on (8, 8) with half side 8 * scale; scale
    // 32 gives 8 - 256 = -248 and 8 + 256 = 264. Rows follow the order in which the scales are
    // passed.
    const Row table[] = {
        {{32, 16}, {{-248, -248, 264, 264}, {-120, -120, 136, 136}}},
        {{8, 4}, {{-56, -56, 72, 72}, {-24, -24, 40, 40}}},
        {{2, 1}, {{-8, -8, 24, 24}, {0, 0, 16, 16}}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE("scales " + std::to_string(row.scales[0]) + ", " + std::to_string(row.scales[1]));
        // Base 16 and the single ratio 1 stay fixed; only the scales change from row to row.
        const ncnn::Mat anchors = generate_anchors(16, floats({1.f}), floats({row.scales[0], row.scales[1]}));
        ASSERT_EQ(anchors.w, 4);
        ASSERT_EQ(anchors.h, 2);
        for (int q = 0; q < 2; q++)
            for (int k = 0; k < 4; k++) EXPECT_EQ(anchors.row(q)[k], row.anchors[q][k]) << "anchor " << q << " value " << k;
    }
}

TEST(GenerateAnchors, RatiosRoundHalvesAwayFromZeroAndComeBeforeScales) {
    // ratio 0.5: rw = round(16 / sqrt(0.5)) = round(22.63) = 23, rh = round(11.5) = 12.
    const ncnn::Mat anchors = generate_anchors(16, floats({0.5f, 1.f}), floats({1.f, 2.f}));
    ASSERT_EQ(anchors.h, 4);
    // Rows come ratio by ratio, and within each ratio scale by scale, with half sizes rw * s / 2
    // and rh * s / 2. So ratio 0.5 gives 11.5 and 6 at scale 1, and 23 and 12 at scale 2.
    const float expected[4][4] = {
        {8 - 11.5f, 8 - 6, 8 + 11.5f, 8 + 6},
        {8 - 23, 8 - 12, 8 + 23, 8 + 12},
        {0, 0, 16, 16},
        {-8, -8, 24, 24},
    };
    for (int q = 0; q < 4; q++)
        for (int k = 0; k < 4; k++) EXPECT_EQ(anchors.row(q)[k], expected[q][k]) << "row " << q << " value " << k;
}

// ------------------------------------------------------------ generate_proposals

// Stride-8 anchors: anchor 0 is (-8, -8, 24, 24), anchor 1 is (0, 0, 16, 16).
struct Stride8Blobs {
    // Scales {2, 1} make anchor 0 the 32-pixel anchor and anchor 1 the 16-pixel one. For each
    // anchor q, the score blob holds background in channel q and face in channel 2 + q, the box
    // blob holds dx, dy, dw, dh in channels 4q to 4q + 3, and the landmark blob holds ten
    // channels.
    ncnn::Mat anchors = generate_anchors(16, floats({1.f}), floats({2.f, 1.f}));
    ncnn::Mat score = featureMap(3, 2, 4);
    ncnn::Mat bbox = featureMap(3, 2, 8);
    ncnn::Mat landmark = featureMap(3, 2, 20);

    // Runs generate_proposals with the fixed stride 8 on these blobs and returns the candidates in
    // a fresh vector.
    std::vector<FaceObject> decode(float threshold, double scale, int smallestFaceHeight) const {
        std::vector<FaceObject> out;
        generate_proposals(anchors, 8, score, bbox, landmark, threshold, out, scale, smallestFaceHeight);
        return out;
    }
};

TEST(GenerateProposals, DecodesOneHandComputedCandidate) {
    Stride8Blobs blobs;
    // Anchor 1 at row 1, column 2 (index 5): anchor box (16, 8)-(32, 24),
    // centre (24, 16), aw = ah = 16.
    const int index = 5;
    set(blobs.score, 1, index, 0.99f);  // background channel of anchor 1: ignored
    set(blobs.score, 3, index, 0.75f);
    set(blobs.bbox, 4, index, 0.25f);   // dx: pcx = 24 + 16 * 0.25 = 28
    set(blobs.bbox, 5, index, -0.5f);   // dy: pcy = 16 - 8 = 8
    const float landmarkOffsets[10] = {0.5f, -0.25f, 0.f, 0.f, -1.f, 1.f, 0.125f, 0.25f, 2.f, -2.f};
    for (int k = 0; k < 10; k++) set(blobs.landmark, 10 + k, index, landmarkOffsets[k]);

    // Threshold 0.5, scale-back 2.5, smallest height 16: the decoded height of 42.5 is above 16,
    // so the face is kept.
    const std::vector<FaceObject> out = blobs.decode(0.5f, 2.5, 16);
    ASSERT_EQ(out.size(), 1u);
    const FaceObject& face = out[0];
    // The face channel 3 is read, not the higher background value 0.99 in channel 1.
    EXPECT_EQ(face.prob, 0.75f);
    // (pcx - pw/2, pcy - ph/2, pw + 1, ph + 1) x 2.5 with pw = ph = 16.
    EXPECT_EQ(face.rect.x, 50.f);
    EXPECT_EQ(face.rect.y, 0.f);
    EXPECT_EQ(face.rect.width, 42.5f);
    EXPECT_EQ(face.rect.height, 42.5f);
    // (cx + (aw + 1) * l) x 2.5 with cx = 24, cy = 16, aw + 1 = 17.
    const float expected[5][2] = {{81.25f, 29.375f}, {60.f, 40.f}, {17.5f, 82.5f}, {65.3125f, 50.625f}, {145.f, -45.f}};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(face.landmark[k].x, expected[k][0]) << "landmark " << k;
        EXPECT_EQ(face.landmark[k].y, expected[k][1]) << "landmark " << k;
    }
}

TEST(GenerateProposals, SizesComeFromTheExponentOfTheBoxOffsets) {
    Stride8Blobs blobs;
    set(blobs.score, 2, 0, 0.9f);  // anchor 0 at the origin: centre (8, 8), aw = ah = 32
    set(blobs.bbox, 2, 0, 1.f);
    set(blobs.bbox, 3, 0, -1.f);
    // A smallest height of -1 switches the height filter off, so only the threshold decides.
    const std::vector<FaceObject> out = blobs.decode(0.5f, 1.0, -1);
    ASSERT_EQ(out.size(), 1u);
    // Sizes are the anchor size times exp of dw and dh, with no rounding, hence a tolerance: width
    // 32e + 1 and height 32/e + 1.
    const double pw = 32 * std::exp(1.0), ph = 32 * std::exp(-1.0);
    EXPECT_NEAR(out[0].rect.x, 8 - pw / 2, 1e-4);
    EXPECT_NEAR(out[0].rect.y, 8 - ph / 2, 1e-4);
    EXPECT_NEAR(out[0].rect.width, pw + 1, 1e-4);
    EXPECT_NEAR(out[0].rect.height, ph + 1, 1e-4);
}

TEST(GenerateProposals, KeepsAScoreEqualToTheThreshold) {
    struct Case {
        const char* name;
        float score;
        size_t kept;
    };
    const float t = 0.722f;
    // nextafter towards 0 gives the largest float below t, so the threshold is shown to be
    // inclusive to the last bit.
    const Case cases[] = {{"equal", t, 1}, {"just below", std::nextafter(t, 0.f), 0}, {"above", 0.9f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stride8Blobs blobs;
        set(blobs.score, 3, 0, c.score);
        EXPECT_EQ(blobs.decode(t, 1.0, -1).size(), c.kept);
    }
}

TEST(GenerateProposals, DropsAFaceExactlyAsTallAsTheSmallestHeight) {
    // Anchor 1 with dh = 0 decodes to height (16 + 1) x 2 = 34.
    struct Case {
        const char* name;
        float dh;
        int smallest;
        size_t kept;
    };
    // A face is kept only if it is strictly taller than the smallest height. 34 against 34 is
    // dropped, while 34 * exp(0.001) or a minimum of 33 keeps it. -1 turns the filter off even for
    // a box about 2 pixels tall.
    const Case cases[] = {
        {"exactly as tall", 0.f, 34, 0},
        {"a fraction taller", 0.001f, 34, 1},
        {"a pixel taller than the minimum", 0.f, 33, 1},
        {"dynamic mode keeps everything", -5.f, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stride8Blobs blobs;
        set(blobs.score, 3, 0, 0.9f);
        set(blobs.bbox, 7, 0, c.dh);
        // Scale 2 doubles every decoded size, which is how anchor 1's 16 + 1 becomes 34.
        EXPECT_EQ(blobs.decode(0.5f, 2.0, c.smallest).size(), c.kept);
    }
}

TEST(GenerateProposals, VisitsAnchorsThenRowsThenColumns) {
    Stride8Blobs blobs;
    for (int index = 0; index < 6; index++) {
        set(blobs.score, 2, index, 0.1f * (index + 1));
        set(blobs.score, 3, index, 0.01f * (index + 1));
    }
    // Threshold 0 keeps all 12 candidates: anchor 0 first with scores 0.1 to 0.6, then anchor 1
    // with 0.01 to 0.06.
    const std::vector<FaceObject> out = blobs.decode(0.f, 1.0, -1);
    ASSERT_EQ(out.size(), 12u);
    // Anchor 0 first; index = row * w + column; the box follows the position.
    for (int index = 0; index < 6; index++) {
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(index)].prob, 0.1f * (index + 1));
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(6 + index)].prob, 0.01f * (index + 1));
        // With zero offsets, anchor 0 (32 wide) at column c is centred on 8 + 8c, so its left edge
        // is 8c - 8; rows work the same way in y.
        EXPECT_EQ(out[static_cast<size_t>(index)].rect.x, -8.f + 8 * (index % 3));
        EXPECT_EQ(out[static_cast<size_t>(index)].rect.y, -8.f + 8 * (index / 3));
    }
}

// ------------------------------------------------------------ qsort_descent_inplace

// The sort as a plain recursion: the order that must come out, ties included.
void referenceSort(std::vector<FaceObject>& v, int left, int right) {
    int i = left, j = right;
    const float p = v[static_cast<size_t>((left + right) / 2)].prob;
    while (i <= j) {
        while (v[static_cast<size_t>(i)].prob > p) i++;
        while (v[static_cast<size_t>(j)].prob < p) j--;
        if (i <= j) std::swap(v[static_cast<size_t>(i++)], v[static_cast<size_t>(j--)]);
    }
    if (left < j) referenceSort(v, left, j);
    if (i < right) referenceSort(v, i, right);
}

// Equal scores are told apart by rect.x, used as a tag.
std::vector<int> tags(const std::vector<FaceObject>& v) {
    std::vector<int> out;
    for (const FaceObject& o : v) out.push_back(static_cast<int>(o.rect.x));
    return out;
}

TEST(QsortDescent, TieOrderIsTheQuicksortsOwn) {
    const float probs[] = {0.5f, 0.9f, 0.5f, 0.7f, 0.5f, 0.7f, 0.5f};
    std::vector<FaceObject> v;
    for (int i = 0; i < 7; i++) v.push_back(object(probs[i], static_cast<float>(i), 0, 1, 1));
    qsort_descent_inplace(v, 0, 6);
    // Not stable: the four 0.5 scores come out as 0, 6, 2, 4.
    EXPECT_EQ(tags(v), (std::vector<int>{1, 3, 5, 0, 6, 2, 4}));
}

TEST(QsortDescent, MatchesThePlainRecursionOnManyTies) {
    // A fixed seed makes every round repeatable, and 1 to 6 distinct scores among up to 300
    // elements force many ties.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; round++) {
        const int n = 1 + static_cast<int>(rng() % 300);
        const int distinct = 1 + static_cast<int>(rng() % 6);
        std::vector<FaceObject> v;
        for (int i = 0; i < n; i++)
            v.push_back(object(static_cast<float>(rng() % static_cast<unsigned>(distinct)) / 8.f, static_cast<float>(i), 0, 1, 1));
        std::vector<FaceObject> expected = v;
        // Both sorts start from the same copy, so any difference in tags comes from the sort
        // alone.
        referenceSort(expected, 0, n - 1);
        qsort_descent_inplace(v, 0, n - 1);
        // Tags must match exactly, so the tie order has to agree with the plain recursion as well
        // as the score order.
        ASSERT_EQ(tags(v), tags(expected)) << "round " << round << ", " << n << " elements";
    }
}

TEST(QsortDescent, SortsOnlyTheGivenRange) {
    std::vector<FaceObject> v;
    const float probs[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.05f};
    for (int i = 0; i < 5; i++) v.push_back(object(probs[i], static_cast<float>(i), 0, 1, 1));
    // Only indices 1 to 3 are reordered, to 0.4, 0.3, 0.2. Index 0 with 0.1 and index 4 with 0.05
    // stay put even though they are out of order.
    qsort_descent_inplace(v, 1, 3);
    EXPECT_EQ(tags(v), (std::vector<int>{0, 3, 2, 1, 4}));
}

TEST(QsortDescent, HandlesLongListsWithoutDeepRecursion) {
    std::vector<FaceObject> v;
    const int n = 200000;
    // Every tag is 0, so only the descending order is checked, not where ties land.
    for (int i = 0; i < n; i++) v.push_back(object(static_cast<float>((i * 7919) % 1000) / 1000.f, 0, 0, 1, 1));
    qsort_descent_inplace(v, 0, n - 1);
    for (int i = 1; i < n; i++) ASSERT_GE(v[static_cast<size_t>(i - 1)].prob, v[static_cast<size_t>(i)].prob);
}

// ------------------------------------------------------------ nms_sorted_bboxes

TEST(NmsSortedBboxes, OverlapEqualToTheThresholdKeepsBoth) {
    struct Case {
        const char* name;
        FaceObject second;
        std::vector<int> kept;
    };
    const FaceObject first = object(0.9f, 0, 0, 10, 10);
    // Suppression needs overlap strictly above the threshold. At exactly 0.4 both boxes stay and
    // at 0.5 the second goes; touching or disjoint boxes share no area.
    const Case cases[] = {
        // 4 x 10 inside 10 x 10: intersection 40, union 100, ratio exactly 0.4.
        {"ratio 0.4", object(0.8f, 2, 0, 4, 10), {0, 1}},
        // 5 x 10 inside: ratio 0.5.
        {"ratio 0.5", object(0.8f, 2, 0, 5, 10), {0}},
        {"touching edges", object(0.8f, 10, 0, 10, 10), {0, 1}},
        {"disjoint", object(0.8f, 50, 50, 10, 10), {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with a stale 7 shows that the result replaces the list rather than adding to
        // it.
        std::vector<int> picked = {7};  // replaced, not appended to
        nms_sorted_bboxes({first, c.second}, picked, 0.4f);
        EXPECT_EQ(picked, c.kept);
    }
}

TEST(NmsSortedBboxes, ComparesOnlyWithKeptCandidates) {
    // B overlaps A heavily and is dropped; C overlaps B but not A, so it stays.
    const std::vector<FaceObject> list = {object(0.9f, 0, 0, 10, 10), object(0.8f, 4, 0, 10, 10),
                                          object(0.7f, 10, 0, 10, 10)};
    // A and B share 6 x 10 = 60 of a union of 140, about 0.43, while C only touches A.
    std::vector<int> picked;
    nms_sorted_bboxes(list, picked, 0.4f);
    EXPECT_EQ(picked, (std::vector<int>{0, 2}));
}

// ------------------------------------------------------------ synthetic networks

const char* const kBlobNames[3][3] = {
    {"face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32"},
    {"face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16"},
    {"face_rpn_cls_prob_reshape_stride8", "face_rpn_bbox_pred_stride8", "face_rpn_landmark_pred_stride8"},
};

// Any stride other than 32 or 16 maps to the stride-8 row.
int strideIndex(int stride) { return stride == 32 ? 0 : stride == 16 ? 1 : 2; }

// A network of an Input "data" and nine MemoryData layers named like the
// detector's outputs: whatever the image, the outputs are the constants set
// here (all zero to start with).
class SyntheticNet {
public:
    // Every blob starts zero-filled at w x h with 4, 8 and 20 channels, so an untouched net yields
    // only zero scores.
    explicit SyntheticNet(int w = 2, int h = 2) {
        for (auto& stride : blobs_) {
            stride[0] = featureMap(w, h, 4);
            stride[1] = featureMap(w, h, 8);
            stride[2] = featureMap(w, h, 20);
        }
    }

    ncnn::Mat& score(int stride) { return blobs_[strideIndex(stride)][0]; }
    ncnn::Mat& bbox(int stride) { return blobs_[strideIndex(stride)][1]; }
    ncnn::Mat& landmark(int stride) { return blobs_[strideIndex(stride)][2]; }

    // One candidate: anchor q of `stride` at feature-map row i, column j.
    void candidate(int stride, int q, int i, int j, float prob, std::array<float, 4> box = {},
                   std::array<float, 10> marks = {}) {
        // The score map's width sets the flat index, so the three maps of a stride are expected to
        // share that width.
        const int index = i * score(stride).w + j;
        set(score(stride), 2 + q, index, prob);
        for (int k = 0; k < 4; k++) set(bbox(stride), 4 * q + k, index, box[static_cast<size_t>(k)]);
        for (int k = 0; k < 10; k++) set(landmark(stride), 10 * q + k, index, marks[static_cast<size_t>(k)]);
    }

    // An omitted blob gets no layer, so the built network has no output of that name.
    void omit(const std::string& blob) { omitted_.push_back(blob); }

    std::unique_ptr<FaceDetectorCPU> detector(const ConfigurationOptions& options,
                                              std::shared_ptr<spdlog::logger> logger = nullptr) {
        // The network is rebuilt from the current blobs on each call, so blob changes made after
        // an earlier detector still take effect.
        build();
        return std::make_unique<FaceDetectorCPU>(options, std::move(logger), 1u, param_.c_str(), weights_.data(),
                                                 weights_.size());
    }

private:
    void build() {
        zmtest::TinyNet t;
        t.input("data");
        for (int s = 0; s < 3; s++)
            for (int b = 0; b < 3; b++) {
                const std::string name = kBlobNames[s][b];
                // Omitted names are skipped; every other blob becomes a MemoryData layer carrying
                // its own shape and values.
                if (std::find(omitted_.begin(), omitted_.end(), name) != omitted_.end()) continue;
                const ncnn::Mat& m = blobs_[s][b];
                t.memoryData(name, m.w, m.h, m.c, zmtest::matValues(m));
            }
        // The text and bytes are kept as members because the detector is handed a pointer into
        // each.
        param_ = t.paramText();
        weights_ = t.weights();
    }

    ncnn::Mat blobs_[3][3];
    std::vector<std::string> omitted_;
    std::string param_;
    std::vector<unsigned char> weights_;
};

// UNFILTERED is the default here; the filter test gives its threshold as 0.01.
ConfigurationOptions detectorOptions(int smallestFaceHeight, FaceDetectionFilter filter = FaceDetectionFilter::UNFILTERED) {
    ConfigurationOptions o;
    o.smallest_face_height = smallestFaceHeight;
    o.fd_filter = filter;
    return o;
}

// The pixels are one uniform colour because the MemoryData outputs ignore them; only the image's
// size and type matter.
cv::Mat blank(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 120, 150)); }

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
std::vector<FaceBoxAndLandmarks> detect(FaceDetectorCPU& detector, const cv::Mat& image) {
    std::vector<FaceBoxAndLandmarks> faces;
    EXPECT_EQ(detector.detectFaces(image, faces), ErrorCode::NO_ERROR);
    return faces;
}

TEST(SyntheticDetector, AnchorTableThroughTheNetwork) {
    // With s = 1, landmark offsets (1, 1) land on (cx + side + 1, cy + side + 1)
    // and (0, 0) on the anchor centre (8 + S, 8 + S) at row 1, column 1.
    struct Row {
        int stride, anchor;
        float side;
    };
    const Row table[] = {{32, 0, 512}, {32, 1, 256}, {16, 0, 128}, {16, 1, 64}, {8, 0, 32}, {8, 1, 16}};
    for (const Row& r : table) {
        SCOPED_TRACE("stride " + std::to_string(r.stride) + " anchor " + std::to_string(r.anchor));
        SyntheticNet net;
        net.candidate(r.stride, r.anchor, 1, 1, 0.5f, {}, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        // Smallest 16 on 1000 x 1000 gives s = 1. The box is clamped to 0 to 999, so the left
        // edges of the larger anchors come out as 0.
        const std::vector<FaceBoxAndLandmarks> faces = detect(*net.detector(detectorOptions(16)), blank(1000, 1000));
        ASSERT_EQ(faces.size(), 1u);
        // The anchor at row 1, column 1 is shifted by one stride in each direction from (8, 8).
        const float c = 8.f + static_cast<float>(r.stride);
        EXPECT_EQ(faces[0].landmarks[0].x, c + r.side + 1);
        EXPECT_EQ(faces[0].landmarks[0].y, c + r.side + 1);
        EXPECT_EQ(faces[0].landmarks[1].x, c);
        EXPECT_EQ(faces[0].landmarks[1].y, c);
        EXPECT_EQ(faces[0].top_left.x, std::max(0.f, c - r.side / 2));
        EXPECT_EQ(faces[0].bottom_right.x, std::min(999.f, c + r.side / 2 + 1));
    }
}

TEST(SyntheticDetector, DecodesOneHandComputedFace) {
    // 100 x 100 with smallest face 40: Z = 40, s = 2.5. Anchor 1 of stride 8
    // at row 1, column 2: centre (24, 16), aw + 1 = 17.
    SyntheticNet net(3, 2);
    net.candidate(8, 1, 1, 2, 0.75f, {0.25f, -0.5f, 0, 0}, {0.5f, -0.25f, 0, 0, -1, 1, 0.125f, 0.25f, 2, -2});
    // Pre-filled with three entries to show that the output list is replaced.
    std::vector<FaceBoxAndLandmarks> faces(3);  // replaced
    ASSERT_EQ(net.detector(detectorOptions(40, FaceDetectionFilter::BALANCED))->detectFaces(blank(100, 100), faces),
              ErrorCode::NO_ERROR);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].score, 0.75f);
    // These are the numbers of the generate_proposals case with the rect turned into corners: 50 +
    // 42.5 = 92.5 and 0 + 42.5 = 42.5.
    EXPECT_EQ(faces[0].top_left.x, 50.f);
    EXPECT_EQ(faces[0].top_left.y, 0.f);
    EXPECT_EQ(faces[0].bottom_right.x, 92.5f);
    EXPECT_EQ(faces[0].bottom_right.y, 42.5f);
    const float expected[5][2] = {{81.25f, 29.375f}, {60.f, 40.f}, {17.5f, 82.5f}, {65.3125f, 50.625f}, {145.f, -45.f}};
    ASSERT_EQ(faces[0].landmarks.size(), 5u);
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(faces[0].landmarks[static_cast<size_t>(k)].x, expected[k][0]) << "landmark " << k;
        EXPECT_EQ(faces[0].landmarks[static_cast<size_t>(k)].y, expected[k][1]) << "landmark " << k;
    }
}

TEST(SyntheticDetector, ScoreEqualToTheFiltersThresholdIsKept) {
    struct Case {
        const char* name;
        FaceDetectionFilter filter;
        float threshold;
    };
    // An out-of-range filter value behaves like UNFILTERED, with threshold 0.01.
    const Case cases[] = {
        {"HIGH_RECALL", FaceDetectionFilter::HIGH_RECALL, 0.15f},
        {"HIGH_PRECISION", FaceDetectionFilter::HIGH_PRECISION, 0.89f},
        {"BALANCED", FaceDetectionFilter::BALANCED, 0.722f},
        {"UNFILTERED", FaceDetectionFilter::UNFILTERED, 0.01f},
        {"out of range", static_cast<FaceDetectionFilter>(9), 0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool below : {false, true}) {
            SyntheticNet net;
            // A score equal to the threshold is kept, and the largest float below it is dropped.
            net.candidate(8, 1, 0, 0, below ? std::nextafter(c.threshold, 0.f) : c.threshold);
            EXPECT_EQ(detect(*net.detector(detectorOptions(16, c.filter)), blank(64, 64)).size(), below ? 0u : 1u)
                << (below ? "just below" : "equal");
        }
    }
}

TEST(SyntheticDetector, FaceExactlyAsTallAsTheSmallestHeightIsDropped) {
    // smallest_face_height 34 on a 32 x 32 image: Z = 32 (the shorter side),
    // s = 2, so anchor 1 of stride 8 with dh = 0 is (16 + 1) x 2 = 34 tall.
    for (const float dh : {0.f, 0.001f}) {
        SCOPED_TRACE(dh);
        SyntheticNet net;
        net.candidate(8, 1, 0, 0, 0.9f, {0, 0, 0, dh});
        // 34 against 34 is dropped; a dh of 0.001 makes the face just taller, so it is kept.
        EXPECT_EQ(detect(*net.detector(detectorOptions(34)), blank(32, 32)).size(), dh > 0 ? 1u : 0u);
    }
}

TEST(SyntheticDetector, EqualScoresComeOutInTheQuicksortsOrder) {
    // Seven anchor-1 boxes 8 pixels apart in one row (neighbours overlap 0.36).
    SyntheticNet net(7, 1);
    const float probs[] = {0.5f, 0.9f, 0.5f, 0.7f, 0.5f, 0.7f, 0.5f};
    for (int j = 0; j < 7; j++) net.candidate(8, 1, 0, j, probs[j]);
    const std::vector<FaceBoxAndLandmarks> faces = detect(*net.detector(detectorOptions(16)), blank(64, 64));
    std::vector<float> xs;
    for (const FaceBoxAndLandmarks& f : faces) xs.push_back(f.top_left.x);
    // Anchor 1 at column j has its left edge at 8j and none is suppressed. The order 1, 3, 5, 0,
    // 6, 2, 4 is exactly the tie order of the plain quicksort test.
    EXPECT_EQ(xs, (std::vector<float>{8, 24, 40, 0, 48, 16, 32}));
}

TEST(SyntheticDetector, OverlapOfExactlyPointFourKeepsBoth) {
    // Dynamic mode (no height filter), s = 1. A: anchor 0 of stride 8, 33 x 1
    // from x = -8. B: anchor 1 of stride 16, 65 x 1, shifted by 64 * dx.
    // dx = 21/64 overlaps 28 of a union of 70 (exactly 0.4); 20/64 gives 29/69.
    struct Case {
        float dx;
        size_t faces;
    };
    for (const Case& c : {Case{21.f / 64, 2}, Case{20.f / 64, 1}}) {
        SCOPED_TRACE(c.dx);
        SyntheticNet net;
        // A dh of -1000 makes exp underflow to 0, so each box is 1 pixel tall and only the x
        // overlap matters.
        net.candidate(8, 0, 0, 0, 0.9f, {0, 0, 0, -1000});
        net.candidate(16, 1, 0, 0, 0.8f, {c.dx, 0, 0, -1000});
        // Smallest -1 selects dynamic mode; at 64 rows the reference is raised to 16, so s is 1.
        const std::vector<FaceBoxAndLandmarks> faces = detect(*net.detector(detectorOptions(-1)), blank(64, 64));
        ASSERT_EQ(faces.size(), c.faces);
        // The higher score is the one that survives, or that comes first when both stay.
        EXPECT_EQ(faces[0].score, 0.9f);
    }
}

TEST(SyntheticDetector, BoxesAreClampedLandmarksAreNot) {
    SyntheticNet net(1, 1);
    // The 512-pixel anchor on a 60 x 40 image: its box is clamped to columns 0 to 59 and rows 0 to
    // 39. Landmark 1 keeps (8 - 513, 8 + 2 * 513) from its offsets -1 and 2.
    net.candidate(32, 0, 0, 0, 0.9f, {}, {0, 0, -1, 2, 0, 0, 0, 0, 0, 0});
    const std::vector<FaceBoxAndLandmarks> faces = detect(*net.detector(detectorOptions(16)), blank(40, 60));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].top_left.x, 0.f);
    EXPECT_EQ(faces[0].top_left.y, 0.f);
    EXPECT_EQ(faces[0].bottom_right.x, 59.f);
    EXPECT_EQ(faces[0].bottom_right.y, 39.f);
    EXPECT_EQ(faces[0].landmarks[1].x, 8.f - 513);
    EXPECT_EQ(faces[0].landmarks[1].y, 8.f + 2 * 513);
}

TEST(SyntheticDetector, ImagesWithAShorterSideUnderTwentyFail) {
    struct Case {
        int rows, cols;
        ErrorCode code;
    };
    // The shorter side, whether rows or columns, must be at least 20.
    const Case cases[] = {{15, 400, ErrorCode::FAILED},   {400, 15, ErrorCode::FAILED}, {19, 19, ErrorCode::FAILED},
                          {20, 20, ErrorCode::NO_ERROR}, {20, 400, ErrorCode::NO_ERROR}};
    SyntheticNet net;
    net.candidate(8, 1, 0, 0, 0.9f);
    const auto detector = net.detector(detectorOptions(16));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        std::vector<FaceBoxAndLandmarks> faces(2);
        // A marker value that a failed call must leave in place, along with the two-entry size.
        faces[0].score = 42.f;
        EXPECT_EQ(detector->detectFaces(blank(c.rows, c.cols), faces), c.code);
        if (c.code == ErrorCode::FAILED) {
            ASSERT_EQ(faces.size(), 2u);  // untouched
            EXPECT_EQ(faces[0].score, 42.f);
        } else {
            EXPECT_EQ(faces.size(), 1u);
        }
    }
}

TEST(SyntheticDetector, ScaleBackFactorFollowsTheReferenceHeight) {
    // A landmark with zero offsets sits on the anchor centre (8, 8) x s.
    struct Case {
        const char* name;
        int smallest, rows, cols;
        float s;
        bool warns;
    };
    // The cases fit s = min(reference, shorter side) / 16. The reference is smallest_face_height,
    // or in dynamic mode rows / 32 in integers, and is raised to 16 if lower. So 1080 / 32 = 33
    // gives 2.0625, a shorter side of 24 caps s at 1.5, and 49 rows cap 100 at 49 / 16 = 3.0625.
    // Only an explicit value below 16 warns; the dynamic raise is silent.
    const Case cases[] = {
        {"dynamic, 480 rows: 15 raised to 16", -1, 480, 40, 1.f, false},
        {"dynamic, 1080 rows: 33", -1, 1080, 40, 2.0625f, false},
        {"dynamic, 1080 rows, shorter side 24", -1, 1080, 24, 1.5f, false},
        {"smallest 10 behaves as 16", 10, 64, 64, 1.f, true},
        {"smallest 0 behaves as 16", 0, 64, 64, 1.f, true},
        {"smallest -5 behaves as 16", -5, 64, 64, 1.f, true},
        {"smallest 16", 16, 64, 64, 1.f, false},
        {"smallest 40", 40, 100, 100, 2.5f, false},
        {"smallest above the shorter side: 49 x 100 with 100", 100, 49, 100, 3.0625f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<zmtest::CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        SyntheticNet net;
        net.candidate(32, 0, 0, 0, 0.9f);  // the largest anchor: taller than any smallest height here
        const std::vector<FaceBoxAndLandmarks> faces =
            detect(*net.detector(detectorOptions(c.smallest), logger), blank(c.rows, c.cols));
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_EQ(faces[0].landmarks[0].x, 8.f * c.s);
        EXPECT_EQ(faces[0].landmarks[0].y, 8.f * c.s);
        const std::vector<zmtest::LogLine> lines = sink->lines();
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(lines[0].level, spdlog::level::warn);
            EXPECT_EQ(lines[0].message,
                      "smallestFaceHeight must be at least 16 pixels. Using smallestFaceHeight of 16 instead");
        }
    }
}

TEST(SyntheticDetector, NoCandidateGivesAnEmptyListAndNoError) {
    SyntheticNet net;
    std::vector<FaceBoxAndLandmarks> faces(3);
    EXPECT_EQ(net.detector(detectorOptions(16))->detectFaces(blank(64, 64), faces), ErrorCode::NO_ERROR);
    // The three pre-filled entries are cleared, not kept.
    EXPECT_TRUE(faces.empty());
}

TEST(SyntheticDetector, OutputsThatBreakTheContractFail) {
    struct Case {
        const char* name;
        std::function<void(SyntheticNet&)> damage;
    };
    // Each case breaks one rule: all nine outputs present, box and landmark maps as wide and tall
    // as the score map, and at least 4, 8 and 20 channels.
    const std::vector<Case> cases = {
        {"missing blob", [](SyntheticNet& n) { n.omit("face_rpn_landmark_pred_stride8"); }},
        {"box blob of another width", [](SyntheticNet& n) { n.bbox(16) = featureMap(3, 2, 8); }},
        {"landmark blob of another height", [](SyntheticNet& n) { n.landmark(32) = featureMap(2, 3, 20); }},
        {"score blob with 3 channels", [](SyntheticNet& n) { n.score(8) = featureMap(2, 2, 3); }},
        {"box blob with 7 channels", [](SyntheticNet& n) { n.bbox(32) = featureMap(2, 2, 7); }},
        {"landmark blob with 19 channels", [](SyntheticNet& n) { n.landmark(16) = featureMap(2, 2, 19); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticNet net;
        net.candidate(8, 1, 0, 0, 0.9f);
        c.damage(net);
        std::vector<FaceBoxAndLandmarks> faces(2);
        EXPECT_EQ(net.detector(detectorOptions(16))->detectFaces(blank(64, 64), faces), ErrorCode::FAILED);
        // A failed call leaves the list as it was.
        EXPECT_EQ(faces.size(), 2u);
    }
    // More channels than needed are fine.
    SyntheticNet wide;
    wide.score(8) = featureMap(2, 2, 6);
    wide.candidate(8, 1, 0, 0, 0.9f);
    EXPECT_EQ(detect(*wide.detector(detectorOptions(16)), blank(64, 64)).size(), 1u);
}

TEST(SyntheticDetector, RefusesImagesThatAreNotEightBitThreeChannel) {
    SyntheticNet net;
    net.candidate(8, 1, 0, 0, 0.9f);
    const auto detector = net.detector(detectorOptions(16));
    // Empty, one-channel, four-channel, 16-bit and float images all fail; only 8-bit three-channel
    // input is accepted.
    const cv::Mat cases[] = {cv::Mat(), cv::Mat(64, 64, CV_8UC1, cv::Scalar(1)), cv::Mat(64, 64, CV_8UC4, cv::Scalar(1)),
                             cv::Mat(64, 64, CV_16UC3, cv::Scalar(1)), cv::Mat(64, 64, CV_32FC3, cv::Scalar(1))};
    for (const cv::Mat& image : cases) {
        SCOPED_TRACE(image.empty() ? std::string("empty") : cv::typeToString(image.type()));
        std::vector<FaceBoxAndLandmarks> faces(1);
        EXPECT_EQ(detector->detectFaces(image, faces), ErrorCode::FAILED);
        EXPECT_EQ(faces.size(), 1u);
    }
    // Rows that are not packed are read through their stride.
    const cv::Mat big = blank(100, 100);
    EXPECT_EQ(detect(*detector, big(cv::Rect(10, 10, 64, 64))).size(), 1u);
}

TEST(SyntheticDetector, NetworksThatDoNotLoadThrow) {
    const ConfigurationOptions options = detectorOptions(16);
    const std::vector<unsigned char> noWeights;
    // One MemoryData layer of 2 x 2 x 1 floats, which needs exactly 16 bytes of weights, so both
    // 12 and 20 fail.
    const std::string memoryData = "7767517\n1 1\nMemoryData m 0 1 m 0=2 1=2 2=1\n";
    const std::vector<unsigned char> tooFew(12, 0);  // needs 16 bytes
    const std::vector<unsigned char> tooMany(20, 0);
    struct Case {
        const char* name;
        const char* param;
        const std::vector<unsigned char>& weights;
    };
    const Case cases[] = {{"malformed text", "not a network", noWeights},
                          {"weights too short", memoryData.c_str(), tooFew},
                          {"weights too long", memoryData.c_str(), tooMany}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            FaceDetectorCPU detector(options, nullptr, 1, c.param, c.weights.data(), c.weights.size());
            // Reached only if construction did not throw.
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "There was an error loading the model file into memory");
        }
    }
}

// ------------------------------------------------------------ compiled-in network on photos

std::vector<FaceBoxAndLandmarks> detectPhoto(const FaceDetector& detector, const std::string& name) {
    // imread returns BGR, and the image is turned into RGB before detection.
    cv::Mat bgr = cv::imread((zmtest::facesDir() / name).string(), cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty()) << name;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<FaceBoxAndLandmarks> faces;
    EXPECT_EQ(detector.detectFaces(rgb, faces), ErrorCode::NO_ERROR);
    return faces;
}

TEST(FaceDetectorPhotos, FindsEveryFaceOfTheTestPhotos) {
    const FaceDetector detector(ConfigurationOptions(), nullptr, 2);
    const std::pair<const char*, size_t> photos[] = {{"biden.jpg", 1},  {"biden2.jpg", 1}, {"obama.jpg", 1},
                                                     {"obama1.jpg", 1}, {"obama2.jpg", 1}, {"two_people.jpg", 2}};
    // Each photo must give the listed number of faces, with scores of at least 0.9 in
    // non-increasing order and five landmarks lying horizontally inside the box.
    for (const auto& [name, count] : photos) {
        SCOPED_TRACE(name);
        const std::vector<FaceBoxAndLandmarks> faces = detectPhoto(detector, name);
        ASSERT_EQ(faces.size(), count);
        for (size_t i = 0; i < faces.size(); i++) {
            EXPECT_GE(faces[i].score, 0.9f);
            if (i > 0) {
                EXPECT_GE(faces[i - 1].score, faces[i].score);
            }
            ASSERT_EQ(faces[i].landmarks.size(), 5u);
            // Eyes above the mouth corners, left eye left of the right eye.
            EXPECT_LT(faces[i].landmarks[0].x, faces[i].landmarks[1].x);
            EXPECT_LT(faces[i].landmarks[0].y, faces[i].landmarks[3].y);
            for (const Point<float>& p : faces[i].landmarks) {
                EXPECT_GT(p.x, faces[i].top_left.x);
                EXPECT_LT(p.x, faces[i].bottom_right.x);
            }
        }
    }
}

TEST(FaceDetectorPhotos, NonPackedRowsGiveTheSameFacesAsPackedOnes) {
    const FaceDetector detector(ConfigurationOptions(), nullptr, 1);
    cv::Mat bgr = cv::imread((zmtest::facesDir() / "two_people.jpg").string(), cv::IMREAD_COLOR);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::Mat framed;
    // Three pixels of border on the left and five on the right, then a view of the original area,
    // give the same pixels with non-packed rows; the results must match exactly.
    cv::copyMakeBorder(rgb, framed, 0, 0, 3, 5, cv::BORDER_CONSTANT);
    const cv::Mat view = framed(cv::Rect(3, 0, rgb.cols, rgb.rows));
    // The border makes the view's rows shorter than the row stride, which this assertion confirms.
    ASSERT_FALSE(view.isContinuous());
    std::vector<FaceBoxAndLandmarks> packed, strided;
    ASSERT_EQ(detector.detectFaces(rgb, packed), ErrorCode::NO_ERROR);
    ASSERT_EQ(detector.detectFaces(view, strided), ErrorCode::NO_ERROR);
    ASSERT_EQ(strided.size(), packed.size());
    for (size_t i = 0; i < packed.size(); i++) {
        EXPECT_EQ(strided[i].top_left.x, packed[i].top_left.x);
        EXPECT_EQ(strided[i].bottom_right.y, packed[i].bottom_right.y);
        EXPECT_EQ(strided[i].score, packed[i].score);
    }
}

TEST(FaceDetectorPhotos, TheGpuFlagFillsTheOtherSlotWithTheSameBackend) {
    ConfigurationOptions gpu;
    gpu.enable_GPU.face_detector = true;
    const FaceDetector accelerated(gpu, nullptr, 1);
    const FaceDetector processor(ConfigurationOptions(), nullptr, 1);
    const std::vector<FaceBoxAndLandmarks> a = detectPhoto(accelerated, "obama.jpg");
    const std::vector<FaceBoxAndLandmarks> b = detectPhoto(processor, "obama.jpg");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // With the GPU flag set, the score must equal the default detector's bit for bit.
    EXPECT_EQ(a[0].score, b[0].score);
}

// The inference layer's own convolution kernels (with the Winograd kernel
// where the graph builder takes it, and the direct kernels alone) against
// OpenCV's layers alone: the same faces on every test photo, at the default
// smallest face and at 20 pixels (a larger network input), boxes and
// landmarks within a thousandth of a pixel.
TEST(FaceDetectorPhotos, OwnKernelsFindTheFacesOfTheOpenCvOnlyPath) {
    // Restores the Winograd switch on scope exit, including when an ASSERT ends the test early.
    struct Restore {
        bool winograd = ncnn::detail::winogradEnabled();
        ~Restore() { ncnn::detail::setWinogradEnabled(winograd); }
    } restore;
    // Each smallest face size runs with Winograd on, then with the direct kernels only.
    const std::pair<int, bool> runs[] = {{40, true}, {20, true}, {40, false}, {20, false}};
    for (const auto& [smallest, winograd] : runs) {
        ncnn::detail::setWinogradEnabled(winograd);
        SCOPED_TRACE(winograd ? "with Winograd" : "direct kernels only");
        ConfigurationOptions options;
        options.smallest_face_height = smallest;
        const FaceDetector detector(options, nullptr, 1);
        for (const auto& entry : std::filesystem::directory_iterator(zmtest::facesDir())) {
            if (entry.path().extension() != ".jpg") continue;
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(name + " at " + std::to_string(smallest));
            const std::vector<FaceBoxAndLandmarks> own = detectPhoto(detector, name);
            // The own kernels are switched off for one pass and back on before any ASSERT below,
            // so an early exit never leaves them disabled.
            ncnn::detail::setOwnKernelsEnabled(false);
            const std::vector<FaceBoxAndLandmarks> opencv = detectPhoto(detector, name);
            ncnn::detail::setOwnKernelsEnabled(true);
            // Faces are compared index by index, so the two paths must also agree on their order.
            ASSERT_EQ(own.size(), opencv.size());
            ASSERT_FALSE(own.empty());
            for (size_t i = 0; i < own.size(); i++) {
                EXPECT_NEAR(own[i].score, opencv[i].score, 1e-5f);
                EXPECT_NEAR(own[i].top_left.x, opencv[i].top_left.x, 1e-3f);
                EXPECT_NEAR(own[i].top_left.y, opencv[i].top_left.y, 1e-3f);
                EXPECT_NEAR(own[i].bottom_right.x, opencv[i].bottom_right.x, 1e-3f);
                EXPECT_NEAR(own[i].bottom_right.y, opencv[i].bottom_right.y, 1e-3f);
                ASSERT_EQ(own[i].landmarks.size(), opencv[i].landmarks.size());
                for (size_t k = 0; k < own[i].landmarks.size(); k++) {
                    EXPECT_NEAR(own[i].landmarks[k].x, opencv[i].landmarks[k].x, 1e-3f);
                    EXPECT_NEAR(own[i].landmarks[k].y, opencv[i].landmarks[k].y, 1e-3f);
                }
            }
        }
    }
}

}  // namespace
}  // namespace Zomerlin
