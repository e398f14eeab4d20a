/*
 * Wraps the SDK's face calls for Python: faceprints, landmarks, similarity, aligned-chip
 * extraction, head orientation, image quality, saving chips and JSON conversion. Most wrappers
 * turn the SDK's out-parameters into a tuple headed by the ErrorCode. Chip inputs arrive either as
 * uint8 numpy arrays or as raw integer addresses. Arrays are checked against the standard chip's
 * shape and byte count before their data pointers reach the SDK, while addresses are only
 * converted by addressArg. An extracted chip is returned as a numpy array that owns a heap buffer
 * through a capsule, and the docstrings registered with these methods are defined at the end.
 */
#include "py_sdk_face.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace zmpy {

// Unlike the identification wrappers, the found flag comes last here, after the faceprint. It
// defaults to false, so a failure that writes nothing reads as no face and an empty faceprint.
std::tuple<ErrorCode, Faceprint, bool> getLargestFaceFeatureVector(SDK& sdk) {
    Faceprint faceprint{};
    bool found = false;
    const ErrorCode code = sdk.getLargestFaceFeatureVector(faceprint, found);
    return {code, std::move(faceprint), found};
}

// The 106 points are a fixed-size value copied into the tuple. The {} makes them zero when the SDK
// does not write them.
std::tuple<ErrorCode, FaceLandmarks106> getFaceLandmarks(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks) {
    FaceLandmarks106 points{};
    const ErrorCode code = sdk.getFaceLandmarks(face_box_and_landmarks, points);
    return {code, points};
}

// This calls the static SDK::getSimilarity, so no SDK instance or set image is involved. The tuple
// keeps the SDK's order, probability before similarity, which the docstrings describe.
std::tuple<ErrorCode, float, float> compareFaceprints(const Faceprint& first, const Faceprint& second) {
    float probability = 0.0f;
    float similarity = 0.0f;
    const ErrorCode code = SDK::getSimilarity(first, second, probability, similarity);
    return {code, probability, similarity};
}

// The SDK argument is unused: the result depends only on the two faceprints, which go straight to
// compareFaceprints in the same order. The first faceprint's model sets the calibration, per the
// docstring.
std::tuple<ErrorCode, float, float> getSimilarity(SDK& /*sdk*/, const Faceprint& feature_vector_1,
                                                  const Faceprint& feature_vector_2) {
    return compareFaceprints(feature_vector_1, feature_vector_2);
}

// The shape is fixed by alignedFaceSize before extraction, so the returned array has that shape
// whatever the SDK writes. With the default margins 0 and scale 1 the docstring's formula gives
// 112 x 112, a buffer of 112*112*3 = 37632 bytes.
py::array_t<std::uint8_t> extractAlignedFaceArray(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks,
                                                  int margin_left, int margin_top, int margin_right,
                                                  int margin_bottom, float scale) {
    const AlignedFaceSize size = alignedFaceSize(margin_left, margin_top, margin_right, margin_bottom, scale);
    // A size that is not usable is refused before any memory is allocated or the SDK is called.
    if (!size.usable) {
        throw py::value_error("margins and scale give no usable face chip: each side must be from 1 to 32766 pixels");
    }
    // The buffer lives on the heap under a unique_ptr, so it can outlive this function and be
    // handed to the numpy array below.
    auto chip = std::make_unique<std::vector<unsigned char>>();
    // The code is dropped: on a failure the chip stays zero.
    (void)sdk.extractAlignedFace(face_box_and_landmarks, *chip, margin_left, margin_top, margin_right, margin_bottom,
                                 scale);
    // If the SDK wrote nothing, or a different byte count, the buffer is reset to the expected
    // number of zeros. This keeps the array's shape and its buffer length consistent. The reset
    // must come before data is read, because assign may reallocate.
    if (chip->size() != size.bytes()) chip->assign(size.bytes(), 0);
    // The array takes the buffer over without a copy and frees it with itself.
    unsigned char* data = chip->data();
    // The capsule is built while the unique_ptr still owns the vector, so if building it throws,
    // the vector is still freed. Only once the capsule exists does release hand ownership to its
    // deleter.
    py::capsule owner(chip.get(), [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); });
    chip.release();
    const auto rows = static_cast<py::ssize_t>(size.height);
    const auto cols = static_cast<py::ssize_t>(size.width);
    // Strides are in bytes: rows are cols*3 apart, pixels 3 and channels 1, which is packed
    // row-major RGB. For a 112-wide chip the row stride is 336.
    return py::array_t<std::uint8_t>({rows, cols, py::ssize_t{3}}, {cols * 3, py::ssize_t{3}, py::ssize_t{1}}, data,
                                     owner);
}

