// The faceprints the identity benchmarks store and search: packed FULL ones
// (250 16-bit values, two per float slot) of random unit vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "zm_types.h"

namespace zmbench {

constexpr std::size_t kFullPackedSlots = 125;

// A packed FULL faceprint: 250 16-bit values, two per float slot, of a
// random unit vector packed as the recognizer packs it (a load leaves out
// vectors an enrolment would refuse).
inline Zomerlin::Faceprint packedFaceprint(std::mt19937& engine) {
    std::normal_distribution<double> normal;
    std::vector<double> values(2 * kFullPackedSlots);
    double sum = 0.0;
    for (double& x : values) {
        x = normal(engine);
        sum += x * x;
    }
    std::vector<std::int16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        halves[i] = static_cast<std::int16_t>(std::lround(32768.0 * values[i] / std::sqrt(sum)));
    Zomerlin::Faceprint f;
    f.feature_vector.resize(kFullPackedSlots);
    std::memcpy(f.feature_vector.data(), halves.data(), halves.size() * sizeof(std::int16_t));
    f.sdk_version = "0.33.13848";
    f.model_name = "zmv4";
    f.model_options = Zomerlin::ModelOptions{true};
    return f;
}

}  // namespace zmbench
