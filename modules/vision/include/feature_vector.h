// From a recognition network's raw output to a faceprint's feature vector:
// the compiled-in projection matrix, unit-length scaling and 16-bit packing.
//
// Packed feature vector (vector compression on). For a unit vector v of even
// length n:
//
//   q[i]     = low 16 bits of lroundf(32768 * v[i])     two's complement;
//                                                        1.0 wraps to -32768
//   slot k   = q[2k] (2 bytes, little-endian) then q[2k + 1] (2 bytes, LE)
//   packed   = slot 0 .. slot n/2 - 1, each stored in one float
//
// Read as 16-bit integers, the slots' bytes are q[0], q[1], ..., q[n - 1].
// A slot is a bit pattern, not a number: some pairs form signalling NaNs,
// which float arithmetic or a float-to-double round trip may change. Move
// packed slots only by byte copy (memcpy, vector copy).
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace Zomerlin {

inline constexpr int kProjectionRows = 250;     // values of a projected vector
inline constexpr int kProjectionColumns = 512;  // raw values it projects

// Decodes a projection matrix stored as a TIFF image in memory (no file is
// involved). Returns the 250 x 512 single-channel float matrix; throws
// std::runtime_error when the bytes do not decode to exactly that.
cv::Mat decodeProjectionMatrix(const unsigned char* data, size_t size);

// Scales `v` to unit length: every element times 1 / sqrt(s), s the float sum
// of squares. Returns false, leaving `v` untouched, when `v` is empty or s is
// 0 or not finite (the vector has no direction).
bool normaliseFeatureVector(std::vector<float>& v);

// Packs a unit vector as described above into `packed` (n / 2 slots).
// Returns false, leaving `packed` untouched, when the length is odd.
bool packFeatureVector(const std::vector<float>& unit, std::vector<float>& packed);

}  // namespace Zomerlin
