// End-to-end checks on the real networks and photos: every network loads
// and runs with the output shapes its users expect; RetinaFace (decoded
// here) finds the faces of the test photos; MobileFaceNet tells the people
// apart; one Net serves several threads with the single-thread results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "graph_builder.h"
#include "ncnn/net.h"
#include "raw_graph.h"
#include "test_paths.h"
#include "tiny_net.h"

namespace {

namespace fs = std::filesystem;

// Loads a network the way the library does: text NUL-terminated, bounded
// weight load that must consume the whole file.
void loadNetwork(ncnn::Net& net, const std::string& param, const std::string& bin) {
    const std::string text = zmtest::readFile(zmtest::networksDir() / param);
    const std::string weights = zmtest::readFile(zmtest::networksDir() / bin);
    ASSERT_EQ(net.load_param_mem(text.c_str()), 0) << param;
    ASSERT_EQ(net.load_model(reinterpret_cast<const unsigned char*>(weights.data()), weights.size()), weights.size())
        << bin;
}

// 8-bit image (1 or 3 channels, channel order kept) to a float Mat.
ncnn::Mat toMat(const cv::Mat& image) {
    ncnn::Mat m(image.cols, image.rows, image.channels());
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++)
            for (int q = 0; q < image.channels(); q++)
                m.channel(q).row(y)[x] = image.ptr<unsigned char>(y)[x * image.channels() + q];
    return m;
}

// ------------------------------------------------------------ every network

struct NetworkCase {
    std::string name, param, bin, input;
    int w, h, c;
    std::map<std::string, std::vector<int>> outputs;  // blob -> dims, w, h, c ({} = a detection output)
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class RealNetwork : public testing::TestWithParam<NetworkCase> {};

TEST_P(RealNetwork, LoadsWholeWeightFileAndGivesOutputShapes) {
    const NetworkCase& nc = GetParam();
    ncnn::Net net;
    loadNetwork(net, nc.param, nc.bin);
    ncnn::Mat in(nc.w, nc.h, nc.c);
    cv::Mat noise(1, static_cast<int>(in.total()), CV_32F, in.data);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 255);
    ncnn::Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input(nc.input.c_str(), in), 0);
    for (const auto& [blob, shape] : nc.outputs) {
        SCOPED_TRACE(blob);
        ncnn::Mat out;
        ASSERT_EQ(ex.extract(blob.c_str(), out), 0);
        if (shape.empty()) {  // detections: empty, or rows of 6
            EXPECT_TRUE(out.empty() || (out.dims == 2 && out.w == 6));
            continue;
        }
        EXPECT_EQ(std::vector<int>({out.dims, out.w, out.h, out.c}), shape);
        for (float v : zmtest::matValues(out)) ASSERT_TRUE(std::isfinite(v));
    }
}

// Every blob a parameter text produces, in order.
std::vector<std::string> blobNames(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string type, name;
        int bottoms = 0, tops = 0;
        if (!(fields >> type >> name >> bottoms >> tops)) continue;
        std::string blob;
        for (int i = 0; i < bottoms; i++) fields >> blob;
        for (int i = 0; i < tops; i++) {
            fields >> blob;
            names.push_back(blob);
        }
    }
    return names;
}

// OpenCV fuses layers (activations and scales into convolutions, producers
// into concatenations) and reuses memory, but not for blobs a caller asks
// to keep. Once every blob has been asked for, the forward runs unfused: the
// outputs must agree with the fused run.
TEST_P(RealNetwork, FusedAndUnfusedRunsAgree) {
    const NetworkCase& nc = GetParam();
    ncnn::Net fused, unfused;
    loadNetwork(fused, nc.param, nc.bin);
    loadNetwork(unfused, nc.param, nc.bin);
    ncnn::Mat in(nc.w, nc.h, nc.c);
    cv::Mat noise(1, static_cast<int>(in.total()), CV_32F, in.data);
    cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 255);
    {
        // Teach the network to keep every blob.
        ncnn::Extractor ex = unfused.create_extractor();
        ASSERT_EQ(ex.input(nc.input.c_str(), in), 0);
        for (const std::string& blob : blobNames(zmtest::readFile(zmtest::networksDir() / nc.param))) {
            ncnn::Mat m;
            ex.extract(blob.c_str(), m);
        }
    }
    ncnn::Extractor a = fused.create_extractor();
    ncnn::Extractor b = unfused.create_extractor();
    ASSERT_EQ(a.input(nc.input.c_str(), in), 0);
    ASSERT_EQ(b.input(nc.input.c_str(), in), 0);
    for (const auto& [blob, shape] : nc.outputs) {
        SCOPED_TRACE(blob);
        ncnn::Mat x, y;
        ASSERT_EQ(a.extract(blob.c_str(), x), 0);
        ASSERT_EQ(b.extract(blob.c_str(), y), 0);
        const std::vector<float> vx = zmtest::matValues(x), vy = zmtest::matValues(y);
        ASSERT_EQ(vx.size(), vy.size());
        float scale = 1e-6f;
        for (float v : vy) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < vx.size(); i++) ASSERT_NEAR(vx[i], vy[i], 1e-4f * scale) << "at " << i;
    }
}

