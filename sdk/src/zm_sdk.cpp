/*
 * Presents the SDK's public interface as a thin layer over an Impl object that the SDK owns
 * through a unique_ptr, so nearly every method is a single forwarding call. Image input,
 * detection, feature extraction, collections and identification all go through impl. Detection
 * methods take no image argument, so they work from state held inside the Impl. A few methods
 * never touch impl: getVersion uses constants, getSimilarity compares two faceprints with
 * FaceRecognizer, Matcher and matchProbability, and label and JSON conversion call static
 * functions of ObjectDetector and DbManager.
 */
#include "zm_sdk.h"

#include <cmath>

#include "db_manager.h"
#include "face_recognizer.h"
#include "match_probability.h"
#include "matcher.h"
#include "object_detector.h"
#include "sdk_impl.h"

namespace Zomerlin {

namespace {
// The two parts of the version string; getVersion joins them with a dot into "0.33.13848".
constexpr const char* kVersionPrefix = "0.33";
constexpr unsigned kBuildNumber = 13848;
}  // namespace

// Delegates with default ConfigurationOptions, so both constructors build Impl the same way.
SDK::SDK() : SDK(ConfigurationOptions()) {}

// impl is created here and owned only by this object; every forwarding method dereferences it
// without a null check.
SDK::SDK(const ConfigurationOptions& options) : impl(std::make_unique<Impl>(options)) {}

// Defaulted in this file, where sdk_impl.h makes Impl a complete type, because std::unique_ptr's
// deleter needs the complete type when the destructor is defined.
SDK::~SDK() = default;

// Built from the constants above alone, with no Impl state involved.
std::string SDK::getVersion() { return std::string(kVersionPrefix) + "." + std::to_string(kBuildNumber); }

// The setImage overloads differ only in where the pixels come from: encoded bytes, a raw buffer
// with size, colour code and stride, or a file path.
ErrorCode SDK::setImage(const std::vector<unsigned char>& encodedImage) { return impl->setImage(encodedImage); }

ErrorCode SDK::setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                        int stride) {
    return impl->setImage(data, width, height, colorCode, stride);
}

ErrorCode SDK::setImage(const std::string& imagePath) { return impl->setImage(imagePath); }

ImageProperties SDK::getImageProperties() { return impl->getImageProperties(); }

// Results come back through the out-parameters; face is meaningful only when found is set.
void SDK::detectLargestFace(FaceBoxAndLandmarks& face, bool& found) { impl->detectLargestFace(face, found); }

std::vector<FaceBoxAndLandmarks> SDK::detectFaces() { return impl->detectFaces(); }

// The three extractAlignedFace overloads differ only in their destination: a FaceChipBuffer, a raw
// buffer, or a vector.
ErrorCode SDK::extractAlignedFace(const FaceBoxAndLandmarks& face, const FaceChipBuffer& buffer, int margin_left,
                                  int margin_top, int margin_right, int margin_bottom, float scale) {
    return impl->extractAlignedFace(face, buffer, margin_left, margin_top, margin_right, margin_bottom, scale);
}

ErrorCode SDK::extractAlignedFace(const FaceBoxAndLandmarks& face, unsigned char* buffer, int margin_left,
                                  int margin_top, int margin_right, int margin_bottom, float scale) {
    return impl->extractAlignedFace(face, buffer, margin_left, margin_top, margin_right, margin_bottom, scale);
}

ErrorCode SDK::extractAlignedFace(const FaceBoxAndLandmarks& face, std::vector<unsigned char>& chip,
                                  int margin_left, int margin_top, int margin_right, int margin_bottom,
                                  float scale) {
    return impl->extractAlignedFace(face, chip, margin_left, margin_top, margin_right, margin_bottom, scale);
}

// Feature vectors come from a chip buffer, a detected face, a batch of chips, or the largest face
// in the held image.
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

