// What a feature vector must be to be enrolled, searched for, compared or
// loaded into memory: finite, not all zeros, and no longer than unit length
// beyond rounding.
//
// The recognizer scales every vector to unit length in single precision and,
// with vector compression, packs it as 16-bit values at scale 32768 (the
// grammar is in the vision module's feature_vector.h). Callers also hold
// vectors made from those: the mean of a few faceprints of one person (a
// template, shorter than 1), and vectors that went through int8 (x127), text
// with two decimals or bfloat16 and back (a little shorter or longer than 1).
// Those are searched as they are. What is refused is what could inflate a
// similarity or wrap the searches' integer sums: a value that is not finite
// (+inf matches everyone with similarity 1), the zero vector (no direction),
// and a vector longer than 1 + kLengthMargin.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "db_records.h"

namespace Zomerlin {

// How much longer than 1 a vector may be. Measured on round trips of random
// unit vectors of 128, 250, 256 and 512 values (100,000 of each size; fixed
// seed): the longest after two decimals was 1.0143, after int8 (x127)
// 1.0105, after bfloat16 rounded to nearest 1.0011; bfloat16 by truncation
// and means of faceprints only shorten. 0.03 is twice the longest.
// Packed vectors: (1 + 0.03)^2 < 2, so no dot product of two accepted
// vectors, nor any partial sum of one (early stopping) or pair of products
// (the SIMD kernels' 32-bit lanes), reaches 2^31 in magnitude: the searches'
// 32-bit sums of 16-bit products cannot wrap.
inline constexpr double kLengthMargin = 0.03;

// The squared length: of the floats, or with `packed` of the 16-bit values
// read from the slots' bytes, scaled by 2^-30 (exact). NaN or infinite when a
// plain element is not finite. Allocates nothing.
double squaredLength(const std::vector<float>& vector, bool packed);

// Not empty, every value finite, not all zeros, and length at most
// 1 + kLengthMargin.
bool isSearchableFeatureVector(const std::vector<float>& vector, bool packed);

// Why `vector` fails isSearchableFeatureVector ("" when it passes), for
// messages: "is empty", "holds a value that is not finite", "is all zeros",
// "has length 12.5, longer than 1".
std::string describeUnsearchableFeatureVector(const std::vector<float>& vector, bool packed);

// What a record (identity and feature vector) must be to enter the matcher's
// memory, from a load, another process's change or anywhere else (enrolment
// checks the same through the facade and the matcher): an identity of UTF-8
// text, a feature
// vector of the collection's length (when `metadata` records one) that passes
// isSearchableFeatureVector in the collection's layout (`metadata`'s model
// options, or `configuredPacked` when no metadata is recorded). Returns why
// it does not ("" when it does): "identity is not UTF-8 text", "feature
// vector has 64 elements where the collection has 128", "feature vector
// holds a value that is not finite", ...
std::string describeUnfitRecord(const std::string& identity, const std::vector<float>& featureVector,
                                const DbCollectionMetadataInternal& metadata, bool configuredPacked);

// An upper bound of the probability that bytes drawn at random (what a wrong
// key decrypts to) make a record that passes describeUnfitRecord: an identity
// of `identityBytes` bytes of UTF-8 text and a vector of `slots` slots that
// passes isSearchableFeatureVector. Below 1e-30 for every faceprint the
// library makes (64 slots or more); large only for vectors of a few values.
double chanceOfRandomFitRecord(std::size_t identityBytes, std::size_t slots, bool packed);

}  // namespace Zomerlin