// Restores the own kernels when a test that switched them off ends.
struct OpenCvOnly {
    OpenCvOnly() { ncnn::detail::setOwnKernelsEnabled(false); }
    ~OpenCvOnly() { ncnn::detail::setOwnKernelsEnabled(true); }
};

// The range of input values a network is trained on (its users scale the
// pixels so): far outside it, the first layers sum large products that
// cancel, and any two summation orders part by more than the rounding of
// the network's real work.
std::pair<float, float> trainedInputRange(const std::string& network) {
    if (network == "SimplePose") return {-2.2f, 2.7f};  // ImageNet mean / std normalised
    if (network == "Landmark106" || network == "YoloFastestVoc" || network == "FaceMaskYolo") return {0.f, 1.f};
    if (network == "EyeStateLeNet") return {-60.f, 195.f};  // grey minus 60
    return {0.f, 255.f};                                     // raw pixels
}

// Switches the Winograd kernel for the test's lifetime.
struct WinogradSetting {
    explicit WinogradSetting(bool on) : before(ncnn::detail::winogradEnabled()) {
        ncnn::detail::setWinogradEnabled(on);
    }
    ~WinogradSetting() { ncnn::detail::setWinogradEnabled(before); }
    bool before;
};

// Every blob of the network computed with the own convolution kernels (with
// the Winograd kernel where the builder takes it, and with the direct
// kernels alone) and with OpenCV's layers alone, on inputs in the network's
// trained range: equal within 1e-5 of each blob's largest value.
TEST_P(RealNetwork, OwnKernelsAgreeWithTheOpenCvOnlyPath) {
    const NetworkCase& nc = GetParam();
    const std::vector<std::string> blobs = blobNames(zmtest::readFile(zmtest::networksDir() / nc.param));
    ncnn::Mat in(nc.w, nc.h, nc.c);
    cv::Mat noise(1, static_cast<int>(in.total()), CV_32F, in.data);
    const auto [lo, hi] = trainedInputRange(nc.name);
    cv::RNG(17).fill(noise, cv::RNG::UNIFORM, lo, hi);
    auto everyBlob = [&](bool ownKernels) {
        std::unique_ptr<OpenCvOnly> guard;
        if (!ownKernels) guard = std::make_unique<OpenCvOnly>();
        ncnn::Net net;
        loadNetwork(net, nc.param, nc.bin);
        {
            // Teach the network every blob, so that one forward gives them all.
            ncnn::Extractor ex = net.create_extractor();
            ex.input(nc.input.c_str(), in);
            for (const std::string& blob : blobs) {
                ncnn::Mat m;
                ex.extract(blob.c_str(), m);
            }
        }
        std::map<std::string, std::vector<float>> values;
        ncnn::Extractor ex = net.create_extractor();
        EXPECT_EQ(ex.input(nc.input.c_str(), in), 0);
        for (const std::string& blob : blobs) {
            ncnn::Mat m;
            if (ex.extract(blob.c_str(), m) == 0) values[blob] = zmtest::matValues(m);
        }
        return values;
    };
    const std::map<std::string, std::vector<float>> opencv = everyBlob(false);
    for (const bool winograd : {true, false}) {
        SCOPED_TRACE(winograd ? "with Winograd" : "direct kernels only");
        const WinogradSetting setting(winograd);
        const std::map<std::string, std::vector<float>> own = everyBlob(true);
        ASSERT_EQ(own.size(), opencv.size());
        for (const auto& [blob, expected] : opencv) {
            SCOPED_TRACE(blob);
            ASSERT_EQ(own.count(blob), 1u);
            const std::vector<float>& got = own.at(blob);
            ASSERT_EQ(got.size(), expected.size());
            float scale = 1e-6f;
            for (float v : expected) scale = std::max(scale, std::fabs(v));
            for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], expected[i], 1e-5f * scale) << "at " << i;
        }
    }
}

