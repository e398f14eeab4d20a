// FaceRecognizer: turns an aligned face chip into a faceprint, and carries
// the network-free face geometry the rest of the library needs (alignment,
// chip quality, head orientation).
#pragma once

#include <opencv2/core.hpp>

#include "zm_types.h"

namespace Zomerlin {

class FaceRecognizer {
public:
    // ---- Face geometry: no network, no member state; reentrant.

    // Warps `image` so that the face's first five landmarks land on the
    // reference points of a 112 x 112 chip, widened by the margins (in chip
    // pixels) and then scaled: `out` becomes trunc((top + bottom + 112) *
    // scale) rows by trunc((left + right + 112) * scale) columns of the
    // image's type, pixels outside the image black.
    // `out`'s buffer is written in place when it already has that size and
    // type (so a Mat wrapping caller memory receives the chip); otherwise it
    // is reallocated. `out` may be `image` itself.
    // Returns FAILED, leaving `out` untouched, when the face has fewer than
    // five landmarks, the image is empty, the chip would have a side below 1
    // or not fit an int, or no similarity transform can be estimated from the
    // landmarks (e.g. all five coincide or none is finite).
    static ErrorCode alignFace(const cv::Mat& image, const FaceBoxAndLandmarks& face, cv::Mat& out,
                               int leftMargin, int topMargin, int rightMargin, int bottomMargin,
                               float scale);

    // Sharpness of an RGB face chip in (0, 1): the share of low-frequency
    // cosine-transform energy beside the DC term, through a fixed logistic
    // curve. Reads no member. A black chip has no DC energy and gives NaN.
    // `image` must have 3 channels and even sides (the cosine transform's
    // limits): otherwise the image library throws cv::Exception and
    // `quality` is untouched.
    ErrorCode estimateFaceImageQuality(const cv::Mat& image, float& quality) const;

    // Head pose from the five landmarks of a face found in an image of
    // `width` x `height` pixels, by a perspective-three-point solve against
    // a fixed four-point face model (focal length = width). The components
    // of the solved rotation vector (axis times angle, radians) are reported
    // as pitch (x), yaw (y) and roll (z).
    // Returns FAILED, writing none of the three outputs, when the face has
    // fewer than five landmarks, a side is below 1, or the solver finds no
    // finite solution.
    static ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, int width, int height,
                                             float& yaw, float& pitch, float& roll);
};

}  // namespace Zomerlin
