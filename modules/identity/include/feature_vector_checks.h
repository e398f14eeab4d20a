// What every faceprint the library makes is: a finite vector of unit length.
// The recognizer scales each vector to unit length in single precision and,
// with vector compression, packs it as 16-bit values at scale 32768 (the
// grammar is in the vision module's feature_vector.h). A vector that is not
// finite or far from unit length was not made by the library: one scaled
// past unit length (or holding +inf) would outscore every genuine match.
#pragma once

#include <string>
#include <vector>

namespace Zomerlin {

// Allowed distance of the squared length from 1. Single-precision scaling
// leaves about 1e-6; packing a unit vector of n values moves the squared
// length by at most sqrt(n) / 32768 (7e-4 for n = 512). 2e-3 on the squared
// length is about 1e-3 on the length.
inline constexpr double kUnitLengthTolerance = 2e-3;

// The squared length: of the floats, or with `packed` of the 16-bit values
// read from the slots' bytes, scaled by 2^-30. NaN or infinite when a plain
// element is not finite.
double squaredLength(const std::vector<float>& vector, bool packed);

// A non-empty vector, finite, whose squared length is within
// kUnitLengthTolerance of 1.
bool isUnitFeatureVector(const std::vector<float>& vector, bool packed);

// Why `vector` is not one the library makes ("" when it is), for messages:
// "is empty", "holds a value that is not finite", "has length 12.5 instead
// of 1".
std::string describeNonUnitFeatureVector(const std::vector<float>& vector, bool packed);

}  // namespace Zomerlin