std::string networkName(const testing::TestParamInfo<NetworkCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Models, RealNetwork,
    testing::Values(
        NetworkCase{"RetinaFace", "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin", "data", 640, 480, 3,
                    {{"face_rpn_cls_prob_reshape_stride32", {3, 20, 15, 4}},
                     {"face_rpn_bbox_pred_stride32", {3, 20, 15, 8}},
                     {"face_rpn_landmark_pred_stride32", {3, 20, 15, 20}},
                     {"face_rpn_cls_prob_reshape_stride16", {3, 40, 30, 4}},
                     {"face_rpn_bbox_pred_stride16", {3, 40, 30, 8}},
                     {"face_rpn_landmark_pred_stride16", {3, 40, 30, 20}},
                     {"face_rpn_cls_prob_reshape_stride8", {3, 80, 60, 4}},
                     {"face_rpn_bbox_pred_stride8", {3, 80, 60, 8}},
                     {"face_rpn_landmark_pred_stride8", {3, 80, 60, 20}}}},
        NetworkCase{"MobileFaceNet", "mobilefacenet/mobilefacenet.param", "mobilefacenet/mobilefacenet.bin", "data",
                    112, 112, 3, {{"fc1", {1, 128, 1, 1}}}},
        NetworkCase{"SimplePose", "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.param",
                    "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.bin", "data", 192, 256, 3,
                    {{"hybridsequential0_conv7_fwd", {3, 48, 64, 17}}}},
        NetworkCase{"AntiSpoof1", "antispoof_minifasnet/model_1.param", "antispoof_minifasnet/model_1.bin", "data", 80,
                    80, 3, {{"softmax", {1, 3, 1, 1}}}},
        NetworkCase{"AntiSpoof2", "antispoof_minifasnet/model_2.param", "antispoof_minifasnet/model_2.bin", "data", 80,
                    80, 3, {{"softmax", {1, 3, 1, 1}}}},
        NetworkCase{"YoloFastestVoc", "yolo_fastest_voc/yolo-fastest.param", "yolo_fastest_voc/yolo-fastest.bin",
                    "data", 320, 320, 3, {{"output", {}}}},
        NetworkCase{"FaceMaskYolo", "face_mask_yolo_fastest/yolo-fastest-opt.param",
                    "face_mask_yolo_fastest/yolo-fastest-opt.bin", "data", 320, 320, 3, {{"output", {}}}},
        NetworkCase{"EyeStateLeNet", "eye_state_lenet/lenet_gray.param", "eye_state_lenet/lenet_gray.bin", "data", 36,
                    28, 1, {{"prob", {1, 2, 1, 1}}}},
        NetworkCase{"Landmark106", "landmark106_pfld/pfld-opt.param", "landmark106_pfld/pfld-opt.bin", "input", 112,
                    112, 3, {{"output", {1, 212, 1, 1}}}}),
    networkName);

TEST(RealNetwork, ParametersWithoutWeightsParse) {
    for (const char* param : {"incomplete/2d106det.param", "incomplete/pose.param",
                              "incomplete/mobilenet_ssd_voc_ncnn.param", "incomplete/mobilenetv2_ssdlite_voc.param"}) {
        SCOPED_TRACE(param);
        ncnn::Net net;
        EXPECT_EQ(net.load_param_mem(zmtest::readFile(zmtest::networksDir() / param).c_str()), 0);
    }
}

// ------------------------------------------------------------ RetinaFace

struct Face {
    cv::Rect2f box;
    float score;
    cv::Point2f landmarks[5];
};

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

