#include "feature_vector_checks.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace Zomerlin {

double squaredLength(const std::vector<float>& vector, bool packed) {
    double sum = 0.0;
    if (packed) {
        // Slots are bit patterns: read their bytes, never their float values.
        std::vector<std::int16_t> values(vector.size() * 2);
        if (!vector.empty()) std::memcpy(values.data(), vector.data(), vector.size() * sizeof(float));
        for (std::int16_t value : values) sum += double(value) * double(value);
        return sum / double(1u << 30);
    }
    for (float value : vector) sum += double(value) * double(value);
    return sum;
}

bool isUnitFeatureVector(const std::vector<float>& vector, bool packed) {
    if (vector.empty()) return false;
    // A plain vector holding NaN or an infinity gives a sum that is not
    // finite, which fails the comparison below.
    const double squared = squaredLength(vector, packed);
    return std::fabs(squared - 1.0) <= kUnitLengthTolerance;
}

std::string describeNonUnitFeatureVector(const std::vector<float>& vector, bool packed) {
    if (vector.empty()) return "is empty";
    const double squared = squaredLength(vector, packed);
    if (!std::isfinite(squared)) return "holds a value that is not finite";
    if (std::fabs(squared - 1.0) <= kUnitLengthTolerance) return "";
    std::ostringstream text;
    text << "has length " << std::sqrt(squared) << " instead of 1";
    return text.str();
}

}  // namespace Zomerlin
