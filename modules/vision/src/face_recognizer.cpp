#include "face_recognizer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "embedded/pca_250d_tiff.h"
#include "face_recognizer_cpu.h"
#include "feature_vector.h"
#include "region_warp.h"

namespace Zomerlin {

namespace {

constexpr size_t kFiveLandmarks = 5;

// Where the five landmarks sit on a 112 x 112 chip without margins.
const std::array<cv::Point2f, kFiveLandmarks> kReferencePoints = {{
    {38.2946f, 51.6963f},  // left eye
    {73.5318f, 51.5014f},  // right eye
    {56.0252f, 71.7366f},  // nose
    {41.5493f, 92.3655f},  // left mouth corner
    {70.7299f, 92.2041f},  // right mouth corner
}};

// Face model of the pose solve, paired with left eye, right eye, nose and
// the midpoint of the mouth corners.
const std::vector<cv::Point3f> kFaceModel = {
    {0.f, 0.f, 0.f}, {66.f, 0.f, 0.f}, {33.f, 35.f, 35.f}, {33.f, 65.f, 0.f}};

// The low-frequency corner of the cosine coefficient plane: x + y <= 61.
constexpr int kLowFrequencyEdge = 61;
constexpr float kQualitySlope = -8.4763975f;
constexpr float kQualityIntercept = 30.652851f;

bool overlaps(const cv::Mat& a, const cv::Mat& b) {
    return a.datastart != nullptr && b.datastart != nullptr && a.datastart < b.dataend &&
           b.datastart < a.dataend;
}

}  // namespace

int alignedChipSide(int marginA, int marginB, float scale) {
    // The margins' sum in 64 bits (two ints may overflow one), converted to
    // float as the size rule says; the range test also refuses NaN.
    const float side = static_cast<float>(std::int64_t{marginA} + marginB + kFaceChipSide) * scale;
    if (!(side >= 1.f && side < static_cast<float>(kWarpSideLimit))) return -1;
    return static_cast<int>(side);
}

FaceRecognizer::FaceRecognizer(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> sharedLogger,
                               unsigned threadCount)
    : logger(std::move(sharedLogger)) {
    auto backend = std::make_unique<FaceRecognizerCPU>(options, logger, threadCount);
    if (options.enable_GPU.face_recognizer)
        acceleratedBackend = std::move(backend);
    else
        processorBackend = std::move(backend);
    model = options.fr_model;
    vectorCompression = options.fr_vector_compression;
    useProjection = options.fr_vector_compression && options.fr_model == FacialRecognitionModel::FULL;
    if (useProjection) projectionMatrix = decodeProjectionMatrix(pca_250d_tiff, pca_250d_tiff_len);
}

FaceRecognizer::~FaceRecognizer() = default;

ErrorCode FaceRecognizer::getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint) const {
    if (chip.rows != kFaceChipSide || chip.cols != kFaceChipSide || chip.type() != CV_8UC3) return ErrorCode::FAILED;
    const FaceRecognizerCPU& backend = acceleratedBackend ? *acceleratedBackend : *processorBackend;
    Faceprint raw;
    if (backend.getFaceFeatureVector(chip, raw) != ErrorCode::NO_ERROR) return ErrorCode::FAILED;
    std::vector<float>& v = raw.feature_vector;
    if (useProjection) {
        // A float matrix product; an output that is not 512 long throws here.
        const cv::Mat projected = projectionMatrix * cv::Mat(v, false);
        v.assign(projected.begin<float>(), projected.end<float>());
    }
    if (!normaliseFeatureVector(v)) return ErrorCode::FAILED;
    if (vectorCompression) {
        std::vector<float> packed;
        if (!packFeatureVector(v, packed)) return ErrorCode::FAILED;
        v.swap(packed);
    }
    // Byte-preserving move: packed slots must never pass through float arithmetic.
    faceprint.feature_vector.swap(v);
    return ErrorCode::NO_ERROR;
}

FacialRecognitionModel FaceRecognizer::getModel(const std::string& name) {
    if (name == LITE_MODEL_STRING) return FacialRecognitionModel::LITE;
    if (name == LITE_V2_MODEL_STRING) return FacialRecognitionModel::LITE_V2;
    if (name == ZMV4_MODEL_STRING) return FacialRecognitionModel::FULL;
    if (name == ZMV5_MODEL_STRING) return FacialRecognitionModel::ZMV5;
    throw std::runtime_error("Unsupported model name: " + name);
}

std::string FaceRecognizer::getModelName() const {
    switch (model) {
        case FacialRecognitionModel::LITE: return LITE_MODEL_STRING;
        case FacialRecognitionModel::LITE_V2: return LITE_V2_MODEL_STRING;
        case FacialRecognitionModel::FULL: return ZMV4_MODEL_STRING;
        case FacialRecognitionModel::ZMV5: return ZMV5_MODEL_STRING;
    }
    throw std::runtime_error("Support for this model hasn't been added");
}

void FaceRecognizer::getModelOptions(ModelOptions& out) const { out.fr_vector_compression = vectorCompression; }