// Decodes the three strides of RetinaFace mnet.25: two anchors per cell
// (16 x scale, ratio 1, centred on (8, 8) of the cell), box deltas relative
// to the anchor size, landmarks relative to anchor size + 1.
std::vector<Face> detectFaces(const ncnn::Net& net, const cv::Mat& rgb) {
    const float scale = 640.f / std::max(rgb.cols, rgb.rows);
    cv::Mat small;
    cv::resize(rgb, small, cv::Size(cvRound(rgb.cols * scale), cvRound(rgb.rows * scale)), 0, 0, cv::INTER_AREA);
    ncnn::Extractor ex = net.create_extractor();
    EXPECT_EQ(ex.input("data", toMat(small)), 0);

    std::vector<Face> found;
    const int strides[3] = {32, 16, 8};
    const float scales[3][2] = {{32, 16}, {8, 4}, {2, 1}};
    for (int s = 0; s < 3; s++) {
        const std::string suffix = "_stride" + std::to_string(strides[s]);
        ncnn::Mat score, bbox, landmark;
        EXPECT_EQ(ex.extract(("face_rpn_cls_prob_reshape" + suffix).c_str(), score), 0);
        EXPECT_EQ(ex.extract(("face_rpn_bbox_pred" + suffix).c_str(), bbox), 0);
        EXPECT_EQ(ex.extract(("face_rpn_landmark_pred" + suffix).c_str(), landmark), 0);
        for (int q = 0; q < 2; q++) {
            const float side = 16.f * scales[s][q];
            for (int i = 0; i < score.h; i++) {
                for (int j = 0; j < score.w; j++) {
                    const int at = i * score.w + j;
                    const float prob = score.channel(q + 2)[at];
                    if (prob < 0.5f) continue;
                    const float cx = 8.f + j * strides[s];
                    const float cy = 8.f + i * strides[s];
                    const float bx = cx + side * bbox.channel(q * 4 + 0)[at];
                    const float by = cy + side * bbox.channel(q * 4 + 1)[at];
                    const float bw = side * std::exp(bbox.channel(q * 4 + 2)[at]);
                    const float bh = side * std::exp(bbox.channel(q * 4 + 3)[at]);
                    Face f;
                    f.score = prob;
                    f.box = cv::Rect2f((bx - bw / 2) / scale, (by - bh / 2) / scale, bw / scale, bh / scale);
                    for (int k = 0; k < 5; k++) {
                        f.landmarks[k].x = (cx + (side + 1) * landmark.channel(q * 10 + k * 2)[at]) / scale;
                        f.landmarks[k].y = (cy + (side + 1) * landmark.channel(q * 10 + k * 2 + 1)[at]) / scale;
                    }
                    found.push_back(f);
                }
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Face& a, const Face& b) { return a.score > b.score; });
    std::vector<Face> kept;
    for (const Face& f : found) {
        bool keep = true;
        for (const Face& k : kept) keep = keep && iou(f.box, k.box) <= 0.4f;
        if (keep) kept.push_back(f);
    }
    return kept;
}

class RetinaFace : public testing::Test {
protected:
    static void SetUpTestSuite() {
        net_ = new ncnn::Net;
        loadNetwork(*net_, "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin");
    }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }
    static ncnn::Net* net_;
};
ncnn::Net* RetinaFace::net_ = nullptr;

const std::vector<std::pair<std::string, size_t>> kPhotos = {
    {"biden.jpg", 1}, {"biden2.jpg", 1}, {"obama.jpg", 1}, {"obama1.jpg", 1}, {"obama2.jpg", 1}, {"two_people.jpg", 2}};

TEST_F(RetinaFace, FindsEveryFaceOfThePhotos) {
    for (const auto& [photo, faces] : kPhotos) {
        SCOPED_TRACE(photo);
        const std::vector<Face> found = detectFaces(*net_, zmtest::readFacePhotoRgb(photo));
        ASSERT_EQ(found.size(), faces);
        for (const Face& f : found) {
            EXPECT_GT(f.score, 0.9f);
            for (const cv::Point2f& p : f.landmarks) EXPECT_TRUE(f.box.contains(p));
        }
    }
}

TEST_F(RetinaFace, ThreadsSharingOneNetGetTheSingleThreadResults) {
    std::vector<cv::Mat> images;
    std::vector<std::vector<Face>> expected;
    for (const auto& [photo, faces] : kPhotos) {
        images.push_back(zmtest::readFacePhotoRgb(photo));
        expected.push_back(detectFaces(*net_, images.back()));
    }
    constexpr int kThreads = 4;
    std::vector<std::vector<std::vector<Face>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread walks the photos from a different start, so
            // different input sizes run at the same time.
            got[t].resize(images.size());
            for (size_t k = 0; k < images.size(); k++) {
                const size_t i = (k + t) % images.size();
                got[t][i] = detectFaces(*net_, images[i]);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
        for (size_t i = 0; i < images.size(); i++) {
            SCOPED_TRACE("thread " + std::to_string(t) + " photo " + kPhotos[i].first);
            ASSERT_EQ(got[t][i].size(), expected[i].size());
            for (size_t f = 0; f < expected[i].size(); f++) {
                EXPECT_EQ(got[t][i][f].score, expected[i][f].score);
                EXPECT_EQ(got[t][i][f].box, expected[i][f].box);
            }
        }
    }
}

