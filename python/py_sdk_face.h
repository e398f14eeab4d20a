// Glue and docstrings of the SDK face operations (get_largest_face_feature_vector, get_face_landmarks,
// get_similarity, extract_aligned_face, get_face_feature_vector(s), estimate_head_orientation,
// estimate_face_image_quality, save_face_image, faceprint_to_json, json_to_faceprint).
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

}  // namespace zmpy
