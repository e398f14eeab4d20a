// Probes and records made to measure for the search tests: each record's
// similarity to the probe is chosen exactly (a multiple of 2^-16, exact in
// both measures).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace zmtest {

// Similarities in the tables are multiples of 2^-16, exact in both measures.
inline float q(double x) { return static_cast<float>(std::lround(x * 65536) / 65536.0); }

inline std::vector<float> fromValues(const std::vector<std::int16_t>& values) {
    std::vector<float> v(values.size() / 2);
    if (!v.empty()) std::memcpy(v.data(), values.data(), values.size() * 2);
    return v;
}

inline std::vector<std::int16_t> toValues(const std::vector<float>& v) {
    std::vector<std::int16_t> values(v.size() * 2);
    if (!v.empty()) std::memcpy(values.data(), v.data(), v.size() * 4);
    return values;
}

// How a table is run: the measure, the vector length and the search.
struct Measure {
    const char* name;
    std::size_t slots;
    bool packed;
    bool earlyStopping;
};
inline const Measure kFloat{"float", 37, false, false};
inline const Measure kPacked64{"16-bit, 64 slots (plain rows)", 64, true, false};
inline const Measure kPacked125{"16-bit, 125 slots (staged rows)", 125, true, false};
inline const Measure kEarly{"early stopping", 125, true, true};

// The probe: float (1, 0, ...), or 16-bit values 0..3 = 2^14 and the rest 0,
// so a record's similarity is its first float, or the sum of its first four
// 16-bit values / 2^16.
inline std::vector<float> probeFor(const Measure& m) {
    if (!m.packed) {
        std::vector<float> p(m.slots, 0.0f);
        p[0] = 1.0f;
        return p;
    }
    std::vector<std::int16_t> values(2 * m.slots, 0);
    for (int i = 0; i < 4; ++i) values[i] = 16384;
    return fromValues(values);
}

// A record of `slots` slots with the given similarity to probeFor(m), of
// unit length as the library's faceprints are: the values the probe does not
// see are noise scaled to make up the rest of the length (none for a
// similarity of 1 or more, which stays within the unit-length tolerance when
// it is barely above 1).
inline std::vector<float> recordFor(const Measure& m, float similarity, std::size_t slots, std::mt19937& noise) {
    const double rest = std::max(0.0, 1.0 - double(similarity) * double(similarity));
    if (!m.packed) {
        std::vector<float> r(slots);
        double sum = 0.0;
        for (std::size_t i = 1; i < slots; ++i) {
            r[i] = 0.25f * static_cast<float>(1 + noise() % 5);
            sum += double(r[i]) * r[i];
        }
        for (std::size_t i = 1; i < slots; ++i) r[i] = float(r[i] * std::sqrt(rest / sum));
        if (slots) r[0] = similarity;
        return r;
    }
    std::vector<std::int16_t> values(2 * slots);
    std::vector<double> raw(values.size(), 0.0);
    double sum = 0.0;
    for (std::size_t i = 4; i < raw.size(); ++i) {
        raw[i] = double(static_cast<std::int16_t>(noise()) | 1);
        sum += raw[i] * raw[i];
    }
    const double scale = sum > 0.0 ? std::sqrt(rest * double(1u << 30) / sum) : 0.0;
    for (std::size_t i = 4; i < raw.size(); ++i) values[i] = static_cast<std::int16_t>(std::lround(raw[i] * scale));
    const long total = std::lround(static_cast<double>(similarity) * 65536);
    for (int i = 0; i < 4; ++i) values[i] = static_cast<std::int16_t>(total / 4);
    values[0] = static_cast<std::int16_t>(values[0] + total % 4);
    return fromValues(values);
}

}  // namespace zmtest