// ------------------------------------------------------------ MobileFaceNet

// The 112x112 five-point template of the recognition network.
const cv::Point2f kTemplate[5] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};

// Least-squares similarity transform (rotation, uniform scale, shift)
// taking the landmarks onto the template.
cv::Mat similarity(const cv::Point2f* src) {
    cv::Point2f ms(0, 0), md(0, 0);
    for (int i = 0; i < 5; i++) ms += src[i], md += kTemplate[i];
    ms *= 0.2f, md *= 0.2f;
    double num_a = 0, num_b = 0, den = 0;
    for (int i = 0; i < 5; i++) {
        const cv::Point2f s = src[i] - ms, d = kTemplate[i] - md;
        num_a += s.x * d.x + s.y * d.y;
        num_b += s.x * d.y - s.y * d.x;
        den += s.x * s.x + s.y * s.y;
    }
    const double a = num_a / den, b = num_b / den;
    cv::Mat m = (cv::Mat_<double>(2, 3) << a, -b, md.x - (a * ms.x - b * ms.y), b, a, md.y - (b * ms.x + a * ms.y));
    return m;
}

std::vector<float> embed(const ncnn::Net& net, const cv::Mat& chip) {
    const ncnn::Mat out = zmtest::runNet(net, "data", toMat(chip), "fc1");
    std::vector<float> v = zmtest::matValues(out);
    const float norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.f));
    for (float& x : v) x /= norm;
    return v;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.f);
}

class MobileFaceNet : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ncnn::Net detector;
        loadNetwork(detector, "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin");
        for (const auto& [photo, faces] : kPhotos) {
            if (faces != 1) continue;
            const cv::Mat rgb = zmtest::readFacePhotoRgb(photo);
            const std::vector<Face> found = detectFaces(detector, rgb);
            ASSERT_EQ(found.size(), 1u) << photo;
            cv::Mat chip;
            cv::warpAffine(rgb, chip, similarity(found[0].landmarks), cv::Size(112, 112));
            chips_.emplace_back(photo, chip);
        }
        net_ = new ncnn::Net;
        loadNetwork(*net_, "mobilefacenet/mobilefacenet.param", "mobilefacenet/mobilefacenet.bin");
    }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
        chips_.clear();
    }
    static std::string person(const std::string& photo) { return photo.substr(0, photo.find_first_of("12.")); }

    static ncnn::Net* net_;
    static std::vector<std::pair<std::string, cv::Mat>> chips_;
};
ncnn::Net* MobileFaceNet::net_ = nullptr;
std::vector<std::pair<std::string, cv::Mat>> MobileFaceNet::chips_;

TEST_F(MobileFaceNet, SamePersonPairsAreMoreSimilarThanDifferentPersonPairs) {
    ASSERT_EQ(chips_.size(), 5u);
    std::vector<std::vector<float>> embeddings;
    for (const auto& [photo, chip] : chips_) embeddings.push_back(embed(*net_, chip));
    float lowestSame = 1.f, highestDifferent = -1.f;
    for (size_t i = 0; i < chips_.size(); i++) {
        for (size_t j = i + 1; j < chips_.size(); j++) {
            const float s = cosine(embeddings[i], embeddings[j]);
            const bool same = person(chips_[i].first) == person(chips_[j].first);
            std::printf("  %-10s %-10s %s %.3f\n", chips_[i].first.c_str(), chips_[j].first.c_str(),
                        same ? "same" : "diff", s);
            if (same)
                lowestSame = std::min(lowestSame, s);
            else
                highestDifferent = std::max(highestDifferent, s);
        }
    }
    EXPECT_GT(lowestSame, highestDifferent);
    EXPECT_GT(lowestSame, 0.5f);
    EXPECT_LT(highestDifferent, 0.35f);
}

TEST_F(MobileFaceNet, ThreadsSharingOneNetGetTheSingleThreadResults) {
    std::vector<std::vector<float>> expected;
    for (const auto& [photo, chip] : chips_) expected.push_back(embed(*net_, chip));
    constexpr int kThreads = 6, kRounds = 4;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++)
                for (size_t i = 0; i < chips_.size(); i++)
                    if (embed(*net_, chips_[(i + t) % chips_.size()].second) != expected[(i + t) % chips_.size()])
                        mismatches[t]++;
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ------------------------------------------------------------ other detectors

