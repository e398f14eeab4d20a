#include "object_tracker.h"

namespace Zomerlin {

ObjectTracker::ObjectTracker(int n, float positionGain_, float velocityGain_)
    : positionGain(positionGain_),
      velocityGain(velocityGain_),
      positions(n > 0 ? static_cast<std::size_t>(n) : 0, Point<float>{0.0f, 0.0f}),
      velocities(positions.size(), Point<float>{0.0f, 0.0f}),
      initialized(positions.size(), false) {}

Point<float> ObjectTracker::updateAndPredict(std::size_t index, const Point<float>& measurement) {
    if (!initialized[index]) {
        initialized[index] = true;
        positions[index] = measurement;
        return measurement;
    }
    const Point<float> p = positions[index];
    const Point<float> v = velocities[index];
    const Point<float> q{p.x + v.x, p.y + v.y};
    const Point<float> r{measurement.x - q.x, measurement.y - q.y};
    // The two axes are evaluated in different orders on purpose: the results
    // are compared bit for bit, and -ffp-contract=off keeps them as written.
    const Point<float> next{(q.x + v.x) + positionGain * r.x, (positionGain * r.y + q.y) + v.y};
    const Point<float> nextVelocity{r.x * velocityGain + v.x, r.y * velocityGain + v.y};
    positions[index] = next;
    velocities[index] = nextVelocity;
    return next;
}

}  // namespace Zomerlin
