// SDK::Impl: the face operations (alignment, faceprints, landmarks, head
// orientation, chip quality, saving chips). Construction, image input and
// detection are in sdk_impl.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "region_warp.h"
#include "sdk_impl.h"

namespace Zomerlin {

namespace {

// JPEG cannot hold a side beyond this.
constexpr std::uint32_t kJpegSideLimit = 65500;

// The documented formula int((112 + a + b) * scale) in double, as a side a
// warp can write, else 0.
int formulaSide(int marginA, int marginB, double scale) {
    // The sum is taken in 64 bits so large margins cannot overflow int before scaling; for
    // example, margins 8 and 8 at scale 0.5 give (112 + 16) * 0.5 = 64.
    const double exact = static_cast<double>(std::int64_t{marginA} + marginB + kFaceChipSide) * scale;
    // Only a side from 1 up to below kWarpSideLimit is kept, and the result is truncated toward
    // zero. A NaN fails both comparisons and so yields 0, as does any out-of-range value.
    if (!(exact >= 1.0 && exact < static_cast<double>(kWarpSideLimit))) return 0;  // NaN too
    return static_cast<int>(exact);
}

}  // namespace

// Narrows a double scale to float without an out-of-range conversion. Values beyond float's
// largest finite magnitude become infinity of the same sign, and any other value is converted
// directly.
float chipScale(double scale) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (scale > kLargest) return std::numeric_limits<float>::infinity();
    if (scale < -kLargest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(scale);  // NaN stays NaN
}

// Pairs a buffer pointer with the sides the documented formula gives. The width comes from the
// left and right margins, the height from the top and bottom. A side is 0 where the formula gives
// no writable side.
FaceChipBuffer formulaSizedChipBuffer(unsigned char* data, int margin_left, int margin_top, int margin_right,
                                      int margin_bottom, double scale) {
    return FaceChipBuffer{data, formulaSide(margin_left, margin_right, scale),
                          formulaSide(margin_top, margin_bottom, scale)};
}

// The real chip sides come from alignedChipSide. The size is usable only when both sides are at
// least 1. matchesFormula records whether a caller who sized memory by the formula (with the float
// scale widened to double) allocated exactly this chip.
AlignedFaceSize alignedFaceSize(int margin_left, int margin_top, int margin_right, int margin_bottom, float scale) {
    AlignedFaceSize size;
    const int width = alignedChipSide(margin_left, margin_right, scale);
    const int height = alignedChipSide(margin_top, margin_bottom, scale);
    if (width < 1 || height < 1) return size;
    size.width = width;
    size.height = height;
    size.usable = true;
    // Only the sides are compared here, so no pointer is needed.
    const FaceChipBuffer formula = formulaSizedChipBuffer(nullptr, margin_left, margin_top, margin_right,
                                                          margin_bottom, scale);
    size.matchesFormula = formula.width == width && formula.height == height;
    return size;
}

// Stamps the faceprint with the SDK version and with the recognizer's model name and options,
// which is what later identifies which model made the vector.
void SDK::Impl::populateFaceprintMeta(Faceprint& faceprint) {
    const std::shared_ptr<FaceRecognizer> recognizer = getFaceRecognizer();
    faceprint.sdk_version = SDK::getVersion();
    faceprint.model_name = recognizer->getModelName();
    recognizer->getModelOptions(faceprint.model_options);
}

// Every check runs before the alignment, so a null buffer, an unusable size or a buffer whose
// sides differ from alignedFaceSize returns FAILED with the caller's memory untouched.
ErrorCode SDK::Impl::extractAlignedFace(const FaceBoxAndLandmarks& face, const FaceChipBuffer& buffer,
                                        int marginLeft, int marginTop, int marginRight, int marginBottom,
                                        float scale) {
    const AlignedFaceSize size = alignedFaceSize(marginLeft, marginTop, marginRight, marginBottom, scale);
    if (buffer.data == nullptr) {
        logger->warn("The provided face chip buffer is a nullptr!");
        return ErrorCode::FAILED;
    }
    if (!size.usable) {
        logger->warn("Margins {}, {}, {}, {} and scale {} give no usable face chip: each side must be from 1 to "
                     "32766 pixels. Nothing was written.",
                     marginLeft, marginTop, marginRight, marginBottom, scale);
        return ErrorCode::FAILED;
    }
    if (buffer.width != size.width || buffer.height != size.height) {
        logger->warn("The face chip buffer is {} x {} pixels, but margins {}, {}, {}, {} and scale {} give a chip "
                     "of {} x {} pixels (as alignedFaceSize gives it, the size the forms without a buffer return). "
                     "Nothing was written: allocate the chip's size and give its sides (in Python: width and "
                     "height).",
                     buffer.width, buffer.height, marginLeft, marginTop, marginRight, marginBottom, scale,
                     size.width, size.height);
        return ErrorCode::FAILED;
    }
    // Same size and type: the alignment writes into the caller's memory.
    cv::Mat chip(size.height, size.width, CV_8UC3, buffer.data);
    const ErrorCode code =
        FaceRecognizer::alignFace(image, face, chip, marginLeft, marginTop, marginRight, marginBottom, scale);
    // If alignFace reallocated the Mat, the chip no longer sits in the caller's buffer, so success
    // would be false.
    if (code == ErrorCode::NO_ERROR && chip.data != buffer.data) return ErrorCode::FAILED;
    return code;
}

// The raw-pointer form trusts that the caller allocated the formula's size. Where the formula
// disagrees with alignedFaceSize or gives 0, the sized form's side check fails and nothing is
// written.
ErrorCode SDK::Impl::extractAlignedFace(const FaceBoxAndLandmarks& face, unsigned char* buffer, int marginLeft,
                                        int marginTop, int marginRight, int marginBottom, float scale) {
    const FaceChipBuffer sized =
        formulaSizedChipBuffer(buffer, marginLeft, marginTop, marginRight, marginBottom, scale);
    return extractAlignedFace(face, sized, marginLeft, marginTop, marginRight, marginBottom, scale);
}

ErrorCode SDK::Impl::extractAlignedFace(const FaceBoxAndLandmarks& face, std::vector<unsigned char>& chip,
                                        int marginLeft, int marginTop, int marginRight, int marginBottom,
                                        float scale) {
    // The size is computed before the vector is cleared, so on an unusable size the caller gets an
    // empty vector and FAILED.
    const AlignedFaceSize size = alignedFaceSize(marginLeft, marginTop, marginRight, marginBottom, scale);
    chip.clear();
    if (!size.usable) return ErrorCode::FAILED;
    chip.assign(size.bytes(), 0);
    cv::Mat out(size.height, size.width, CV_8UC3, chip.data());
    const ErrorCode code =
        FaceRecognizer::alignFace(image, face, out, marginLeft, marginTop, marginRight, marginBottom, scale);
    // A reallocated Mat means the vector holds none of the chip. It is zeroed back rather than
    // handed over half-filled.
    if (code == ErrorCode::NO_ERROR && out.data != chip.data()) {
        std::fill(chip.begin(), chip.end(), 0);
        return ErrorCode::FAILED;
    }
    return code;
}

// Metadata is filled before the null check, so even a FAILED call leaves the faceprint stamped
// with version and model. The chip must be a kFaceChipSide square of 3-channel bytes.
ErrorCode SDK::Impl::getFaceFeatureVector(unsigned char* chip, Faceprint& faceprint) {
    populateFaceprintMeta(faceprint);
    if (chip == nullptr) return ErrorCode::FAILED;
    const cv::Mat view(kFaceChipSide, kFaceChipSide, CV_8UC3, chip);
    return getFaceRecognizer()->getFaceFeatureVector(view, faceprint);
}

// Aligns a standard chip (no margins, scale 1) into local memory. The sized form then rejects any
// size other than kFaceChipSide on each side.
ErrorCode SDK::Impl::getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint) {
    std::vector<unsigned char> chip(kFaceChipBytes, 0);
    const ErrorCode aligned =
        extractAlignedFace(face, FaceChipBuffer{chip.data(), kFaceChipSide, kFaceChipSide}, 0, 0, 0, 0, 1.0f);
    if (aligned != ErrorCode::NO_ERROR) return aligned;
    return getFaceFeatureVector(chip.data(), faceprint);
}

