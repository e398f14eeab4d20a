#include "feature_vector_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "string_utils.h"

namespace Zomerlin {

namespace {

constexpr double kLongest = 1.0 + kLengthMargin;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

double squaredLength(const std::vector<float>& vector, bool packed) {
    if (packed) {
        // Slots are bit patterns: read their bytes, never their float values.
        // Each square is at most 2^30, so 64-bit sums are exact.
        std::int64_t sum = 0;
        for (const float& slot : vector) {
            std::int16_t values[2];
            std::memcpy(values, &slot, sizeof values);
            sum += std::int64_t(values[0]) * values[0] + std::int64_t(values[1]) * values[1];
        }
        return double(sum) / double(1u << 30);
    }
    double sum = 0.0;
    for (float value : vector) sum += double(value) * double(value);
    return sum;
}

bool isSearchableFeatureVector(const std::vector<float>& vector, bool packed) {
    if (vector.empty()) return false;
    // A plain vector holding NaN or an infinity gives a sum that is not
    // finite, which fails both comparisons. The square of the smallest float
    // is still above 0 in double, so only all zeros sum to 0.
    const double squared = squaredLength(vector, packed);
    return squared > 0.0 && squared <= kLongest * kLongest;
}

std::string describeUnsearchableFeatureVector(const std::vector<float>& vector, bool packed) {
    if (vector.empty()) return "is empty";
    const double squared = squaredLength(vector, packed);
    if (!std::isfinite(squared)) return "holds a value that is not finite";
    if (squared == 0.0) return "is all zeros";
    if (squared <= kLongest * kLongest) return "";
    std::ostringstream text;
    text << "has length " << std::sqrt(squared) << ", longer than 1";
    return text.str();
}

std::string describeUnfitRecord(const std::string& identity, const std::vector<float>& featureVector,
                                const DbCollectionMetadataInternal& metadata, bool configuredPacked) {
    if (!Util::isValidUtf8(identity)) return "identity is not UTF-8 text";
    const std::size_t size = featureVector.size();
    if (metadata.template_size != 0 && size != metadata.template_size) {
        return "feature vector has " + std::to_string(size) + " elements where the collection has " +
               std::to_string(metadata.template_size);
    }
    const bool packed = metadata.template_size != 0 ? metadata.model_options.fr_vector_compression : configuredPacked;
    const std::string fault = describeUnsearchableFeatureVector(featureVector, packed);
    return fault.empty() ? fault : "feature vector " + fault;
}

double chanceOfRandomFitRecord(std::size_t identityBytes, std::size_t slots, bool packed) {
    if (slots == 0) return 0.0;
    // UTF-8 text: a count of byte strings by their last character, with
    // every lead byte of a 2-, 3- and 4-byte form followed by any
    // continuation bytes (more strings than are valid, hence a bound).
    // b[n] is the share of n-byte strings counted: b[n] = b[n-1] / 2 +
    // b[n-2] * 30*64 / 2^16 + b[n-3] * 16*64^2 / 2^24 + b[n-4] * 5*64^3 / 2^32.
    const double step[4] = {0.5, 30.0 * 64 / 65536.0, 16.0 * 4096 / 16777216.0, 5.0 * 262144 / 4294967296.0};
    double b[4] = {1.0, 0.0, 0.0, 0.0};  // b[n], b[n-1], b[n-2], b[n-3]
    double logText = 0.0;
    for (std::size_t n = 1; n <= identityBytes; ++n) {
        double next = 0.0;
        for (int k = 0; k < 4; ++k) next += step[k] * b[k];
        // Rescaled as it goes, so that long identities do not underflow.
        const double scale = next;
        logText += std::log(scale);
        b[3] = b[2] / scale;
        b[2] = b[1] / scale;
        b[1] = b[0] / scale;
        b[0] = 1.0;
    }
    double logVector;
    if (packed) {
        // 16-bit values in a ball of radius R = kLongest * 32768: at most as
        // many as the volume of the ball of radius R + sqrt(k)/2 (the unit
        // cubes around the points lie in it), among 65536^k patterns.
        const double k = 2.0 * double(slots);
        const double radius = kLongest * 32768.0 + std::sqrt(k) / 2.0;
        logVector = k / 2.0 * std::log(kPi) - std::lgamma(k / 2.0 + 1.0) + k * std::log(radius / 65536.0);
    } else {
        // A float of magnitude at most kLongest has an exponent field of 126
        // or less, or 127 with a mantissa below kLengthMargin * 2^23: about
        // (127 + kLengthMargin) of every 256 patterns.
        logVector = double(slots) * std::log((127.0 + kLengthMargin + 1e-6) / 256.0);
    }
    return std::exp(std::min(0.0, logText + logVector));
}

}  // namespace Zomerlin
