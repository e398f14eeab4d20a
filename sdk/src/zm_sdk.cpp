#include "zm_sdk.h"

#include <cmath>

#include "db_manager.h"
#include "face_recognizer.h"
#include "match_probability.h"
#include "matcher.h"
#include "sdk_impl.h"

namespace Zomerlin {

namespace {
constexpr const char* kVersionPrefix = "0.33";
constexpr unsigned kBuildNumber = 13848;
}  // namespace

SDK::SDK() : SDK(ConfigurationOptions()) {}

SDK::SDK(const ConfigurationOptions& options) : impl(std::make_unique<Impl>(options)) {}

SDK::~SDK() = default;

std::string SDK::getVersion() { return std::string(kVersionPrefix) + "." + std::to_string(kBuildNumber); }

ErrorCode SDK::setImage(const std::vector<unsigned char>& encodedImage) { return impl->setImage(encodedImage); }

ErrorCode SDK::setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                        int stride) {
    return impl->setImage(data, width, height, colorCode, stride);
}

ErrorCode SDK::setImage(const std::string& imagePath) { return impl->setImage(imagePath); }

ImageProperties SDK::getImageProperties() { return impl->getImageProperties(); }

void SDK::detectLargestFace(FaceBoxAndLandmarks& face, bool& found) { impl->detectLargestFace(face, found); }

std::vector<FaceBoxAndLandmarks> SDK::detectFaces() { return impl->detectFaces(); }

ErrorCode SDK::extractAlignedFace(const FaceBoxAndLandmarks& face, unsigned char* buffer, int margin_left,
                                  int margin_top, int margin_right, int margin_bottom, float scale) {
    return impl->extractAlignedFace(face, buffer, margin_left, margin_top, margin_right, margin_bottom, scale);
}

ErrorCode SDK::extractAlignedFace(const FaceBoxAndLandmarks& face, std::vector<unsigned char>& chip,
                                  int margin_left, int margin_top, int margin_right, int margin_bottom,
                                  float scale) {
    return impl->extractAlignedFace(face, chip, margin_left, margin_top, margin_right, margin_bottom, scale);
}

ErrorCode SDK::getFaceFeatureVector(unsigned char* chip, Faceprint& faceprint) {
    return impl->getFaceFeatureVector(chip, faceprint);
}

ErrorCode SDK::getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint) {
    return impl->getFaceFeatureVector(face, faceprint);
}

ErrorCode SDK::getFaceFeatureVectors(const std::vector<unsigned char*>& chips, std::vector<Faceprint>& faceprints) {
    return impl->getFaceFeatureVectors(chips, faceprints);
}

ErrorCode SDK::getLargestFaceFeatureVector(Faceprint& faceprint, bool& found) {
    return impl->getLargestFaceFeatureVector(faceprint, found);
}

ErrorCode SDK::getSimilarity(const Faceprint& first, const Faceprint& second, float& match_probability,
                             float& similarity) {
    match_probability = 0.0f;
    similarity = 0.0f;
    // The first faceprint's model chooses the calibration row; an unknown
    // name throws before anything is compared.
    const FacialRecognitionModel model = FaceRecognizer::getModel(first.model_name);
    float measured = 0.0f;
    const ErrorCode code = Matcher::getSimilarity(first.feature_vector, second.feature_vector, measured,
                                                  first.model_options.fr_vector_compression);
    // NaN (a plain vector holding NaN or opposite infinities) is no
    // similarity at all: reporting it through the clamp would turn it into
    // a certain match.
    if (code != ErrorCode::NO_ERROR || std::isnan(measured)) return ErrorCode::FAILED;
    // Rounding can put a faceprint compared with itself just above 1.
    if (measured > 1.0f) measured = 1.0f;
    similarity = measured;
    match_probability = matchProbability(model, measured);
    return code;
}

ErrorCode SDK::getFaceLandmarks(const FaceBoxAndLandmarks& face, FaceLandmarks106& landmarks) {
    return impl->getFaceLandmarks(face, landmarks);
}

ErrorCode SDK::estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch, float& roll) {
    return impl->estimateHeadOrientation(face, yaw, pitch, roll);
}

ErrorCode SDK::estimateFaceImageQuality(unsigned char* chip, float& quality) {
    return impl->estimateFaceImageQuality(chip, quality);
}

ErrorCode SDK::saveFaceImage(unsigned char* image, const std::string& filepath, std::uint32_t height,
                             std::uint32_t width) {
    return impl->saveFaceImage(image, filepath, height, width);
}

std::string SDK::faceprintToJson(const Faceprint& faceprint) { return DbManager::faceprintToJson(faceprint); }

ErrorCode SDK::jsonToFaceprint(const std::string& json, Faceprint& faceprint) {
    return DbManager::jsonToFaceprint(json, faceprint);
}

}  // namespace Zomerlin
