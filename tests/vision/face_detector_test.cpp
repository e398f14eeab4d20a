// Face detector: the decode steps checked number by number on hand-made blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "face_detector_cpu.h"

namespace Zomerlin {
namespace {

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

void set(ncnn::Mat& m, int channel, int index, float v) { m.channel(channel)[static_cast<size_t>(index)] = v; }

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
    const Row table[] = {
        {{32, 16}, {{-248, -248, 264, 264}, {-120, -120, 136, 136}}},
        {{8, 4}, {{-56, -56, 72, 72}, {-24, -24, 40, 40}}},
        {{2, 1}, {{-8, -8, 24, 24}, {0, 0, 16, 16}}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE("scales " + std::to_string(row.scales[0]) + ", " + std::to_string(row.scales[1]));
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
    ncnn::Mat anchors = generate_anchors(16, floats({1.f}), floats({2.f, 1.f}));
    ncnn::Mat score = featureMap(3, 2, 4);
    ncnn::Mat bbox = featureMap(3, 2, 8);
    ncnn::Mat landmark = featureMap(3, 2, 20);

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

    const std::vector<FaceObject> out = blobs.decode(0.5f, 2.5, 16);
    ASSERT_EQ(out.size(), 1u);
    const FaceObject& face = out[0];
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
    const std::vector<FaceObject> out = blobs.decode(0.5f, 1.0, -1);
    ASSERT_EQ(out.size(), 1u);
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
        EXPECT_EQ(blobs.decode(0.5f, 2.0, c.smallest).size(), c.kept);
    }
}

TEST(GenerateProposals, VisitsAnchorsThenRowsThenColumns) {
    Stride8Blobs blobs;
    for (int index = 0; index < 6; index++) {
        set(blobs.score, 2, index, 0.1f * (index + 1));
        set(blobs.score, 3, index, 0.01f * (index + 1));
    }
    const std::vector<FaceObject> out = blobs.decode(0.f, 1.0, -1);
    ASSERT_EQ(out.size(), 12u);
    // Anchor 0 first; index = row * w + column; the box follows the position.
    for (int index = 0; index < 6; index++) {
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(index)].prob, 0.1f * (index + 1));
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(6 + index)].prob, 0.01f * (index + 1));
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
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; round++) {
        const int n = 1 + static_cast<int>(rng() % 300);
        const int distinct = 1 + static_cast<int>(rng() % 6);
        std::vector<FaceObject> v;
        for (int i = 0; i < n; i++)
            v.push_back(object(static_cast<float>(rng() % static_cast<unsigned>(distinct)) / 8.f, static_cast<float>(i), 0, 1, 1));
        std::vector<FaceObject> expected = v;
        referenceSort(expected, 0, n - 1);
        qsort_descent_inplace(v, 0, n - 1);
        ASSERT_EQ(tags(v), tags(expected)) << "round " << round << ", " << n << " elements";
    }
}

TEST(QsortDescent, SortsOnlyTheGivenRange) {
    std::vector<FaceObject> v;
    const float probs[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.05f};
    for (int i = 0; i < 5; i++) v.push_back(object(probs[i], static_cast<float>(i), 0, 1, 1));
    qsort_descent_inplace(v, 1, 3);
    EXPECT_EQ(tags(v), (std::vector<int>{0, 3, 2, 1, 4}));
}

TEST(QsortDescent, HandlesLongListsWithoutDeepRecursion) {
    std::vector<FaceObject> v;
    const int n = 200000;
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
        std::vector<int> picked = {7};  // replaced, not appended to
        nms_sorted_bboxes({first, c.second}, picked, 0.4f);
        EXPECT_EQ(picked, c.kept);
    }
}

TEST(NmsSortedBboxes, ComparesOnlyWithKeptCandidates) {
    // B overlaps A heavily and is dropped; C overlaps B but not A, so it stays.
    const std::vector<FaceObject> list = {object(0.9f, 0, 0, 10, 10), object(0.8f, 4, 0, 10, 10),
                                          object(0.7f, 10, 0, 10, 10)};
    std::vector<int> picked;
    nms_sorted_bboxes(list, picked, 0.4f);
    EXPECT_EQ(picked, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace Zomerlin