// This writes into caller memory at an integer address instead of returning an array. Nothing here
// can learn the memory's real size, so the sides given or computed are the only size the SDK is
// told.
ErrorCode extractAlignedFaceAddress(SDK& sdk, std::uint64_t buffer_pointer,
                                    const FaceBoxAndLandmarks& face_box_and_landmarks, int margin_left, int margin_top,
                                    int margin_right, int margin_bottom, double scale, std::optional<int> width,
                                    std::optional<int> height) {
    // A lone width or height is refused, because it cannot be combined with a formula-derived
    // other side.
    if (width.has_value() != height.has_value())
        throw py::value_error("give both the buffer's width and height, or neither");
    unsigned char* data = addressArg(buffer_pointer);
    // Without its sides the buffer is the one the documented formula sizes,
    // evaluated with the caller's own double scale.
    const FaceChipBuffer buffer =
        width ? FaceChipBuffer{data, *width, *height}
              : formulaSizedChipBuffer(data, margin_left, margin_top, margin_right, margin_bottom, scale);
    // The code is returned, unlike in the array form. Per the docstring, a chip whose sides differ
    // from the buffer's gives FAILED with nothing written. The caller's double scale is converted
    // by chipScale for the SDK call.
    return sdk.extractAlignedFace(face_box_and_landmarks, buffer, margin_left, margin_top, margin_right,
                                  margin_bottom, chipScale(scale));
}

namespace {

// A standard chip, checked by its shape where it has one.
unsigned char* standardChipData(ArrayArg<std::uint8_t>& chip) {
    // A shaped array must be a kFaceChipSide square with 3 channels. checkedArrayData then
    // requires kFaceChipBytes and yields the pointer the SDK reads.
    requirePixelGrid(chip, PixelGrid{kFaceChipSide, kFaceChipSide}, 3);
    return checkedArrayData(chip, kFaceChipBytes);
}

}  // namespace

// The array parameter is held by value for the whole call, so the pointer taken from it stays
// valid while the SDK reads the chip.
std::tuple<ErrorCode, Faceprint> getFaceFeatureVectorFromArray(SDK& sdk, ArrayArg<std::uint8_t> aligned_face_image) {
    unsigned char* chip = standardChipData(aligned_face_image);
    Faceprint faceprint{};
    const ErrorCode code = sdk.getFaceFeatureVector(chip, faceprint);
    return {code, std::move(faceprint)};
}

std::tuple<ErrorCode, Faceprint> getFaceFeatureVectorFromFace(SDK& sdk,
                                                              const FaceBoxAndLandmarks& face_box_and_landmarks) {
    Faceprint faceprint{};
    const ErrorCode code = sdk.getFaceFeatureVector(face_box_and_landmarks, faceprint);
    return {code, std::move(faceprint)};
}

// Every chip is checked before the SDK runs, so one bad array raises before any faceprint is
// computed. The pointers point into the by-value vector, which lives until the function returns.
std::tuple<ErrorCode, std::vector<Faceprint>> getFaceFeatureVectorsFromArrays(
    SDK& sdk, std::vector<ArrayArg<std::uint8_t>> aligned_face_images) {
    std::vector<unsigned char*> chips;
    chips.reserve(aligned_face_images.size());
    for (auto& image : aligned_face_images) chips.push_back(standardChipData(image));
    std::vector<Faceprint> faceprints;
    const ErrorCode code = sdk.getFaceFeatureVectors(chips, faceprints);
    return {code, std::move(faceprints)};
}

// Addresses carry no shape or length, so each is taken to hold a standard chip of the size the
// docstring states. The order of the list is kept in the faceprints.
std::tuple<ErrorCode, std::vector<Faceprint>> getFaceFeatureVectorsFromAddresses(
    SDK& sdk, const std::vector<std::uint64_t>& aligned_face_images) {
    std::vector<unsigned char*> chips;
    chips.reserve(aligned_face_images.size());
    for (const std::uint64_t address : aligned_face_images) chips.push_back(addressArg(address));
    std::vector<Faceprint> faceprints;
    const ErrorCode code = sdk.getFaceFeatureVectors(chips, faceprints);
    return {code, std::move(faceprints)};
}

std::tuple<ErrorCode, float, float, float> estimateHeadOrientation(SDK& sdk,
                                                                   const FaceBoxAndLandmarks& face_box_and_landmarks) {
    // The angles start at 0.0, which the docstring promises on a failure when the SDK leaves them
    // unwritten.
    float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
    const ErrorCode code = sdk.estimateHeadOrientation(face_box_and_landmarks, yaw, pitch, roll);
    return {code, yaw, pitch, roll};
}

std::tuple<ErrorCode, float> estimateFaceImageQuality(SDK& sdk, ArrayArg<std::uint8_t> aligned_face_image) {
    // This is the same standard-chip check as feature extraction, since quality is estimated on a
    // 112 x 112 chip.
    unsigned char* chip = standardChipData(aligned_face_image);
    float quality = 0.0f;
    const ErrorCode code = sdk.estimateFaceImageQuality(chip, quality);
    return {code, quality};
}