// Each chip is processed on its own and its error is dropped; the call returns NO_ERROR whatever
// the chips held. A failing entry keeps whatever the single-chip call left in it.
ErrorCode SDK::Impl::getFaceFeatureVectors(const std::vector<unsigned char*>& chips,
                                           std::vector<Faceprint>& faceprints) {
    faceprints.clear();
    faceprints.resize(chips.size());  // value-initialised: compression off, texts empty
    for (std::size_t i = 0; i < chips.size(); ++i) (void)getFaceFeatureVector(chips[i], faceprints[i]);
    return ErrorCode::NO_ERROR;
}

// Both outputs are reset first, so with no face in the frame the caller sees an empty faceprint,
// found false and NO_FACE_IN_FRAME.
ErrorCode SDK::Impl::getLargestFaceFeatureVector(Faceprint& faceprint, bool& found) {
    faceprint = Faceprint{};
    found = false;
    FaceBoxAndLandmarks face{};
    detectLargestFace(face, found);
    if (!found) return ErrorCode::NO_FACE_IN_FRAME;
    return getFaceFeatureVector(face, faceprint);
}

ErrorCode SDK::Impl::getFaceLandmarks(const FaceBoxAndLandmarks& face, FaceLandmarks106& landmarks) {
    return getFaceLandmark()->getFaceLandmarks(image, face, landmarks);
}

