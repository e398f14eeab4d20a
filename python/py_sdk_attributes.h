// Glue and docstrings of the SDK attribute, object and pose methods (detect_objects,
// estimate_pose, draw_pose, detect_blink, check_spoof_image_face_size, detect_active_spoof, detect_spoof,
// detect_mask, detect_glasses, get_object_label_string).
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

// Returns None whatever happens to the file; a failed write is logged.
// RuntimeError when no image has been set.
void drawPose(SDK& sdk, const FilePath& filepath, const std::vector<std::vector<Landmark>>& landmarks);
// (code, state)
std::tuple<ErrorCode, BlinkState> detectBlink(SDK& sdk, const FaceBoxAndLandmarks& target_face);
// (code, score, label)
std::tuple<ErrorCode, float, SpoofLabel> detectActiveSpoof(SDK& sdk, const FaceLandmarks106& near_face_landmarks,
                                                           const FaceLandmarks106& far_face_landmarks);
// (code, label, score). Issues its DeprecationWarning first; when the
// warning filters turn it into an error, that error is raised and nothing
// else is done.
std::tuple<ErrorCode, SpoofLabel, float> detectSpoof(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks,
                                                     float threshold);
// (code, label)
std::tuple<ErrorCode, MaskLabel> detectMask(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks);
// (code, label, score)
std::tuple<ErrorCode, GlassesLabel, float> detectGlasses(SDK& sdk,
                                                         const FaceBoxAndLandmarks& face_box_and_landmarks);

extern const char* const kDocGetObjectLabelString;
extern const char* const kDocDetectObjects;
extern const char* const kDocEstimatePose;
extern const char* const kDocDrawPose;
extern const char* const kDocDetectBlink;
extern const char* const kDocCheckSpoofImageFaceSize;
extern const char* const kDocDetectActiveSpoof;
extern const char* const kDocDetectSpoof;
extern const char* const kDocDetectMask;
extern const char* const kDocDetectGlasses;

}  // namespace zmpy