ErrorCode FaceRecognizer::alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& out,
                                    int leftMargin, int topMargin, int rightMargin, int bottomMargin,
                                    float scale) {
    if (face.landmarks.size() < kFiveLandmarks || image.empty()) return ErrorCode::FAILED;
    const int cols = alignedChipSide(leftMargin, rightMargin, scale);
    const int rows = alignedChipSide(topMargin, bottomMargin, scale);
    if (cols < 0 || rows < 0) return ErrorCode::FAILED;

    std::vector<cv::Point2f> source(kFiveLandmarks), destination(kFiveLandmarks);
    for (size_t i = 0; i < kFiveLandmarks; ++i) {
        source[i] = {face.landmarks[i].x, face.landmarks[i].y};
        destination[i] = {(static_cast<float>(leftMargin) + kReferencePoints[i].x) * scale,
                          (static_cast<float>(topMargin) + kReferencePoints[i].y) * scale};
    }
    // Rotation, uniform scale and translation only. The loose threshold keeps
    // every detector landmark an inlier, so the fit is effectively least
    // squares over all five.
    const cv::Mat transform = cv::estimateAffinePartial2D(source, destination, cv::noArray(), cv::RANSAC,
                                                          100.0, 20, 0.9, 100);
    if (transform.rows != 2 || transform.cols != 3 || !cv::checkRange(transform)) return ErrorCode::FAILED;

    // The warp cannot run in place: a caller handing the image as its own
    // output gets the chip through a separate buffer. The chip is made
    // before it is written, so `out` is only touched on success.
    cv::Mat separate;
    const bool sameSize = out.rows == rows && out.cols == cols && out.type() == image.type();
    cv::Mat chip = sameSize && !overlaps(out, image) ? out : cv::Mat(rows, cols, image.type());
    // Only the region of the image that the chip maps from is read, so
    // images with sides beyond the warp's 16-bit addressing work too.
    if (!warpAffineFromRegion(image, transform, chip)) return ErrorCode::FAILED;
    if (chip.data != out.data) {
        if (overlaps(out, image))
            chip.copyTo(out);
        else
            out = chip;
    }
    return ErrorCode::NO_ERROR;
}

ErrorCode FaceRecognizer::estimateFaceImageQuality(const cv::Mat& image, float& quality) const {
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat intensity;
    gray.convertTo(intensity, CV_32F, 1.0 / 255.0);
    cv::Mat coefficients;
    cv::dct(intensity, coefficients);

    cv::Mat lowFrequency = cv::Mat::zeros(image.size(), CV_32F);
    const std::vector<std::vector<cv::Point>> triangle = {
        {{0, 0}, {0, kLowFrequencyEdge}, {kLowFrequencyEdge, 0}}};
    cv::fillPoly(lowFrequency, triangle, cv::Scalar(1.0), cv::LINE_8, 0);

    cv::Mat amplitude;
    cv::sqrt(cv::abs(lowFrequency.mul(coefficients)), amplitude);
    // A black chip has no DC term, and the share would be 0 / 0. It is as
    // flat as any constant chip, whose share is 1 (the DC term alone), and
    // scores as one: at the bottom of the scale, never NaN, which every
    // threshold comparison would let through.
    const float dc = amplitude.at<float>(0, 0);
    const float ratio = dc > 0.f ? static_cast<float>(cv::sum(amplitude)[0]) / dc : 1.f;
    quality = 1.f / (std::exp(std::log(ratio) * kQualitySlope + kQualityIntercept) + 1.f);
    return ErrorCode::NO_ERROR;
}

ErrorCode FaceRecognizer::estimateHeadOrientation(const FaceBoxAndLandmarks& face, int width, int height,
                                                  float& yaw, float& pitch, float& roll) {
    if (face.landmarks.size() < kFiveLandmarks || width < 1 || height < 1) return ErrorCode::FAILED;
    const auto& l = face.landmarks;
    const std::vector<cv::Point2f> imagePoints = {
        {l[0].x, l[0].y},
        {l[1].x, l[1].y},
        {l[2].x, l[2].y},
        {static_cast<float>((static_cast<double>(l[3].x) + l[4].x) * 0.5),
         static_cast<float>((static_cast<double>(l[3].y) + l[4].y) * 0.5)},
    };
    const double focal = width;
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << focal, 0.0, width * 0.5,  //
                            0.0, focal, height * 0.5,                           //
                            0.0, 0.0, 1.0);
    // float32 zeros make the solver hand back float32 vectors.
    cv::Mat rotation = cv::Mat::zeros(1, 3, CV_32F);
    cv::Mat translation = cv::Mat::zeros(1, 3, CV_32F);
    if (!cv::solvePnP(kFaceModel, imagePoints, camera, cv::noArray(), rotation, translation, false,
                      cv::SOLVEPNP_P3P)) {
        return ErrorCode::FAILED;
    }
    if (rotation.total() != 3 || rotation.type() != CV_32F || !cv::checkRange(rotation)) return ErrorCode::FAILED;
    const float* rv = rotation.ptr<float>();
    pitch = rv[0];
    yaw = rv[1];
    roll = rv[2];
    return ErrorCode::NO_ERROR;
}

}  // namespace Zomerlin