// Yolo-Fastest (VOC) on the photos, stretched to 320x320, RGB scaled to
// 0..1: the people are found (label 15, "person"), and every row is well formed.
TEST(YoloFastest, FindsThePeopleOfThePhotos) {
    ncnn::Net net;
    loadNetwork(net, "yolo_fastest_voc/yolo-fastest.param", "yolo_fastest_voc/yolo-fastest.bin");
    for (const auto& [photo, faces] : kPhotos) {
        SCOPED_TRACE(photo);
        cv::Mat small;
        cv::resize(zmtest::readFacePhotoRgb(photo), small, cv::Size(320, 320), 0, 0, cv::INTER_AREA);
        ncnn::Mat in = toMat(small);
        for (size_t i = 0; i < in.total(); i++) static_cast<float*>(in.data)[i] /= 255.f;
        const ncnn::Mat out = zmtest::runNet(net, "data", in, "output");
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.w, 6);
        size_t people = 0;
        for (int i = 0; i < out.h; i++) {
            const float* r = out.row(i);
            EXPECT_GE(r[0], 1.f);
            EXPECT_LE(r[0], 20.f);
            EXPECT_GE(r[1], 0.55f);
            if (i > 0) {
                EXPECT_LE(r[1], out.row(i - 1)[1]);
            }
            if (r[0] == 15.f) people++;
        }
        EXPECT_EQ(people, faces);
    }
}

// PFLD-106 on the face boxes found by RetinaFace, widened by a tenth on each
// side, stretched to 112x112, BGR scaled to 0..1: the points (0..1 of the
// crop) lie inside the crop and centre on the face.
TEST(Landmark106, PointsLieOnTheFace) {
    ncnn::Net detector, net;
    loadNetwork(detector, "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin");
    loadNetwork(net, "landmark106_pfld/pfld-opt.param", "landmark106_pfld/pfld-opt.bin");
    for (const auto& [photo, faces] : kPhotos) {
        SCOPED_TRACE(photo);
        const cv::Mat rgb = zmtest::readFacePhotoRgb(photo);
        for (const Face& f : detectFaces(detector, rgb)) {
            const float shift = 0.1f * f.box.width;
            const cv::Rect crop = cv::Rect(cv::Rect2f(f.box.x - shift, f.box.y - shift, f.box.width + 2 * shift,
                                                      f.box.height + 2 * shift)) &
                                  cv::Rect(0, 0, rgb.cols, rgb.rows);
            cv::Mat chip, bgr;
            cv::resize(rgb(crop), chip, cv::Size(112, 112), 0, 0, cv::INTER_AREA);
            cv::cvtColor(chip, bgr, cv::COLOR_RGB2BGR);
            ncnn::Mat in = toMat(bgr);
            for (size_t i = 0; i < in.total(); i++) static_cast<float*>(in.data)[i] /= 255.f;
            const std::vector<float> out = zmtest::matValues(zmtest::runNet(net, "input", in, "output"));
            ASSERT_EQ(out.size(), 212u);
            cv::Point2f mean(0, 0);
            for (int i = 0; i < 106; i++) {
                EXPECT_GT(out[2 * i], -0.05f);
                EXPECT_LT(out[2 * i], 1.05f);
                EXPECT_GT(out[2 * i + 1], -0.05f);
                EXPECT_LT(out[2 * i + 1], 1.05f);
                mean += cv::Point2f(out[2 * i], out[2 * i + 1]) * (1.f / 106);
            }
            EXPECT_NEAR(mean.x, 0.5f, 0.15f);
            EXPECT_NEAR(mean.y, 0.5f, 0.15f);
        }
    }
}