// The angles are zeroed so that a failed estimate leaves 0 rather than the caller's old values.
// The current image's sides are passed for the estimate.
ErrorCode SDK::Impl::estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch,
                                             float& roll) {
    yaw = pitch = roll = 0.0f;
    return FaceRecognizer::estimateHeadOrientation(face, image.cols, image.rows, yaw, pitch, roll);
}

// The recognizer is obtained before the null check, and a null chip returns FAILED with quality 0.
ErrorCode SDK::Impl::estimateFaceImageQuality(unsigned char* chip, float& quality) {
    quality = 0.0f;
    const std::shared_ptr<FaceRecognizer> recognizer = getFaceRecognizer();
    if (chip == nullptr) return ErrorCode::FAILED;
    const cv::Mat view(kFaceChipSide, kFaceChipSide, CV_8UC3, chip);
    return recognizer->estimateFaceImageQuality(view, quality);
}

ErrorCode SDK::Impl::saveFaceImage(unsigned char* pixels, const std::string& filepath, std::uint32_t height,
                                   std::uint32_t width) {
    const std::string path = filepath + ".jpg";
    // The path has ".jpg" appended. A side of 0, a side over the JPEG limit or a null pointer is
    // rejected before any pixel is read.
    if (pixels == nullptr || height == 0 || width == 0 || height > kJpegSideLimit || width > kJpegSideLimit) {
        logger->warn("Cannot save the face image {}: {}{} x {} pixels (JPEG takes 1 to {} a side)", path,
                     pixels == nullptr ? "no pixels, " : "", width, height, kJpegSideLimit);
        return ErrorCode::FAILED;
    }
    // The Mat wraps the caller's pixels without copying, so they must hold height * width * 3
    // bytes of RGB.
    const cv::Mat rgb(static_cast<int>(height), static_cast<int>(width), CV_8UC3, pixels);
    cv::Mat bgr;
    // imwrite expects BGR order, so the conversion keeps the colours from being swapped in the
    // file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    bool written = false;
    // imwrite may either return false or throw cv::Exception; both are logged and mapped to
    // FAILED.
    try {
        written = cv::imwrite(path, bgr);
    } catch (const cv::Exception& e) {
        logger->warn("Failed to write the face image {}: {}", path, e.what());
        return ErrorCode::FAILED;
    }
    if (!written) {
        logger->warn("Failed to write the face image {}", path);
        return ErrorCode::FAILED;
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Zomerlin
