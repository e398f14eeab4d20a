// Helpers shared by the identity tests: a logger that keeps its lines, and
// faceprints and records made to measure.
#pragma once

#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db_records.h"
#include "log_capture.h"
#include "zm_types.h"

namespace zmtest {

// A logger at trace level whose lines the sink keeps.
struct CapturedLogger {
    CapturedLogger()
        : sink(std::make_shared<CaptureSink>()), logger(std::make_shared<spdlog::logger>("identity-test", sink)) {
        logger->set_level(spdlog::level::trace);
    }

    // Messages logged at `level`, in order.
    std::vector<std::string> at(spdlog::level::level_enum level) {
        std::vector<std::string> out;
        for (const LogLine& line : sink->lines())
            if (line.level == level) out.push_back(line.message);
        return out;
    }
    bool has(spdlog::level::level_enum level, const std::string& message) {
        const std::vector<std::string> lines = at(level);
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<spdlog::logger> logger;
};

// A faceprint of `size` elements whose values derive from `seed`, of unit
// length as the recognizer makes them: plain floats, or with `packed` the
// 2 * `size` values of a unit vector packed two per slot at scale 32768.
inline Zomerlin::Faceprint makeFaceprint(std::size_t size, int seed, const std::string& model = "zmv5",
                                         bool packed = false) {
    Zomerlin::Faceprint faceprint;
    faceprint.sdk_version = "0.33.13848";
    faceprint.model_name = model;
    faceprint.model_options.fr_vector_compression = packed;
    std::vector<double> values;
    const std::size_t count = packed ? 2 * size : size;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(0.01 * double((seed * 31 + int(i)) % 97) - 0.4);
        sum += values.back() * values.back();
    }
    const double scale = sum > 0.0 ? 1.0 / std::sqrt(sum) : 0.0;
    if (!packed) {
        for (double value : values) faceprint.feature_vector.push_back(float(value * scale));
        return faceprint;
    }
    std::vector<std::int16_t> quantized;
    for (double value : values) quantized.push_back(std::int16_t(std::lround(32768.0 * value * scale)));
    faceprint.feature_vector.resize(size);
    if (size != 0) std::memcpy(faceprint.feature_vector.data(), quantized.data(), size * sizeof(float));
    return faceprint;
}

// A random direction of `n` values: normal draws scaled to unit length, so
// that two draws are unrelated faces.
inline std::vector<double> randomDirection(std::size_t n, std::mt19937& engine) {
    std::normal_distribution<double> normal;
    std::vector<double> values(n);
    double sum = 0.0;
    for (double& x : values) {
        x = normal(engine);
        sum += x * x;
    }
    for (double& x : values) x /= std::sqrt(sum);
    return values;
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

inline bool isLowerUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace zmtest
