#include "match_probability.h"

#include <cmath>
#include <cstddef>

namespace Zomerlin {

float matchProbability(FacialRecognitionModel model, float similarity) {
    const MatchCalibration& row = kMatchCalibration.at(static_cast<std::size_t>(model));
    // Kept as separate single-precision steps: the calibration was fitted
    // with a rounded product and sum, not a fused multiply-add.
    const float product = similarity * row.slope;
    const float x = product + row.intercept;
    const float e = std::exp(-x);
    return static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
}

}  // namespace Zomerlin