// Computed here without Impl: only the two faceprints and the model calibration are needed.
ErrorCode SDK::getSimilarity(const Faceprint& first, const Faceprint& second, float& match_probability,
                             float& similarity) {
    // Cleared before anything can fail or throw, so every failure path leaves both outputs at
    // zero.
    match_probability = 0.0f;
    similarity = 0.0f;
    // The first faceprint's model chooses the calibration row; an unknown
    // name throws before anything is compared.
    const FacialRecognitionModel model = FaceRecognizer::getModel(first.model_name);
    float measured = 0.0f;
    // Only the first faceprint's compression flag is passed, so the two faceprints are compared
    // under that one setting.
    const ErrorCode code = Matcher::getSimilarity(first.feature_vector, second.feature_vector, measured,
                                                  first.model_options.fr_vector_compression);
    // NaN (a plain vector holding NaN or opposite infinities) is no
    // similarity at all: reporting it through the clamp would turn it into
    // a certain match.
    if (code != ErrorCode::NO_ERROR || std::isnan(measured)) return ErrorCode::FAILED;
    // Rounding can put a faceprint compared with itself just above 1.
    if (measured > 1.0f) measured = 1.0f;
    // By this point the value is a number no greater than 1; for example, 1.0000001 from a
    // self-comparison has been lowered to 1.
    similarity = measured;
    // The probability comes from the first faceprint's model and the clamped similarity.
    match_probability = matchProbability(model, measured);
    // code is NO_ERROR here, because every other code returned FAILED above.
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

// Collection and enrolment calls act on the database connection and loaded collection that Impl
// keeps.
ErrorCode SDK::createDatabaseConnection(const std::string& connection) {
    return impl->createDatabaseConnection(connection);
}

ErrorCode SDK::createCollection(const std::string& name) { return impl->createCollection(name); }

ErrorCode SDK::loadCollection(const std::string& name) { return impl->loadCollection(name); }

ErrorCode SDK::createLoadCollection(const std::string& name) { return impl->createLoadCollection(name); }

ErrorCode SDK::deleteCollection(const std::string& name) { return impl->deleteCollection(name); }

ErrorCode SDK::removeByUUID(const std::string& UUID) { return impl->removeByUUID(UUID); }

ErrorCode SDK::removeByIdentity(const std::string& identity, unsigned int& numRemoved) {
    return impl->removeByIdentity(identity, numRemoved);
}

ErrorCode SDK::getCollectionNames(std::vector<std::string>& names) { return impl->getCollectionNames(names); }

ErrorCode SDK::getCollectionMetadata(const std::string& name, CollectionMetadata& metadata) {
    return impl->getCollectionMetadata(name, metadata);
}

ErrorCode SDK::getCollectionIdentities(const std::string& name, std::string& json) {
    return impl->getCollectionIdentities(name, json);
}

ErrorCode SDK::enrollFaceprint(const Faceprint& faceprint, const std::string& identity, std::string& UUID) {
    return impl->enrollFaceprint(faceprint, identity, UUID);
}

// threshold is passed through unchanged; Impl decides how it filters candidates and sets found.
ErrorCode SDK::identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found, float threshold) {
    return impl->identifyTopCandidate(probe, candidate, found, threshold);
}

ErrorCode SDK::identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                     unsigned int numCandidates, float threshold) {
    return impl->identifyTopCandidates(probe, candidates, found, numCandidates, threshold);
}

ErrorCode SDK::batchIdentifyTopCandidate(const std::vector<Faceprint>& probes, std::vector<Candidate>& candidates,
                                         std::vector<bool>& found, float threshold) {
    return impl->batchIdentifyTopCandidate(probes, candidates, found, threshold);
}

// A static lookup through ObjectDetector that needs no image or Impl state.
std::string SDK::getObjectLabelString(ObjectLabel label) { return ObjectDetector::getLabelAsString(label); }

std::vector<BoundingBox> SDK::detectObjects() { return impl->detectObjects(); }

std::vector<std::vector<Landmark>> SDK::estimatePose(const std::vector<BoundingBox>& boxes) {
    return impl->estimatePose(boxes);
}

ErrorCode SDK::drawPose(const std::string& filepath, const std::vector<std::vector<Landmark>>& landmarks) {
    return impl->drawPose(filepath, landmarks);
}

ErrorCode SDK::detectBlink(const FaceBoxAndLandmarks& face, BlinkState& state) {
    return impl->detectBlink(face, state);
}

ErrorCode SDK::checkSpoofImageFaceSize(const FaceBoxAndLandmarks& face, ImageProperties properties,
                                      ActiveSpoofStage stage) {
    return impl->checkSpoofImageFaceSize(face, properties, stage);
}

ErrorCode SDK::detectActiveSpoof(const FaceLandmarks106& nearLandmarks, const FaceLandmarks106& farLandmarks,
                                float& score, SpoofLabel& label) {
    return impl->detectActiveSpoof(nearLandmarks, farLandmarks, score, label);
}

ErrorCode SDK::detectSpoof(const FaceBoxAndLandmarks& face, float threshold, SpoofLabel& label, float& score) {
    return impl->detectSpoof(face, threshold, label, score);
}

ErrorCode SDK::detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label) { return impl->detectMask(face, label); }

ErrorCode SDK::detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label, float& score) {
    return impl->detectGlasses(face, label, score);
}

// JSON conversion goes through DbManager's static functions and touches no Impl state.
std::string SDK::faceprintToJson(const Faceprint& faceprint) { return DbManager::faceprintToJson(faceprint); }

ErrorCode SDK::jsonToFaceprint(const std::string& json, Faceprint& faceprint) {
    return DbManager::jsonToFaceprint(json, faceprint);
}

}  // namespace Zomerlin
