// Glue and docstrings of the SDK attribute, object and pose methods (detect_objects,
// estimate_pose, draw_pose, detect_blink, check_spoof_image_face_size, detect_active_spoof, detect_spoof,
// detect_mask, detect_glasses, get_object_label_string).
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

}  // namespace zmpy