// Ultralight SimplePose on obama.jpg (a portrait) stretched to 192x256,
// ImageNet-normalised RGB: the nose heatmap (channel 0) peaks inside the
// face that RetinaFace finds.
TEST(SimplePose, NosePeaksInsideTheFace) {
    ncnn::Net detector, net;
    loadNetwork(detector, "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin");
    loadNetwork(net, "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.param",
                "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.bin");
    for (const char* photo : {"obama.jpg", "biden2.jpg", "obama1.jpg"}) {
        SCOPED_TRACE(photo);
        const cv::Mat rgb = zmtest::readFacePhotoRgb(photo);
        const std::vector<Face> faces = detectFaces(detector, rgb);
        ASSERT_EQ(faces.size(), 1u);
        cv::Mat small;
        cv::resize(rgb, small, cv::Size(192, 256), 0, 0, cv::INTER_AREA);
        ncnn::Mat in = toMat(small);
        const float mean[3] = {0.485f, 0.456f, 0.406f}, std[3] = {0.229f, 0.224f, 0.225f};
        for (int q = 0; q < 3; q++)
            for (int i = 0; i < 192 * 256; i++) in.channel(q)[i] = (in.channel(q)[i] / 255.f - mean[q]) / std[q];
        const ncnn::Mat heat = zmtest::runNet(net, "data", in, "hybridsequential0_conv7_fwd");
        ASSERT_EQ(heat.c, 17);
        int best = 0;
        for (int i = 1; i < heat.w * heat.h; i++)
            if (heat.channel(0)[i] > heat.channel(0)[best]) best = i;
        const cv::Point2f nose((best % heat.w + 0.5f) * rgb.cols / heat.w, (best / heat.w + 0.5f) * rgb.rows / heat.h);
        EXPECT_TRUE(faces[0].box.contains(nose));
    }
}

// ------------------------------------------------------------ unusual shapes

const std::vector<std::string> kRetinaFaceOutputs = {
    "face_rpn_cls_prob_reshape_stride32", "face_rpn_bbox_pred_stride32", "face_rpn_landmark_pred_stride32",
    "face_rpn_cls_prob_reshape_stride16", "face_rpn_bbox_pred_stride16", "face_rpn_landmark_pred_stride16",
    "face_rpn_cls_prob_reshape_stride8",  "face_rpn_bbox_pred_stride8",  "face_rpn_landmark_pred_stride8"};

