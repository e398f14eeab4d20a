// Calibration of a faceprint similarity into a match probability: one
// logistic curve per recognition model. One-to-one comparison
// (SDK::getSimilarity) and identification use this one table and this one
// calculation.
#pragma once

#include <array>

#include "zm_types.h"

namespace Zomerlin {

struct MatchCalibration {
    float intercept;
    float slope;
};

// Indexed by FacialRecognitionModel value. The probability is 0.5 where the
// similarity is -intercept / slope: about 0.3190 (LITE), 0.3000 (LITE_V2),
// 0.2684 (FULL) and 0.3033 (ZMV5).
inline constexpr std::array<MatchCalibration, 4> kMatchCalibration = {{
    {-4.0483346f, 12.692123f},   // LITE
    {-10.134074f, 33.777683f},   // LITE_V2
    {-6.6153936f, 24.64509f},    // FULL
    {-7.9171963f, 26.104317f},   // ZMV5
}};

// 1 / (1 + e^-x) with x = similarity * slope + intercept and e^-x in single
// precision, the sum and quotient in double, rounded to single precision.
// `model` must be one of the four (FaceRecognizer::getModel gives one).
float matchProbability(FacialRecognitionModel model, float similarity);

}  // namespace Zomerlin
