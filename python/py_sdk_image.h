// Glue and docstrings of the SDK methods for image input and face detection
// (set_image forms, get_image_properties, detect_largest_face, detect_faces).
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include <cstdint>
#include <tuple>

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

// set_image from a numpy array: its memory read as the raw form reads a buffer.
ErrorCode setImageFromArray(SDK& sdk, ArrayArg<std::uint8_t> pixel_array, std::uint16_t width, std::uint16_t height,
                            ColorCode color_code);
// set_image from an address in the caller's memory; the stride is carried, not used.
ErrorCode setImageFromAddress(SDK& sdk, std::uint64_t pointer, std::uint16_t width, std::uint16_t height,
                              ColorCode color_code, std::uint16_t stride);
ErrorCode setImageFromFile(SDK& sdk, const FilePath& image_filepath);
// (found, face); the face is all zeros and has no landmarks when nothing is found.
std::tuple<bool, FaceBoxAndLandmarks> detectLargestFace(SDK& sdk);

extern const char* const kDocDefaultConstructor;
extern const char* const kDocConstructor;
extern const char* const kDocGetVersion;
extern const char* const kDocSetImageArray;
extern const char* const kDocSetImageAddress;
extern const char* const kDocSetImageFile;
extern const char* const kDocSetImageEncoded;
extern const char* const kDocGetImageProperties;
extern const char* const kDocDetectLargestFace;
extern const char* const kDocDetectFaces;

}  // namespace zmpy
