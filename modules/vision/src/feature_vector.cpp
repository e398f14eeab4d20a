/*
 * Holds the numeric steps between a raw network vector and a stored faceprint: decoding the
 * embedded projection matrix, scaling a vector to unit length, and packing unit values two per
 * float slot as 16-bit integers. FaceRecognizer calls them in that order, and both projection and
 * packing are optional.
 */
#include "feature_vector.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace Zomerlin {

cv::Mat decodeProjectionMatrix(const unsigned char* data, size_t size) {
    // Mat sizes are int, so a size above INT_MAX is refused before the header is built.
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX))
        throw std::runtime_error("The projection matrix is missing or too large");
    // The decoder only reads the buffer; the Mat header just wraps it.
    const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    cv::Mat matrix = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    if (matrix.rows != kProjectionRows || matrix.cols != kProjectionColumns || matrix.type() != CV_32FC1)
        throw std::runtime_error("The projection matrix is not a 250 x 512 single-channel float image");
    return matrix;
}

bool normaliseFeatureVector(std::vector<float>& v) {
    if (v.empty()) return false;
    float s = 0.f;
    for (float x : v) s += x * x;
    // Example: [3, 4] gives s = 25 and an inverse of 0.2, which yields [0.6, 0.8]. An all-zero
    // vector, or one whose sum of squares overflows or is NaN, is refused.
    if (s == 0.f || !std::isfinite(s)) return false;
    const float inverse = 1.f / std::sqrt(s);
    for (float& x : v) x *= inverse;
    return true;
}

bool packFeatureVector(const std::vector<float>& unit, std::vector<float>& packed) {
    if (unit.size() % 2 != 0) return false;
    std::vector<float> slots(unit.size() / 2);
    for (size_t k = 0; k < slots.size(); ++k) {
        unsigned char bytes[4];
        for (size_t half = 0; half < 2; ++half) {
            // The product is exact (a power-of-two scale); halves round away
            // from zero; only the low 16 bits are kept, so 32768 wraps.
            const auto q = static_cast<std::uint16_t>(static_cast<std::uint32_t>(
                std::lroundf(32768.f * unit[2 * k + half])));
            // Low byte first: 0.6 becomes 19661 (0x4CCD), stored as 0xCD then 0x4C; −0.6 becomes
            // 45875, the 16-bit two's complement of −19661.
            bytes[2 * half] = static_cast<unsigned char>(q & 0xff);
            bytes[2 * half + 1] = static_cast<unsigned char>(q >> 8);
        }
        std::memcpy(&slots[k], bytes, sizeof bytes);
    }
    packed.swap(slots);
    return true;
}

}  // namespace Zomerlin