// The SDK's return code is discarded and nothing is returned, so a file that cannot be written
// shows only in the log.
void saveFaceImage(SDK& sdk, ArrayArg<std::uint8_t> face_image, const FilePath& filepath,
                   std::optional<std::uint32_t> height, std::optional<std::uint32_t> width) {
    // The size is the array's own where its shape gives one; a flat array
    // is a standard chip unless told otherwise.
    const std::optional<PixelGrid> shape = pixelGridOf(face_image, 3);
    // Explicit sides come first, then the array's shape, then the standard side. A (200, 150, 3)
    // array with no arguments saves as 200 rows by 150 columns; a flat array with none saves as a
    // standard chip.
    const PixelGrid grid{height ? *height : shape ? shape->rows : kFaceChipSide,
                         width ? *width : shape ? shape->columns : kFaceChipSide};
    // Checking against the chosen grid is what raises ValueError when an explicit height or width
    // disagrees with the array's shape.
    requirePixelGrid(face_image, grid, 3);
    // The sides are narrowed to std::uint32_t for the SDK call below, so larger ones are refused
    // before the cast could wrap them.
    constexpr std::size_t kSideLimit = std::numeric_limits<std::uint32_t>::max();
    if (grid.rows > kSideLimit || grid.columns > kSideLimit)
        throw py::value_error("a chip side above " + std::to_string(kSideLimit) + " pixels");
    // The array must also hold the byte count imageBytes gives for the grid with 3 channels. This
    // catches a flat array that is too short for the given sides.
    unsigned char* pixels = checkedArrayData(face_image, imageBytes(grid.columns, grid.rows, 3));
    (void)sdk.saveFaceImage(pixels, filepath.text, static_cast<std::uint32_t>(grid.rows),
                            static_cast<std::uint32_t>(grid.columns));
}

// Like getSimilarity, this is static, so no SDK instance is needed. A missing member gives FAILED,
// while malformed JSON raises, per the docstring.
std::tuple<ErrorCode, Faceprint> jsonToFaceprint(const std::string& json_string) {
    Faceprint faceprint{};
    const ErrorCode code = SDK::jsonToFaceprint(json_string, faceprint);
    return {code, std::move(faceprint)};
}

// ---------------------------------------------------------------- docstrings

