// ObjectTracker: smooths the positions of a fixed number of objects across
// video frames with a fixed-gain position/velocity filter.
//
// Each object, addressed by its index 0..n-1, starts uninitialised: its first
// measurement is taken as its position. Every later measurement m moves the
// state (p, v) as
//   q  = p + v                       prediction
//   r  = m - q                       residual
//   p' = (q + v) + positionGain * r  (the velocity enters twice)
//   v' = v + velocityGain * r
// all in single precision, in the evaluation order written out in the source
// (callers compare positions bit for bit across builds).
//
// Not thread-safe: one tracker belongs to one caller at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "zm_types.h"

namespace Zomerlin {

class ObjectTracker {
public:
    // Tracks `n` objects, all at (0, 0) with zero velocity and uninitialised.
    ObjectTracker(int n, float positionGain, float velocityGain);

    // Number of objects tracked, fixed at construction.
    std::size_t size() const { return positions.size(); }

    // Feeds the measurement of object `index` and returns its new position.
    // REQUIRES: index < size() (the Python glue checks it).
    Point<float> updateAndPredict(std::size_t index, const Point<float>& measurement);

    // Fixed after construction.
    float positionGain;
    float velocityGain;
    // Per object, indexed alike.
    std::vector<Point<float>> positions;
    std::vector<Point<float>> velocities;
    std::vector<bool> initialized;
};

}  // namespace Zomerlin
