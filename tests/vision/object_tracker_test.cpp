#include "object_tracker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using Zomerlin::ObjectTracker;
using Zomerlin::Point;

constexpr float kPositionGain = 0.5f;
constexpr float kVelocityGain = 0.005f;

struct Step {
    Point<float> measurement;
    Point<float> position;  // returned
    Point<float> velocity;  // stored afterwards
};

// A steady walk along x: the first measurement is taken as is, then the
// filter lags behind and its velocity builds up.
const std::vector<Step> kWalk = {
    {{10.0f, 20.0f}, {10.0f, 20.0f}, {0.0f, 0.0f}},
    {{12.0f, 20.0f}, {11.0f, 20.0f}, {0.01f, 0.0f}},
    {{14.0f, 20.0f}, {12.5150003f, 20.0f}, {0.02495f, 0.0f}},
    {{16.0f, 20.0f}, {14.2949257f, 20.0f}, {0.0422502458f, 0.0f}},
};

TEST(ObjectTrackerTest, StartsZeroedAndUninitialised) {
    ObjectTracker tracker(3, kPositionGain, kVelocityGain);
    ASSERT_EQ(tracker.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tracker.positions[i].x, 0.0f);
        EXPECT_EQ(tracker.velocities[i].y, 0.0f);
        EXPECT_FALSE(tracker.initialized[i]);
    }
    EXPECT_EQ(ObjectTracker(0, kPositionGain, kVelocityGain).size(), 0u);
    EXPECT_EQ(ObjectTracker(-4, kPositionGain, kVelocityGain).size(), 0u);
}

TEST(ObjectTrackerTest, SteadyWalkGivesTheFilterSequenceBitForBit) {
    ObjectTracker tracker(1, kPositionGain, kVelocityGain);
    for (std::size_t i = 0; i < kWalk.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Point<float> p = tracker.updateAndPredict(0, kWalk[i].measurement);
        EXPECT_EQ(p.x, kWalk[i].position.x);
        EXPECT_EQ(p.y, kWalk[i].position.y);
        // Velocities are given to the precision they are usually quoted at.
        EXPECT_FLOAT_EQ(tracker.velocities[0].x, kWalk[i].velocity.x);
        EXPECT_EQ(tracker.velocities[0].y, kWalk[i].velocity.y);
        EXPECT_TRUE(tracker.initialized[0]);
    }
}

TEST(ObjectTrackerTest, IndicesAreIndependent) {
    ObjectTracker tracker(2, kPositionGain, kVelocityGain);
    tracker.updateAndPredict(1, {500.0f, -3.0f});
    tracker.updateAndPredict(1, {-40.0f, 7.0f});
    for (std::size_t i = 0; i < kWalk.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        tracker.updateAndPredict(1, {static_cast<float>(i) * 100.0f, 1.0f});
        const Point<float> p = tracker.updateAndPredict(0, kWalk[i].measurement);
        EXPECT_EQ(p.x, kWalk[i].position.x);
        EXPECT_EQ(p.y, kWalk[i].position.y);
    }
}

// The y axis is evaluated in another order than x; a walk along y with the
// same numbers must still give the same positions.
TEST(ObjectTrackerTest, AxesAgreeOnAWalkAlongY) {
    ObjectTracker tracker(1, kPositionGain, kVelocityGain);
    for (std::size_t i = 0; i < kWalk.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Point<float> m{kWalk[i].measurement.y, kWalk[i].measurement.x};
        const Point<float> p = tracker.updateAndPredict(0, m);
        EXPECT_FLOAT_EQ(p.y, kWalk[i].position.x);
        EXPECT_EQ(p.x, 20.0f);
    }
}

}  // namespace