const char* const kDocFaceprintToJson = R"(
    Convert a :class:`zmsdk.Faceprint` to its JSON string.

    :Parameters:
    **faceprint** - the :class:`zmsdk.Faceprint` to convert.

    :Returns:
    :class:`str` the JSON string of the faceprint.
)";
const char* const kDocJsonToFaceprint = R"(
    Create a :class:`zmsdk.Faceprint` from its JSON string, as made by :meth:`zmsdk.SDK.faceprint_to_json`.
    Malformed JSON raises RuntimeError.

    :Parameters:
    **json_string** - the JSON string of a faceprint.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation (FAILED when a member is missing), and the
    :class:`zmsdk.Faceprint`, in that order.
)";
const char* const kDocGetLargestFaceFeatureVector = R"(
    Detect the largest face in the image and return its feature vector.
    When no face is detected the :class:`zmsdk.Faceprint` is empty.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, the :class:`zmsdk.Faceprint` of the largest face,
    and :class:`bool` True when a face was found, in that order.
)";
const char* const kDocGetFaceLandmarks = R"(
    Obtain the 106 face landmarks of a face returned by :meth:`zmsdk.SDK.detect_faces` or
    :meth:`zmsdk.SDK.detect_largest_face`.

    :Parameters:
    **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the list of 106 :class:`zmsdk.Point`
    landmarks in image pixels, in that order.
)";
const char* const kDocGetSimilarity = R"(
    Compute the similarity of two faceprints and the probability that they are a match.
    The model of the first faceprint chooses the calibration of the probability.

    :Parameters:
    - **feature_vector_1** - the first :class:`zmsdk.Faceprint`.
    - **feature_vector_2** - the second :class:`zmsdk.Faceprint`.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, the match probability (the probability that the
    two feature vectors are a match) and the similarity score, in that order. FAILED, with both values 0.0, for
    feature vectors of different lengths or holding NaN.
)";
const char* const kDocExtractAlignedFaceArray = R"(
    Extract the aligned face chip of a face.
    Changing the margins and scale changes the size of the face chip; a chip for the recognition and other models
    must keep the default margins and scale (112 x 112 pixels).

    :Parameters:
    - **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.
    - **margin_left**, **margin_top**, **margin_right**, **margin_bottom** - margins around the face in chip pixels.
    - **scale** - the scale of the chip.

    :Returns:
    uint8 numpy array of shape (height, width, 3), RGB, with width = int((112+margin_left+margin_right)*scale) and
    height = int((112+margin_top+margin_bottom)*scale); all zero when the face cannot be aligned.
)";
// The 2.05 example shows why the width and height parameters exist. The formula's truncation and
// the chip's own rounding can differ by a pixel, and passing the array form's shape avoids that
// mismatch.
const char* const kDocExtractAlignedFaceAddress = R"(
    Extract the aligned face chip of a face into a buffer allocated by the caller.
    Changing the margins and scale changes the size of the face chip; a chip for the recognition and other models
    must keep the default margins and scale. The buffer must hold width x height x 3 bytes, with
    width = int((112+margin_left+margin_right)*scale) and height = int((112+margin_top+margin_bottom)*scale).
    For some scales the chip is a pixel larger or smaller than that formula gives (scale 2.05 with margins 4: the
    formula gives 245, the chip is 246): the call then refuses, writes nothing and logs both sizes. To use such a
    scale, allocate the chip's own size (the shape the form without a buffer returns) and pass its width and
    height.

    :Parameters:
    - **buffer_pointer** - the memory address of the buffer, as an int (0 is refused).
    - **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.
    - **margin_left**, **margin_top**, **margin_right**, **margin_bottom** - margins around the face in chip pixels.
    - **scale** - the scale of the chip.
    - **width**, **height** - the buffer's sides in pixels, both or neither (default: the formula above).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation; FAILED, with nothing written and a warning
    logged, when a side of the chip would be below 1 or 32767 and above, or would differ from the buffer's.
)";
const char* const kDocGetFaceFeatureVectorArray = R"(
    Compute the faceprint of an aligned face chip.
    The chip must be 112 x 112, so it is extracted with the default margins and scale.

    :Parameters:
    **aligned_face_image** - the chip from :meth:`zmsdk.SDK.extract_aligned_face`, a writable uint8 numpy array.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the :class:`zmsdk.Faceprint`, in that order.
)";
const char* const kDocGetFaceFeatureVectorFace = R"(
    Compute the faceprint of a face of the image.

    :Parameters:
    **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the :class:`zmsdk.Faceprint`, in that order.
)";
const char* const kDocGetFaceFeatureVectorsArrays = R"(
    Compute the faceprints of several aligned face chips.
    Each chip must be 112 x 112, so it is extracted with the default margins and scale.

    :Parameters:
    **aligned_face_images** - list of chips, each a writable uint8 numpy array.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the list of :class:`zmsdk.Faceprint`, one
    per chip in list order, in that order.
)";
const char* const kDocGetFaceFeatureVectorsAddresses = R"(
    Compute the faceprints of several aligned face chips given by their memory addresses.
    Each address must hold a 112 x 112 chip (37632 bytes, RGB, rows packed).

    :Parameters:
    **aligned_face_images** - list of memory addresses, as ints (0 is refused).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the list of :class:`zmsdk.Faceprint`, one
    per chip in list order, in that order.
)";
const char* const kDocEstimateHeadOrientation = R"(
    Estimate the head orientation of a face.

    :Parameters:
    **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the yaw, pitch and roll in radians (0.0 on a
    failure), in that order.
)";
const char* const kDocEstimateFaceImageQuality = R"(
    Estimate the image quality of an aligned face chip.
    The quality score is between 0 and 1, 1 being perfect quality; 0.999 is the suggested threshold for filtering
    enrollment images.

    :Parameters:
    **aligned_face_image** - the 112 x 112 chip from :meth:`zmsdk.SDK.extract_aligned_face`, a writable uint8 numpy
    array.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the quality score, in that order.
)";
// The defaults documented here follow the order in saveFaceImage: explicit sides, then the shape,
// then 112 x 112 for a flat array.
const char* const kDocSaveFaceImage = R"(
    Save a face chip as a JPEG file.
    The chip's size is taken from the array's shape, (height, width, 3); a flat array is a 112 x 112 chip unless
    height and width are given. A height or width that disagrees with the array's shape raises ValueError.
    A file that cannot be written is reported in the log only.

    :Parameters:
    - **face_image** - the RGB chip, a writable uint8 numpy array.
    - **filepath** - relative or absolute path of the file without extension (str, bytes or a path object);
      ".jpg" is appended.
    - **height** - the chip height in pixels (default: the array's).
    - **width** - the chip width in pixels (default: the array's).
)";
const char* const kDocCompare = R"(
    Compare the similarity of two faceprints, the same as :meth:`zmsdk.SDK.get_similarity`.

    :Parameters:
    **fp** - the :class:`zmsdk.Faceprint` to compare against.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, the match probability and the similarity score,
    in that order.
)";

}  // namespace zmpy