struct StripCase {
    std::string name, param, bin;
    int w, h;
    std::vector<std::string> outputs;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripInput : public testing::TestWithParam<StripCase> {};

// Wide strips take the grouped convolutions down to one row, where OpenCV's
// own padding reads outside the row (false faces with boxes of 1e28 at
// 640x32). The outputs must not change from run to run and must equal the
// same graph with every grouped convolution padded by a layer of its own,
// both on the OpenCV-only path and on the own kernels (which pad by
// themselves).
TEST_P(StripInput, RunsAgreeWithExplicitPadding) {
    const StripCase& sc = GetParam();
    const std::string text = zmtest::readFile(zmtest::networksDir() / sc.param);
    const std::string weights = zmtest::readFile(zmtest::networksDir() / sc.bin);
    ncnn::Net net;
    loadNetwork(net, sc.param, sc.bin);
    cv::Mat blob(std::vector<int>{1, 3, sc.h, sc.w}, CV_32F);
    cv::RNG(13).fill(blob, cv::RNG::UNIFORM, 0, 255);
    ncnn::Mat in(sc.w, sc.h, 3);
    for (int q = 0; q < 3; q++)
        std::copy_n(blob.ptr<float>() + static_cast<size_t>(q) * sc.w * sc.h, sc.w * sc.h, in.channel(q).row(0));

    // Five runs of the Net must give the same values.
    auto fiveRuns = [&](ncnn::Net& n) {
        std::vector<std::vector<float>> first;
        for (int run = 0; run < 5; run++) {
            SCOPED_TRACE("run " + std::to_string(run));
            ncnn::Extractor ex = n.create_extractor();
            EXPECT_EQ(ex.input("data", in), 0);
            for (size_t i = 0; i < sc.outputs.size(); i++) {
                SCOPED_TRACE(sc.outputs[i]);
                ncnn::Mat out;
                EXPECT_EQ(ex.extract(sc.outputs[i].c_str(), out), 0);
                const std::vector<float> values = zmtest::matValues(out);
                for (float v : values) EXPECT_TRUE(std::isfinite(v));
                if (run == 0)
                    first.push_back(values);
                else
                    EXPECT_TRUE(values == first[i]) << "differs from the first run";
            }
        }
        return first;
    };
    const std::vector<std::vector<float>> own = fiveRuns(net);
    std::vector<std::vector<float>> opencv;
    {
        OpenCvOnly guard;
        ncnn::Net opencvNet;
        loadNetwork(opencvNet, sc.param, sc.bin);
        opencv = fiveRuns(opencvNet);
    }
    if (HasFailure()) return;

    // The reference is OpenCV's own convolution, padded by a layer of its
    // own: the OpenCV-only path must give its values to 1e-5 of each value,
    // the own kernels (another summation order) to 1e-5 of each output's
    // largest value.
    zmtest::RawGraph padded(text, weights, "data", sc.w, sc.h, 3, sc.outputs,
                            {/*padGroupedConvolutions=*/true, /*ownKernels=*/false});
    EXPECT_GT(padded.layersOfType("Padding"), 0);
    const std::vector<cv::Mat> reference = padded.forward(blob);
    for (size_t i = 0; i < sc.outputs.size(); i++) {
        SCOPED_TRACE(sc.outputs[i]);
        ASSERT_EQ(reference[i].total(), opencv[i].size());
        ASSERT_EQ(reference[i].total(), own[i].size());
        const float* r = reference[i].ptr<float>();
        float scale = 1e-6f;
        for (size_t k = 0; k < own[i].size(); k++) scale = std::max(scale, std::fabs(r[k]));
        for (size_t k = 0; k < opencv[i].size(); k++) {
            ASSERT_NEAR(opencv[i][k], r[k], 1e-5f * std::max(1.f, std::fabs(r[k]))) << "OpenCV only, at " << k;
            ASSERT_NEAR(own[i][k], r[k], 1e-5f * scale) << "own kernels, at " << k;
        }
    }
}

std::string stripName(const testing::TestParamInfo<StripCase>& info) { return info.param.name; }

const char* kPoseParam = "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.param";
const char* kPoseBin = "pose_ultralight_simplepose/Ultralight-Nano-SimplePose.bin";

INSTANTIATE_TEST_SUITE_P(
    Models, StripInput,
    testing::Values(
        StripCase{"RetinaFace640x32", "retinaface/mnet.25-opt.param", "retinaface/mnet.25-opt.bin", 640, 32,
                  kRetinaFaceOutputs},
        StripCase{"SimplePose640x32", kPoseParam, kPoseBin, 640, 32, {"hybridsequential0_conv7_fwd"}},
        StripCase{"SimplePose640x16", kPoseParam, kPoseBin, 640, 16, {"hybridsequential0_conv7_fwd"}},
        // The detection layer's inputs: the detections themselves depend on
        // scores near the threshold.
        StripCase{"YoloFastest640x32", "yolo_fastest_voc/yolo-fastest.param", "yolo_fastest_voc/yolo-fastest.bin",
                  640, 32, {"114_830", "124_906"}},
        // At 16 rows the finer scale cannot join the upsampled coarse one
        // (1 row against 2): only the coarse output exists.
        StripCase{"YoloFastest640x16", "yolo_fastest_voc/yolo-fastest.param", "yolo_fastest_voc/yolo-fastest.bin",
                  640, 16, {"114_830"}}),
    stripName);

// The pose network upsamples three times with OpenCV's deconvolution, whose
// 32-bit indices overflow on wide inputs and kill the process. Such inputs are
// refused when the graph is built: everything up to the last upsampling is
// still planned, the heatmaps are refused, and nothing runs.
TEST(SimplePose, InputsTooWideForItsUpsamplingAreRefused) {
    const std::string text = zmtest::readFile(zmtest::networksDir() / kPoseParam);
    const std::string weights = zmtest::readFile(zmtest::networksDir() / kPoseBin);
    // The first convolution given a right pad of 65535: a 96x128 input
    // becomes 32815 columns wide.
    std::string padded = text;
    const std::string firstConv = "mobilenetv20_features_conv0_fwd";
    const size_t line = padded.find(firstConv);
    ASSERT_NE(line, std::string::npos);
    padded.insert(padded.find(" 4=1", line) + 4, " 15=65535");
    struct Row {
        const char* name;
        const std::string* text;
        int w, h;
    };
    const Row rows[] = {{"65536x128", &text, 65536, 128}, {"48000x256", &text, 48000, 256}, {"96x128RightPad65535", &padded, 96, 128}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NO_THROW(zmtest::RawGraph(*r.text, weights, "data", r.w, r.h, 3, {"hybridsequential0_relu4_fwd"}));
        try {
            zmtest::RawGraph(*r.text, weights, "data", r.w, r.h, 3, {"hybridsequential0_conv7_fwd"});
            ADD_FAILURE() << "the heatmaps were planned";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("hybridsequential0_conv5_fwd: input too wide"), std::string::npos)
                << e.what();
        }
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(r.text->c_str()), 0);
        ASSERT_EQ(net.load_model(reinterpret_cast<const unsigned char*>(weights.data()), weights.size()), weights.size());
        ncnn::Mat in(r.w, r.h, 3);
        in.fill(0.5f);
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("data", in), 0);
        ncnn::Mat out;
        EXPECT_NE(ex.extract("hybridsequential0_conv7_fwd", out), 0);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
