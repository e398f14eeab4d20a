// Glue and docstrings of the SDK face operations (get_largest_face_feature_vector,
// get_face_landmarks, get_similarity, extract_aligned_face, get_face_feature_vector(s),
// estimate_head_orientation, estimate_face_image_quality, save_face_image,
// faceprint_to_json, json_to_faceprint) and of Faceprint.compare, which
// compares as get_similarity does.
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

// (code, faceprint, found)
std::tuple<ErrorCode, Faceprint, bool> getLargestFaceFeatureVector(SDK& sdk);
// (code, the 106 points); the points are all (0, 0) when the code is FAILED.
std::tuple<ErrorCode, FaceLandmarks106> getFaceLandmarks(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks);
// (code, match probability, similarity), both 0.0 on FAILED.
std::tuple<ErrorCode, float, float> compareFaceprints(const Faceprint& first, const Faceprint& second);
std::tuple<ErrorCode, float, float> getSimilarity(SDK& sdk, const Faceprint& feature_vector_1,
                                                  const Faceprint& feature_vector_2);
// A new (height, width, 3) uint8 array owning the chip, zero where the
// alignment wrote nothing. ValueError for margins and scale that give a side
// below 1 or of 32,767 and above.
py::array_t<std::uint8_t> extractAlignedFaceArray(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks,
                                                  int margin_left, int margin_top, int margin_right,
                                                  int margin_bottom, float scale);
// The buffer has the sides given, or (neither given) those the documented
// formula gives with the caller's own double scale. ValueError for only one
// side given.
ErrorCode extractAlignedFaceAddress(SDK& sdk, std::uint64_t buffer_pointer,
                                    const FaceBoxAndLandmarks& face_box_and_landmarks, int margin_left, int margin_top,
                                    int margin_right, int margin_bottom, double scale, std::optional<int> width,
                                    std::optional<int> height);
std::tuple<ErrorCode, Faceprint> getFaceFeatureVectorFromArray(SDK& sdk, ArrayArg<std::uint8_t> aligned_face_image);
std::tuple<ErrorCode, Faceprint> getFaceFeatureVectorFromFace(SDK& sdk,
                                                              const FaceBoxAndLandmarks& face_box_and_landmarks);
// Every array (or address) is checked before any chip is processed.
std::tuple<ErrorCode, std::vector<Faceprint>> getFaceFeatureVectorsFromArrays(
    SDK& sdk, std::vector<ArrayArg<std::uint8_t>> aligned_face_images);
std::tuple<ErrorCode, std::vector<Faceprint>> getFaceFeatureVectorsFromAddresses(
    SDK& sdk, const std::vector<std::uint64_t>& aligned_face_images);
// (code, yaw, pitch, roll), all 0.0 on a failure.
std::tuple<ErrorCode, float, float, float> estimateHeadOrientation(SDK& sdk,
                                                                   const FaceBoxAndLandmarks& face_box_and_landmarks);
std::tuple<ErrorCode, float> estimateFaceImageQuality(SDK& sdk, ArrayArg<std::uint8_t> aligned_face_image);
// Returns None whatever happens to the file; a failed write is logged. The
// size is the array's shape's unless given; ValueError when they disagree.
void saveFaceImage(SDK& sdk, ArrayArg<std::uint8_t> face_image, const FilePath& filepath,
                   std::optional<std::uint32_t> height, std::optional<std::uint32_t> width);
std::tuple<ErrorCode, Faceprint> jsonToFaceprint(const std::string& json_string);

extern const char* const kDocFaceprintToJson;
extern const char* const kDocJsonToFaceprint;
extern const char* const kDocGetLargestFaceFeatureVector;
extern const char* const kDocGetFaceLandmarks;
extern const char* const kDocGetSimilarity;
extern const char* const kDocExtractAlignedFaceArray;
extern const char* const kDocExtractAlignedFaceAddress;
extern const char* const kDocGetFaceFeatureVectorArray;
extern const char* const kDocGetFaceFeatureVectorFace;
extern const char* const kDocGetFaceFeatureVectorsArrays;
extern const char* const kDocGetFaceFeatureVectorsAddresses;
extern const char* const kDocEstimateHeadOrientation;
extern const char* const kDocEstimateFaceImageQuality;
extern const char* const kDocSaveFaceImage;
extern const char* const kDocCompare;

}  // namespace zmpy
